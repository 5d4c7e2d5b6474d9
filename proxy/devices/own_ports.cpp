// The proxy's own sequencer clients as ports (midi_port.h): its own ports (--virtual,
// virtual_ports.h), the devices back after they went that the served inputs' client reads
// (served_inputs.h), and the devices the device watch's client writes straight to
// (sequencer_watch.h's sequencer_write: a device back, or any output while PortMidi's is blocked).
#include "port_implementations.h"

#include "midi_port.h"

#include "sequencer_watch.h"
#include "served_inputs.h"
#include "virtual_ports.h"

namespace {

// Why the last write to a device failed: the system's errno.
int last_write_error GUARDED_BY(output_mutex) = 0;

bool is_proxy_own(const midi_port_t& port) { return port.address == kProxyOwnPort; }

// Called through the table, by read_port_event, which holds the lock.
int32_t read_own_event(const midi_port_t& port, PmEvent* event) NO_THREAD_SAFETY_ANALYSIS {
    if (is_proxy_own(port)) return read_virtual_event(event);
    return port.slot >= 0 ? read_served_event(static_cast<uint32_t>(port.slot), event) : 0;
}

// A write that failed in the own client leaves nothing behind (its events are delivered at once).
PmError written(int32_t result) REQUIRES(output_mutex) {
    if (result >= 0) return pmNoError;
    last_write_error = -result;
    return pmHostError;
}

// Called through the table, by write_port_message, which holds the lock.
PmError write_own_message(const midi_port_t& port, uint32_t message) NO_THREAD_SAFETY_ANALYSIS {
    if (is_proxy_own(port)) return write_virtual_message(message);
    const uint8_t bytes[3] = {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                              static_cast<uint8_t>(message >> 16)};
    return written(sequencer_write(port.address, bytes, port.patient));
}

PmError write_own_sysex(const midi_port_t& port, std::span<const uint8_t> sysex) NO_THREAD_SAFETY_ANALYSIS {
    if (is_proxy_own(port)) return write_virtual_sysex(sysex);
    return written(sequencer_write(port.address, sysex, port.patient));
}

// Called through the table, by close_port, which holds the lock.
void close_own_port(const midi_port_t& port) NO_THREAD_SAFETY_ANALYSIS {
    if (!is_proxy_own(port) && port.slot >= 0) stop_serving_input(static_cast<uint32_t>(port.slot));
}

}  // namespace

int own_write_error() { return last_write_error; }

const port_operations_t kOwnClientOperations{read_own_event, write_own_message, write_own_sysex, close_own_port};
