// The input's reader: the thread that reads the MIDI inputs whenever its wake-up
// (devices/wakeup_client.h: PortMidi's own client's descriptor, or the wake-up client, which is
// read once more kTrailingReadMs after each wake-up) says input waits. Where there is no wake-up,
// PortTime's timer runs poll_midi_input every millisecond instead.
#pragma once

#include <cstdint>

#include "wakeup_client.h"

// The reader waits this long after a wake-up of the wake-up client for one more read.
inline constexpr int kTrailingReadMs = 1;

// A wake-up after this long without a read may meet a backlog the kernel dropped input from: it is
// asked for before the read (wake_source_t::backlog). The kernel keeps 2000 events for PortMidi's
// client; four MIDI wires at their fastest (3125 one-byte messages a second each) fill that in
// 160 ms, so a shorter sleep cannot have filled it from a wire.
inline constexpr int64_t kQuietMs = 100;

// Starts the thread that reads the inputs whenever `source` wakes it, and that follows the inputs
// when input_devices_changed tells it to. A source whose descriptor fails falls back to reading
// every millisecond. 0, or -1 when the thread cannot be started.
int32_t start_input_reader(wake_source_t source);

// Main thread, while it holds midi_streams_mutex after reopening the streams: once it lets go,
// the reader follows the inputs (the sources of reopened devices, which may have new numbers) and
// reads what they hold. Nothing when no reader runs.
void input_devices_changed();

// Stops and joins the thread (nothing when none runs); no read runs after it returns.
void stop_input_reader();

// The whole of it: on an ALSA input (and without --poll), the wake-up client and the reader;
// true when they run. Call once the inputs are open; `device` is the first open input's number,
// kNoInputYet when every input of PortMidi's is awaited (--wait: the wake-up follows them once one
// opens), or -1 when the virtual ports' input is the only one (their own descriptor then wakes the
// reader).
bool start_input_wakeup(int32_t device);

// Stops the reader and closes the client; before the inputs close.
void stop_input_wakeup();
