// What wakes the input's reader (midi_in/input_reader.h) for PortMidi's inputs. Where PortMidi's
// own client's descriptor is known (portmidi_client.h), that one: it turns readable when input
// waits for PortMidi, PortMidi has each event when it does, and PortMidi's read empties it, so an
// event is delivered once and read once. Elsewhere, the wake-up client: a sequencer client of the
// proxy's own, subscribed to the same sources as PortMidi's inputs, whose descriptor wakes the
// reader; what it receives is only a signal and is thrown away.
//
// The kernel delivers an event to a port's subscribers in the order they subscribed; the wake-up
// client subscribes after PortMidi's input, so PortMidi has each event before this client wakes.
// Where there is neither (no ALSA sequencer, the test doubles) or --poll asks for it, the input
// keeps PortTime's 1 ms poll.
#pragma once

#include <cstdint>

// What wakes the input's reader: a descriptor that turns readable when input waits, and what the
// reader does about it.
struct wake_source_t {
    int fd = -1;
    // What empties `fd` after a wake-up (and every kEventsPerAcknowledge events of a long read:
    // input_reading.h), or null where reading the inputs empties it.
    void (*acknowledge)() = nullptr;
    // Follows the inputs once the main thread has reopened them (run with midi_streams_mutex
    // held): the descriptor to wait on from then on, -1 for none. May be null: `fd` stays.
    int (*follow)() = nullptr;
    // The virtual ports' own descriptor (virtual_ports.h), or -1: their reading empties it.
    int virtual_fd = -1;
    // Run before a read that may meet a backlog the kernel dropped input from: the read of a
    // wake-up after a long sleep, and every kEventsPerAcknowledge events of a long read. May be
    // null.
    void (*backlog)() = nullptr;
    // `fd` is PortMidi's own client's: the reading empties it, so no read follows a wake-up a
    // moment later; one that no read of PortMidi's input followed (none is open) is not waited on
    // again until the inputs are followed; and a new scan closes it (the follow gives the new one).
    // Otherwise `fd` is another client's (the wake-up client's), whose event may reach PortMidi a
    // moment before it, and one more read follows each wake-up.
    bool portmidi_own = false;
};

// True when the input `device` is a port of the ALSA sequencer, so a wake-up can exist.
bool sequencer_input(int32_t device);

// The wake-up for PortMidi's inputs, `device` the first input open: PortMidi's own descriptor where
// it is known; else the proxy's own sequencer client, subscribed to the ports that PortMidi's open
// input streams read (found through the subscriptions of PortMidi's own client). 0 with *source
// set, or -1 (nothing left open) when neither can be had, `device` is no sequencer port or none of
// PortMidi's inputs has a source: the caller then polls. With kNoInputYet (every input is awaited,
// --wait) either waits on nothing of a device yet: it follows the inputs once one has opened
// (wake_source_t::follow), and until then nothing wakes the reader.
inline constexpr int32_t kNoInputYet = -2;
int32_t open_sequencer_wakeup(int32_t device, wake_source_t* source);

// Closes the wake-up client (nothing when none is open).
void close_sequencer_wakeup();
