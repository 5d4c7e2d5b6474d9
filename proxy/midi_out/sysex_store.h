// The bytes of the SysEx messages waiting in the schedule (--timetags): one fixed ring of blocks,
// each an 8-byte header and a copy of one SysEx. Blocks are taken at the head and given back in
// the order they are played, which need not be the order they were taken in; the tail moves on
// over every block given back. Nothing is allocated.
//
// Not locked: the schedule calls these with its own mutex held. The bytes of a block taken may be
// read without it until the block is given back.
#pragma once

#include <cstdint>
#include <span>

// Bytes of SysEx held at once: four of the largest SysEx the proxy gathers.
inline constexpr uint32_t kScheduleSysexBytes = 4u << 20;

// Copies the SysEx into a new block. The block's offset, or -1 when there is no room for it.
int64_t store_sysex(std::span<const uint8_t> sysex);

// The bytes of the block at `offset`, `size` of them as stored.
std::span<const uint8_t> stored_sysex(uint32_t offset, uint32_t size);

// Gives the block back.
void release_sysex(uint32_t offset);

// Gives every block back.
void clear_sysex_store();
