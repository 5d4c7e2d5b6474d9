// Inputs read by a sequencer client of the proxy's own instead of PortMidi: a device back at
// another sequencer address than PortMidi's last scan saw. PortMidi 217 sees a new port only
// after Pm_Terminate + Pm_Initialize, which closes every stream and leaves the other devices
// unread for tens of milliseconds; this client subscribes to the device's new port instead, and
// its events are turned into PortMidi's form (virtual_events.h), so that the input reading reads
// them like any input's.
//
// One client, made when the devices open (so that the proxy's descriptors and clients stay as
// many from start to end, however often devices come and go) and kept until they close, with one
// port all such devices are connected to; an event is told apart by the address it came from.
// Who calls what: the main thread connects and disconnects, with output_mutex and
// midi_streams_mutex held; the input's reader (or the timer) reads, under midi_streams_mutex.
//
// The real module is libasound's (served_inputs.cpp, linked with the real PortMidi); the tests
// link the PortMidi double's, which reads the fake device at that address.
#pragma once

#include <cstdint>

#include "device_locks.h"
#include "portmidi_api.h"

// One per input slot: as many as midi_port.h's kMaxSlots (the device life checks that they agree;
// the own client's ports, own_ports.cpp, read through this module, so this one cannot include it).
inline constexpr uint32_t kServedSlots = 4;

// Makes the client. 0, or a negative errno (no sequencer): serve_input tries again then.
int32_t open_served_inputs() REQUIRES(midi_streams_mutex);

// Reads the device at sequencer address `address` (client * 256 + port) into input `slot` from
// now on. 0, or a negative errno (no client could be made, the port is gone).
int32_t serve_input(uint32_t slot, int32_t address) REQUIRES(midi_streams_mutex);

// Input `slot` is read no more; what it still held is forgotten.
void stop_serving_input(uint32_t slot) REQUIRES(midi_streams_mutex);

// Turns readable when an event waits, or -1 while no client is there.
int served_inputs_descriptor();

// One event of input `slot`, in PortMidi's form: 1, 0 when nothing waits for it now, or
// pmBufferOverflow when the sequencer had to drop input.
int32_t read_served_event(uint32_t slot, PmEvent* event) REQUIRES(midi_streams_mutex);

// Closes the client (nothing when none is open).
void close_served_inputs() REQUIRES(midi_streams_mutex);
