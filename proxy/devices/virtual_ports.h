// The proxy's own ports on the ALSA sequencer (--virtual), for programs that connect to a bridge
// rather than offer a port of their own: one sequencer client, named as the proxy's clients are
// (client_name, base/settings.h), with a port others write to (what reaches it is read like any
// input's) and a port others subscribe to (what is played on it reaches every subscriber).
// PortMidi 217 has no such call, so this is libasound's, beside PortMidi: the device life gives
// the pair a slot each way and its own ports (midi_port.h) stand for them, so that reading, writing,
// tracing and counting go the ways of the devices.
//
// Who calls what: the main thread opens and closes; the input's reader (or the timer) reads,
// under midi_streams_mutex; the main thread and the scheduler write, under output_mutex. Reading
// and writing use the client's input and output sides, which libasound keeps apart.
//
// The real module is libasound's (virtual_ports.cpp, linked with the real PortMidi); the tests
// link a stand-in (tests/support/virtual_double.h).
#pragma once

#include <cstdint>
#include <span>

#include "midi_direction.h"
#include "portmidi_api.h"

// ALSA keeps a client's name in 64 bytes, its end included, and a port's too: a port's name holds
// as much of the client's as leaves room for what tells the two ports apart (" MIDI to OSC").
inline constexpr uint32_t kMaxClientNameLength = 63;
inline constexpr int kClientPartLength = 51;

// Creates the client and its two ports, and says so. 0, or -1 after an ERROR line: no sequencer,
// or another client has the name already.
int32_t open_virtual_ports();

// Closes the client (nothing when none is open).
void close_virtual_ports();

// Whether the ports are there.
bool virtual_ports_open();

// Turns readable when input waits at the writable port (or a connection came or went), or -1.
int virtual_ports_descriptor();

// The sequencer client's number, or -1.
int virtual_ports_client();

// The port's name, as the sequencer and the device lines show it ("midi-osc-proxy MIDI to OSC").
const char* virtual_port_name(midi_direction direction);

// Whether PortMidi's device is one of these ports (PortMidi lists them too, the port others
// write to as an output and the other as an input): the proxy never offers them as devices.
bool is_own_virtual_port(const PmDeviceInfo& info);

// One event of what reached the writable port, in PortMidi's form (virtual_events.h): 1, 0 when
// nothing waits, or pmBufferOverflow when the sequencer had to drop input (PortMidi says so too).
// Connections made and ended are traced on the way. Under midi_streams_mutex.
int32_t read_virtual_event(PmEvent* event);

// A short message (PortMidi's form) or a whole SysEx, F0 to F7, to every subscriber of the other
// port. Under output_mutex. Writing with nobody subscribed is no error: it is said once, until
// someone subscribes.
PmError write_virtual_message(uint32_t message);
PmError write_virtual_sysex(std::span<const uint8_t> sysex);
