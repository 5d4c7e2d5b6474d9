// Reading the MIDI inputs: every event each open input holds, short messages batched for the
// peer, a SysEx gathered (possibly over several reads, each input on its own) until its end byte.
// Runs on the input's reader (input_reader.h) or, where nothing wakes it, on PortTime's timer
// every millisecond.
#pragma once

#include <cstdint>

#include "midi_bytes.h"
#include "osc_sender.h"
#include "portmidi_api.h"
#include "midi_port.h"
#include "value_coalescing.h"

// A read gives up after this many read errors in a row, so a failing device cannot keep the
// reading thread from returning.
inline constexpr uint32_t kMaxConsecutiveReadErrors = 4;

// The SysEx an input is gathering.
struct input_sysex_t : sysex_buffer_t {
    // Lives as long as the input: a SysEx may be spread over several reads.
    bool in_progress;
    // Set when the input reported lost events while a SysEx was being collected: that SysEx is
    // then dropped at its end instead of being sent with a hole in it.
    bool lost_events;
    // PortMidi's stamp of its start byte: with --timetags, the time the SysEx is sent as read.
    PmTimestamp timestamp;
};
extern input_sysex_t input_sysex[kMaxSlots] GUARDED_BY(midi_streams_mutex);

// Empties every input's SysEx buffer and forgets any SysEx being collected: before the inputs
// open (and in tests).
void forget_input_sysex() EXCLUDES(midi_streams_mutex);

// PortTime's callback, and what the input's reader runs on a wake-up; the timestamp and user data
// are not used. Reads the inputs unless the main thread holds midi_streams_mutex: then this round
// is skipped, not waited for.
void poll_midi_input(PtTimestamp timestamp, void* user_data) EXCLUDES(midi_streams_mutex);

// What the input's reader runs on a wake-up: as poll_midi_input, with `acknowledge` (what empties
// the descriptor that woke it, or null) run again every kEventsPerAcknowledge events while the
// read goes on. The wake-up's kernel queue fills with every event the inputs get; emptied only
// once per wake-up, a long read lets it fill up, and a full queue makes the sources' writes fail.
// False when the round was skipped.
bool read_inputs_on_wakeup(void (*acknowledge)()) EXCLUDES(midi_streams_mutex);
inline constexpr uint32_t kEventsPerAcknowledge = 256;

// Reads everything the open inputs hold and sends it to the peer, input N's to /midiN, slot 1
// first; `acknowledge` as for read_inputs_on_wakeup.
void read_inputs(void (*acknowledge)() = nullptr) REQUIRES(midi_streams_mutex);

// The values --coalesce holds, the reading's own: touched only by a read of the inputs. Its
// next_due tells the input's reader when to read again.
extern coalescing_table_t input_values GUARDED_BY(midi_streams_mutex);

// When input_values' next held value is due, or kNothingHeld: without the lock (an atomic).
int32_t next_value_due();

// Sends every value --coalesce still holds, due or not: once the reading has stopped, so that the
// last value of a burst is not lost with the proxy's end.
void send_every_held_value() EXCLUDES(midi_streams_mutex);

// The clock --coalesce reads, PortTime's milliseconds (tests set their own).
extern int32_t (*coalesce_clock)();
