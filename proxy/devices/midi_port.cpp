/*
 * Sends every read, write and close of a port through a table of functions picked by the port's
 * backend, so that callers need no branch of their own. The makers set that backend and the handle
 * its implementation reads. A slot starts as a port of none, whose functions are real ones too, so
 * an empty slot can be read, written or closed without a check first.
 */
#include "midi_port.h"
#include "midi_port_testing.h"

#include "port_implementations.h"

proxy_mutex output_mutex;
proxy_mutex midi_streams_mutex;

midi_port_t midi_in_ports[kMaxSlots]{};
midi_port_t midi_out_ports[kMaxSlots]{};
midi_port_t& midi_in = midi_in_ports[0];
midi_port_t& midi_out = midi_out_ports[0];

namespace {

int32_t read_nothing(const midi_port_t&, PmEvent*) { return 0; }
PmError write_nowhere(const midi_port_t&, uint32_t) { return pmBadPtr; }
PmError write_sysex_nowhere(const midi_port_t&, std::span<const uint8_t>) { return pmBadPtr; }
void close_nothing(const midi_port_t&) {}

constexpr port_operations_t kNoOperations{read_nothing, write_nowhere, write_sysex_nowhere, close_nothing};

// In the order of port_backend.
const port_operations_t* const kImplementations[] = {&kNoOperations, &kPortMidiOperations, &kOwnClientOperations};

// The backend's value is the index, unchecked: own_client is 2 and picks kOwnClientOperations. A
// backend added to the enum needs its entry at the same position.
const port_operations_t& operations(const midi_port_t& port) {
    return *kImplementations[static_cast<uint8_t>(port.backend)];
}

}  // namespace

// A null stream becomes a port of none, so port_open is false for it.
midi_port_t portmidi_port(PortMidiStream* stream) {
    return stream != nullptr ? midi_port_t{port_backend::portmidi, stream, -1, -1, true} : midi_port_t{};
}

midi_port_t own_port() { return midi_port_t{port_backend::own_client, nullptr, kProxyOwnPort, -1, true}; }

midi_port_t own_input_port(uint32_t slot, int32_t address) {
    return midi_port_t{port_backend::own_client, nullptr, address, static_cast<int32_t>(slot), true};
}

midi_port_t own_output_port(int32_t address, bool patient) {
    return midi_port_t{port_backend::own_client, nullptr, address, -1, patient};
}

// Looks at the backend alone: an own client's port counts as open whatever its address.
bool port_open(const midi_port_t& port) { return port.backend != port_backend::none; }

int32_t read_port_event(const midi_port_t& port, PmEvent* event) { return operations(port).read(port, event); }

PmError write_port_message(const midi_port_t& port, uint32_t message) {
    return operations(port).write_message(port, message);
}

PmError write_port_sysex(const midi_port_t& port, std::span<const uint8_t> sysex) {
    return operations(port).write_sysex(port, sysex);
}

void close_port(const midi_port_t& port) { operations(port).close(port); }
