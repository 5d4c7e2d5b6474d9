// PortMidi's own sequencer client, which PortMidi keeps to itself: found by its descriptor, so
// that it gets room in the kernel for what it receives, so that its descriptor can wake the
// input's reader, and so that a drop of the kernel's in it can be asked for.
//
// The kernel keeps a client's input in a pool of its own, 200 events unless the client asks for
// more, and a large SysEx takes one event per 28 of its bytes besides. When the pool is full the
// kernel drops what arrives, and a sender that writes through it sees its write fail: VirMIDI
// then stops taking bytes from its rawmidi side until the next write, so the end of what was
// written can sit there unsent. Every client of this process that receives MIDI gets the kernel's
// most: the proxy's own, and PortMidi's, which PortMidi never enlarges and whose drops it does not
// report (the kernel tells a drop to the read that PortMidi makes to see whether more waits, and
// PortMidi takes the failure for "nothing more").
#pragma once

#include <cstdint>

#include "device_locks.h"

// (No libasound here: PortMidi's client is reached by its descriptor with the kernel's own header,
// which cannot be included beside libasound's. The proxy's own clients ask libasound for this.)
// The kernel's most for a client's input pool, in events.
inline constexpr int kMostInputEvents = 2000;

// Pm_Initialize, then the kernel's most for the input pool of the sequencer client PortMidi opened
// in it (before any input of PortMidi's is subscribed, so nothing waiting in it is lost by the
// change).
void initialize_portmidi();

// PortMidi's client's descriptor since the last Pm_Initialize, or -1 where it is not known. It
// turns readable when input waits for PortMidi, and PortMidi's read of any of its inputs empties
// it (PortMidi reads everything its client holds at each read). A new scan closes it and opens
// another. Any thread.
int portmidi_descriptor();

// PortMidi's client may have lost input to a full queue in the kernel: the next read of a PortMidi
// input asks first. Raised where a read may meet such a backlog (the wake-up client's own queue
// overflowed, which receives what PortMidi's does; the reader woke after a long sleep, or is deep
// in a long read). Any thread.
void suspect_portmidi_input_loss();

// Run before each read of a PortMidi input. Whether the kernel dropped input for PortMidi's client
// since PortMidi last read it, asked once after each suspicion: a read of no bytes, which the
// kernel answers with -ENOSPC then (emptying the client's queue, as PortMidi's own next read would,
// silently). No system call without a suspicion; false where PortMidi's descriptor is not known.
// Under midi_streams_mutex, so that no new scan replaces PortMidi's client meanwhile.
bool portmidi_input_lost() REQUIRES(midi_streams_mutex);

// How many reads of PortMidi's inputs there have been (portmidi_input_lost counts them): a
// wake-up by PortMidi's descriptor that no read followed found no input of PortMidi's open to
// empty it. Any thread.
uint32_t portmidi_reads();
