// The wake-up client: a sequencer client of the proxy's own, subscribed to the same sources as
// PortMidi's inputs, whose descriptor wakes the input's reader (midi_in/input_reader.h); what it
// receives is only a signal and is thrown away. PortMidi keeps its own sequencer handle to itself,
// so on its own it offers nothing to wait on.
//
// The kernel delivers an event to a port's subscribers in the order they subscribed; this client
// subscribes after PortMidi's input, so PortMidi has each event before this client wakes. Where
// there is no such client (no ALSA sequencer, the test doubles) or --poll asks for it, the input
// keeps PortTime's 1 ms poll.
#pragma once

#include <cstdint>

// What wakes the input's reader: a descriptor that turns readable when input waits, how to empty
// it again, and how to follow the inputs once the main thread has reopened them (run with
// midi_streams_mutex held; may be null).
struct wake_source_t {
    int fd = -1;
    void (*acknowledge)() = nullptr;
    void (*follow)() = nullptr;
    // The virtual ports' own descriptor (virtual_ports.h), or -1: their reading empties it.
    int virtual_fd = -1;
};

// True when the input `device` is a port of the ALSA sequencer, so a wake-up can exist.
bool sequencer_input(int32_t device);

// Opens the proxy's own sequencer client and subscribes it to the ports that PortMidi's open input
// streams read (found through the subscriptions of PortMidi's own client). 0 with *source set, or
// -1 (nothing left open) when that cannot be done, `device` (the first input) is no sequencer
// port or none of PortMidi's inputs has a source: the caller then polls. With kNoInputYet (every
// input is awaited, --wait) the client subscribes to nothing yet: it follows the inputs once one
// has opened (wake_source_t::follow), and until then nothing wakes the reader.
inline constexpr int32_t kNoInputYet = -2;
int32_t open_sequencer_wakeup(int32_t device, wake_source_t* source);

// Closes that client (nothing when none is open).
void close_sequencer_wakeup();
