// The two implementations behind midi_port.h, each a row of operations: PortMidi's streams
// (streams.cpp) and the proxy's own sequencer clients (own_ports.cpp). Only midi_port.cpp, which
// dispatches to them, includes this.
#pragma once

#include <cstdint>
#include <span>

#include "portmidi_api.h"

struct midi_port_t;

struct port_operations_t {
    int32_t (*read)(const midi_port_t& port, PmEvent* event);
    PmError (*write_message)(const midi_port_t& port, uint32_t message);
    PmError (*write_sysex)(const midi_port_t& port, std::span<const uint8_t> sysex);
    void (*close)(const midi_port_t& port);
};

extern const port_operations_t kPortMidiOperations;
extern const port_operations_t kOwnClientOperations;
