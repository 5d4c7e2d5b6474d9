// A MIDI port: how the proxy reads a device and writes to it, whichever of its two ways serves the
// device. The rest of the proxy reads an event from a port, writes a message or a SysEx to one and
// never asks which way it is.
//
// The two implementations:
//  - PortMidi's streams (streams.cpp): how the system reaches its devices. Every device PortMidi's
//    scan lists is opened through it: at start, and again at each new scan.
//  - The proxy's own sequencer clients (own_ports.cpp): the proxy's own ports (--virtual,
//    virtual_ports.h); a device that came back after it went, read by the served inputs' client
//    (served_inputs.h) and written by the device watch's (sequencer_watch.h's sequencer_write);
//    and every output with a known address while PortMidi's output is blocked by a failed write.
// Which one serves a device is decided in one place, from its record: port_serving
// (port_choice.cpp).
//
// A device's life, in the order it happens (the device life, device_life.h, does each step):
//  - Opened: open_devices opens each device chosen with PortMidi's stream (Pm_OpenInput,
//    Pm_OpenOutput), or gives the proxy's own port; the port goes into its direction's slot
//    (device_streams.cpp). A device --wait awaits has no port until one that fits appears: it is
//    then found again, as below, like a device that was gone (awaited_devices.cpp).
//  - Read: whoever reads the inputs (the input's reader, or PortTime's timer) calls
//    read_port_event on each slot's port, under midi_streams_mutex, until it returns 0. Events
//    come in PortMidi's form (PmEvent: a short message with its status byte, a SysEx as 4-byte
//    events), whichever way they came; a loss of the kernel's or PortMidi's is pmBufferOverflow.
//  - Written: whoever plays (the main thread, or the scheduler) writes through output_write
//    (device_life.h), under output_mutex: one short message or one whole SysEx at a time.
//  - Lost: when the sequencer announces that its port went (hotplug.cpp), or moved, its port is
//    closed (close_port) alone and the slot holds no port; what is meant for it is dropped and
//    counted. A failed write reports the device, and if PortMidi's shared output buffer is
//    blocked by it, every output is written around PortMidi from then on (output_writer.cpp).
//  - Found again: when a port of its name appears, the device is served by the own clients
//    where they reach it (no new scan: the other devices go on), else reopened by PortMidi where
//    its last scan saw it, else by a new scan of PortMidi's (Pm_Terminate + Pm_Initialize),
//    which closes and reopens every PortMidi port, on the main thread only.
//
// Who calls what (docs/threads.md): the main thread opens and closes ports with both locks held;
// reads hold midi_streams_mutex, writes output_mutex.
#pragma once

#include <cstdint>
#include <span>

#include "device_locks.h"
#include "portmidi_api.h"

inline constexpr uint32_t kMaxSlots = 4;

// Which implementation a port is of. A port of none is a slot with nothing open (gone, never
// opened, or no such slot): it reads nothing and fails every write (pmBadPtr).
enum class port_backend : uint8_t { none, portmidi, own_client };

// The own client's address for the proxy's own port (--virtual), of either direction.
inline constexpr int32_t kProxyOwnPort = -2;

// A port: a small record, copied freely; only the implementation that made it reads its handle.
struct midi_port_t {
    port_backend backend = port_backend::none;
    PortMidiStream* stream = nullptr;  // PortMidi's: the open stream
    int32_t address = -1;              // the own client's: the device's sequencer address
                                       // (client * 256 + port), or kProxyOwnPort
    int32_t slot = -1;                 // the own client's input: the slot it is read into
    bool patient = true;               // the own client's output: a full queue is given up to 2 ms
};

// The ports of each direction's slots: an input's changes and reads under midi_streams_mutex (the
// main thread changes them holding output_mutex too), an output's under output_mutex.
extern midi_port_t midi_in_ports[kMaxSlots] GUARDED_BY(midi_streams_mutex);
extern midi_port_t midi_out_ports[kMaxSlots] GUARDED_BY(output_mutex);

// Ports of each implementation, as the device life makes them.
midi_port_t portmidi_port(PortMidiStream* stream);
midi_port_t own_port();                                       // the proxy's own port (--virtual)
midi_port_t own_input_port(uint32_t slot, int32_t address);   // a device read by the served inputs' client
midi_port_t own_output_port(int32_t address, bool patient);   // a device written by the watch's client

// Whether the port has something open.
bool port_open(const midi_port_t& port);

// One event: 1, 0 when nothing waits now, or a negative PmError (pmBufferOverflow: input was
// lost, and a SysEx being gathered has a hole).
int32_t read_port_event(const midi_port_t& port, PmEvent* event) REQUIRES(midi_streams_mutex);

// One short message (PortMidi's form: status in the low byte) or one whole SysEx, F0 to F7.
// PortMidi's status; pmHostError when the own client failed (own_write_error says why).
PmError write_port_message(const midi_port_t& port, uint32_t message) REQUIRES(output_mutex);
PmError write_port_sysex(const midi_port_t& port, std::span<const uint8_t> sysex) REQUIRES(output_mutex);

// The system's errno of the own client's last failed write to a device (0: none).
int own_write_error() REQUIRES(output_mutex);

// Lets the port go: PortMidi's stream is closed, a served input's subscription ends (its port may
// be gone already), the proxy's own ports stay open (main closes their client at the end).
void close_port(const midi_port_t& port) REQUIRES(midi_streams_mutex);
