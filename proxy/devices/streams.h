// The open PortMidi streams of every slot, and the two locks around them (docs/threads.md).
//
// A direction has up to kMaxSlots devices; slot n (0-based) is the n-th given. A null stream is a
// slot with nothing open (gone, never opened, or no such slot).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "device_names.h"
#include "portmidi_api.h"
#include "device_locks.h"

inline constexpr uint32_t kMaxSlots = 4;


// The inputs: the input's reader may already be reading when the main thread opens them, so each
// is handed over through an atomic.
extern std::atomic<PortMidiStream*> midi_in_streams[kMaxSlots];
extern PortMidiStream* midi_out_streams[kMaxSlots] GUARDED_BY(output_mutex);
// Slot 1 of each direction.
extern std::atomic<PortMidiStream*>& midi_in;
extern PortMidiStream*& midi_out;

// The stream that stands for the proxy's own port of that direction (virtual_ports.h) in its
// slot: no PortMidi stream, and never handed to PortMidi.
PortMidiStream* virtual_stream(midi_direction direction);

// The stream that stands for a device of that direction in `slot` that the proxy's own sequencer
// clients read (served_inputs.h) or write (sequencer_watch.h's sequencer_write) instead of
// PortMidi: never handed to PortMidi.
PortMidiStream* served_stream(midi_direction direction, uint32_t slot);

// Reading and writing a slot's stream, whichever kind it is: PortMidi's calls, or the virtual
// ports'. One event at a time, as Pm_Read, Pm_Write and Pm_WriteSysEx take them.
int32_t read_stream_event(PortMidiStream* stream, PmEvent* event) REQUIRES(midi_streams_mutex);
PmError write_stream_message(PortMidiStream* stream, uint32_t message);
PmError write_stream_sysex(PortMidiStream* stream, std::span<const uint8_t> sysex);
