// The MIDI devices the proxy runs with, from start to end: chosen at start-up (by number or name;
// from then on each is followed by the name it had then), opened, lost, back, closed. Up to
// kMaxSlots devices per direction; the n-th of a direction is its slot n.
//
// A device that goes away (its sequencer port is gone, or a write to it failed) is closed and
// reported once; what is meant for it is dropped and counted. When a port of its name appears
// again, whatever number it now has, it is opened again and reported back. PortMidi finds new
// devices only on Pm_Terminate + Pm_Initialize, which closes every stream, so each change closes
// and reopens all of them, holding the output lock and the streams lock (docs/threads.md): the
// inputs are drained into the peer first (device_events_t), and no write or read of the other
// threads touches a stream meanwhile.
//
// Main thread, but for output_stream and output_written, which the scheduler calls too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_events.h"
#include "device_names.h"
#include "portmidi_api.h"
#include "streams.h"

// The hooks a reopen calls; set by the session before the devices open.
void set_device_events(const device_events_t& events);

// The device with PortMidi number `device` as the next slot of its direction (its name is read
// now). -1 when the direction already has kMaxSlots devices.
int32_t choose_device(midi_direction direction, int32_t device);

// The proxy's own ports (virtual_ports.h, open already) as the next slot of each direction. -1
// when either direction already has kMaxSlots devices.
int32_t choose_virtual_ports();

// --wait: a device the command line named (by a part of its name, or by number; neither: any device
// of the direction) that no device fits now, as the next slot. It counts as gone from the start:
// open_devices says it is awaited, and the first scan after a change of the sequencer that lists a
// device that fits opens it with the "is back." line; from then on it is followed by that
// device's name. -1 when the direction already has kMaxSlots devices.
int32_t await_device(midi_direction direction, const char* part, int32_t number);

// The devices not open now, awaited or gone ("MIDI IN 'keys', MIDI OUT 'ALSA: synth'") into
// text (cut to size); how many there are.
int32_t describe_awaited(char* text, std::size_t size);

uint32_t device_count(midi_direction direction);

// PortMidi's number now for the device in `slot` of the direction, or -1 (none, or not open).
int32_t device_number(midi_direction direction, uint32_t slot);

// Starts watching the sequencer and opens every device chosen, inputs first, each with its
// "opened." line. An output that cannot be opened is reported and its messages dropped; an input
// that cannot be opened ends it: -1 after PortMidi's text (everything opened is closed again).
int32_t open_devices() EXCLUDES(output_mutex, midi_streams_mutex);

// Closes every stream and stops watching; every thread that reads or writes them must be stopped
// first. Forgets the choice.
void close_devices() EXCLUDES(output_mutex, midi_streams_mutex);

// What the receive loop waits on beside its socket (POLLIN), or -1 when nothing is watched.
int devices_descriptor();

// True when tend_devices has something to do though the descriptor was not readable (a write
// failed since).
bool devices_need_tending() REQUIRES(output_mutex);

// Takes the sequencer's news and, if a device went or came (or a write failed), closes and
// reopens the streams, reporting each device that is gone or back.
void tend_devices() EXCLUDES(output_mutex, midi_streams_mutex);

// tend_devices, only when a failed write asks for it.
void tend_devices_if_wanted() EXCLUDES(output_mutex, midi_streams_mutex);

// What the trace and the device lines put after "MIDI_OUT", "MIDI IN" and the like to name a
// slot (0-based): "" while its direction has at most one device, else " 2" and so on.
const char* slot_tag(midi_direction direction, uint32_t slot);

// The output (0-based) a message for output `slot` plays on: that one if it was given, else
// output 1, so that with one output every address plays on it.
uint32_t output_slot_for(uint32_t slot);

// The stream of output `slot` (0-based) to write to, or null when there is none (gone, never
// opened, or no such slot): the message is then dropped and counted by the caller.
PortMidiStream* output_stream(uint32_t slot) REQUIRES(output_mutex);

// After a write to output `slot`: true when it was played. A failed write is counted; the first
// failure of an outage is reported with PortMidi's text, the rest only counted until a write
// succeeds again; and the streams are reopened at the next tend_devices, so that nothing the
// failed write left in PortMidi's buffers reaches the device later.
bool output_written(uint32_t slot, PmError status) REQUIRES(output_mutex);
