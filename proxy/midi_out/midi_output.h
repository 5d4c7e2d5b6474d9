// The one way out to the MIDI outputs. Every handler and the scheduler play what they built
// through these functions, so that writing, reporting and following the output device happen in
// one place.
//
// Each writes the message to the output's stream under the output lock and, once it is written,
// prints its "[MIDI_OUT]" trace line. A message for an output that is not open (gone, or never
// opened) is dropped and counted; a failed write is reported and counted by the device's life
// (devices/device_life.h), and never traced as played.
#pragma once

#include <cstdint>
#include <span>

#include "midi_port.h"
#include "value_coalescing.h"

// One short message, PortMidi's form (status in the low byte), on output `slot` (0-based; a slot
// not given plays on output 1). `length` is how many of its bytes the trace shows: 2 for program
// change and channel pressure, else 3.
void play_short_message(uint32_t message, uint32_t length, uint32_t slot = 0) EXCLUDES(output_mutex);

// One complete SysEx, F0 to F7, on output `slot` (as above).
void play_sysex(std::span<const uint8_t> sysex, uint32_t slot = 0) EXCLUDES(output_mutex);

// The same, for a caller that holds the output lock already (the schedule plays a run of
// messages under one hold).
void play_short_message_held(uint32_t message, uint32_t length, uint32_t slot) REQUIRES(output_mutex);
void play_sysex_held(std::span<const uint8_t> sysex, uint32_t slot) REQUIRES(output_mutex);

// --coalesce-out: the values held (value_coalescing.h), played under the output lock by whichever
// thread plays (the main thread, the scheduler); the receive loop wakes to play each when it is due.
extern coalescing_table_t output_values GUARDED_BY(output_mutex);
extern int32_t (*output_coalesce_clock)();  // PortTime's milliseconds (tests set their own)

// How long the receive loop may sleep before a held value is due: -1 when none is held, 0 when
// one is due now.
int32_t output_value_wait_ms();

// Plays the held values that are due (nothing when none is).
void play_due_values() EXCLUDES(output_mutex);

// Plays every value held, due or not: on the way out, before the outputs close.
void play_every_held_value() EXCLUDES(output_mutex);

// Nothing held, nothing played yet (start-up and tests).
void forget_held_output_values() EXCLUDES(output_mutex);
