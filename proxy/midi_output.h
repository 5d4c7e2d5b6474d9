// The one way out to the MIDI output. Every handler plays what it built through these two
// functions, so that writing, reporting and following the output device happen in one place.
//
// Each writes the message to the output's stream and, once it is written, prints its "[MIDI_OUT]" trace
// line. A message for an output that is not open (gone, or never opened) is dropped and counted;
// a failed write is reported and counted by midi_devices, and never traced as played.
#pragma once

#include <cstdint>
#include <span>

// One short message, PortMidi's form (status in the low byte), on output `port` (0-based; a port
// not given plays on output 1). `length` is how many of its bytes the trace shows: 2 for program
// change and channel pressure, else 3.
void play_short_message(uint32_t message, uint32_t length, uint32_t port = 0);

// One complete SysEx, F0 to F7, on output `port` (as above).
void play_sysex(std::span<const uint8_t> sysex, uint32_t port = 0);
