// What arrives at the proxy's own input port (virtual_ports.h), turned into the form PortMidi
// gives its inputs in, so that the one input reading (midi_in/input_reading.h) reads both alike:
// a short message to an event, status in the low byte, running status undone; a SysEx as events
// of 4 bytes, however ALSA cut it into events of its own (a rawmidi writer's SysEx arrives as
// many), the last holding F7. No allocation: a fixed queue of events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "portmidi_api.h"

inline constexpr uint32_t kVirtualQueueEvents = 64;

struct virtual_events_t {
    PmEvent queue[kVirtualQueueEvents];
    uint32_t head;
    uint32_t count;
    // SysEx bytes not yet making a whole event: the next piece of the SysEx continues them.
    uint8_t partial[4];
    uint32_t partial_length;
};

// How many data bytes follow a status byte (0 for the real-time bytes, F0, F7 and the undefined).
constexpr uint32_t data_bytes_after(uint8_t status) {
    if (status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    if (status == 0xF1 || status == 0xF3) return 1;
    return status == 0xF2 ? 2 : 0;
}

// Room for at least this many events.
constexpr bool has_room(const virtual_events_t& events, uint32_t needed) {
    return kVirtualQueueEvents - events.count >= needed;
}

// One or more whole short messages, each with its status byte (ALSA's decoder writes several for
// one 14-bit controller or parameter number). A real-time byte inside a SysEx goes before the
// SysEx bytes held back; any other message ends what is held back (the SysEx is cut short, and
// the reading says so). False, adding nothing, when the queue has no room for them.
bool add_short_messages(virtual_events_t& events, std::span<const uint8_t> bytes, PmTimestamp timestamp);

// A piece of a SysEx, in order: its bytes become 4-byte events, the last of a piece held back
// until the next piece or the end byte completes it. How many bytes were taken: fewer than given
// when the queue filled up (the rest is given again once events were taken).
std::size_t add_sysex_bytes(virtual_events_t& events, std::span<const uint8_t> bytes, PmTimestamp timestamp);

// The oldest event waiting; false when none is.
bool take_event(virtual_events_t& events, PmEvent* event);

// Everything waiting and held back is forgotten.
void clear_events(virtual_events_t& events);
