// The MIDI devices the proxy runs with, from start to end: chosen at start-up (by number or name;
// from then on each is followed by the name it had then), opened, lost, back, closed. Up to
// kMaxSlots devices per direction; the n-th of a direction is its slot n, and its port
// (midi_port.h, which tells a device's life step by step) is in that slot.
//
// A device that goes away (its sequencer port is gone, or a write to it failed) is closed and
// reported once; what is meant for it is dropped and counted. When a port of its name appears
// again, wherever it now is, it is reported back. A device's coming and going touches that device
// only: the one gone has its port closed alone, and one back is read or written from then on by
// the proxy's own sequencer clients (served_inputs.h, sequencer_write), under the number and name
// it had: PortMidi 217 would see a new address only after a new scan. Only where that cannot be
// (no client, two ports of its name, a device --wait still waits for) is PortMidi asked for a new
// scan (by the main thread only), Pm_Terminate + Pm_Initialize, which closes every stream: that
// scan closes and reopens all of them, holding the output lock and the streams lock
// (docs/threads.md); the inputs are drained into the peer first (device_events_t), and no write
// or read of the other threads touches a port meanwhile. Which implementation serves a device is
// decided by port_serving (port_choice.cpp) alone.
//
// Main thread, but for output_port, output_write and output_written, which the scheduler calls
// too: it never scans (see output_write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "device_events.h"
#include "device_names.h"
#include "midi_port.h"
#include "portmidi_api.h"

// The hooks a reopen calls; set by the session before the devices open.
void set_device_events(const device_events_t& events);

// The device with PortMidi number `device` as the next slot of its direction (its name is read
// now). -1 when the direction already has kMaxSlots devices.
int32_t choose_device(midi_direction direction, int32_t device) EXCLUDES(output_mutex);

// The proxy's own ports (virtual_ports.h, open already) as the next slot of each direction. -1
// when either direction already has kMaxSlots devices.
int32_t choose_virtual_ports() EXCLUDES(output_mutex);

// --wait: a device the command line named (by a part of its name, or by number; neither: any device
// of the direction) that no device fits now, as the next slot. It counts as gone from the start:
// open_devices says it is awaited, and the first scan after a change of the sequencer that lists a
// device that fits opens it with the "is back." line; from then on it is followed by that
// device's name. -1 when the direction already has kMaxSlots devices.
int32_t await_device(midi_direction direction, const char* part, int32_t number) EXCLUDES(output_mutex);

// The devices not open now, awaited or gone ("MIDI IN 'keys', MIDI OUT 'ALSA: synth'") into
// text (cut to size); how many there are.
int32_t describe_awaited(char* text, std::size_t size) REQUIRES(output_mutex);

uint32_t device_count(midi_direction direction);

// PortMidi's number now for the device in `slot` of the direction, or -1 (none, or not open).
int32_t device_number(midi_direction direction, uint32_t slot) EXCLUDES(output_mutex);

// Starts watching the sequencer and opens every device chosen, inputs first, each with its
// "opened." line. An output that cannot be opened is reported and its messages dropped; an input
// that cannot be opened ends it: -1 after PortMidi's text (everything opened is closed again).
int32_t open_devices() EXCLUDES(output_mutex, midi_streams_mutex);

// Closes every stream and stops watching; every thread that reads or writes them must be stopped
// first. Forgets the choice.
void close_devices() EXCLUDES(output_mutex, midi_streams_mutex);

// What the receive loop waits on beside its socket (POLLIN), or -1 when nothing is watched.
int devices_descriptor();

// Takes the sequencer's news: closes the stream of each device that went, opens again each one
// that came back (scanning again when one is at a new address), reporting each that is gone or
// back.
void tend_devices() EXCLUDES(output_mutex, midi_streams_mutex);

// What the receive loop waits on for the other threads' requests (POLLIN), or -1 before the
// devices open: a write of the scheduler's that needs PortMidi to scan again asks for it there.
int devices_request_descriptor();

// Takes the requests that woke the receive loop: the new scan asked for, if PortMidi's output is
// still blocked.
void serve_device_requests() EXCLUDES(output_mutex, midi_streams_mutex);

// What the trace and the device lines put after "MIDI_OUT", "MIDI IN" and the like to name a
// slot (0-based): "" while its direction has at most one device, else " 2" and so on.
const char* slot_tag(midi_direction direction, uint32_t slot);

// The output (0-based) a message for output `slot` plays on: that one if it was given, else
// output 1, so that with one output every address plays on it.
uint32_t output_slot_for(uint32_t slot);

// The port of output `slot` (0-based) to write to, or one of none when there is nothing open
// (gone, never opened, or no such slot): the message is then dropped and counted by the caller.
midi_port_t output_port(uint32_t slot) REQUIRES(output_mutex);

// Why output `slot` (0-based) has no port now, for the trace line of a message dropped for it:
// "MIDI OUT 2 'ALSA: synth' is gone", "MIDI OUT 'synth' is not there", "MIDI OUT could not be
// opened", "MIDI OUT is not open" (cut to size, as snprintf does).
int print_output_absence(char* text, std::size_t size, uint32_t slot) REQUIRES(output_mutex);

// Writes one short message (PortMidi's form) or one whole SysEx to output `slot`, whose open
// port is `port`: to that port, or, once a write through PortMidi failed, through the device
// watch's client straight to the device's port (see output_written; port_serving decides).
// PortMidi's status. Where the device's port is not known by its name alone (two ports of that
// name), a new scan unblocks PortMidi first: on the main thread there and then (taking
// midi_streams_mutex); on any other the write fails, and the main thread is asked for the scan
// (devices_request_descriptor).
PmError output_write(uint32_t slot, const midi_port_t& port, uint32_t message) REQUIRES(output_mutex)
    EXCLUDES(midi_streams_mutex);
PmError output_write_sysex(uint32_t slot, const midi_port_t& port, std::span<const uint8_t> sysex)
    REQUIRES(output_mutex) EXCLUDES(midi_streams_mutex);

// After a write to output `slot`: true when it was played. A failed write is counted; the first
// failure of an outage is reported with its text, the rest only counted until a write succeeds
// again. On ALSA the message that failed stays at the head of the output buffer all of
// PortMidi's streams share and would fail every later write, to any device: from then on (until
// PortMidi's next scan drops that buffer) output_write goes around PortMidi, so that the other
// outputs play on and only the device that failed is reported.
bool output_written(uint32_t slot, PmError status) REQUIRES(output_mutex);
