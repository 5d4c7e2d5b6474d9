// PortMidi's streams as ports (midi_port.h): how the system reaches its devices.
#include "port_implementations.h"

#include "midi_port.h"

#include "portmidi_client.h"

namespace {

// PortMidi's inputs the kernel dropped input for, a bit per slot: PortMidi has one client for all
// of them, so each may have lost some, and each is told once, at its next read, as PortMidi tells
// an overflow of its own buffer.
uint32_t portmidi_losses GUARDED_BY(midi_streams_mutex) = 0;

uint32_t open_portmidi_inputs() REQUIRES(midi_streams_mutex) {
    uint32_t slots = 0;
    for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
        if (midi_in_ports[slot].backend == port_backend::portmidi) slots |= 1U << slot;
    }
    return slots;
}

int32_t read_portmidi_event(PortMidiStream* stream, PmEvent* event) REQUIRES(midi_streams_mutex) {
    if (portmidi_input_lost()) portmidi_losses = open_portmidi_inputs();
    if (portmidi_losses != 0) {
        for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
            if ((portmidi_losses & 1U << slot) == 0 || midi_in_ports[slot].stream != stream) {
                continue;
            }
            portmidi_losses &= ~(1U << slot);
            return pmBufferOverflow;
        }
    }
    return Pm_Read(stream, event, 1);
}

// Called through the table, by read_port_event, which holds the lock.
int32_t read_portmidi_port(const midi_port_t& port, PmEvent* event) NO_THREAD_SAFETY_ANALYSIS {
    return read_portmidi_event(port.stream, event);
}

PmError write_portmidi_message(const midi_port_t& port, uint32_t message) {
    PmEvent event{static_cast<PmMessage>(message), 0};
    return Pm_Write(port.stream, &event, 1);
}

PmError write_portmidi_sysex(const midi_port_t& port, std::span<const uint8_t> sysex) {
    // PortMidi reads the SysEx up to its end byte; it does not write through the pointer.
    return Pm_WriteSysEx(port.stream, 0, const_cast<uint8_t*>(sysex.data()));
}

void close_portmidi_port(const midi_port_t& port) { Pm_Close(port.stream); }

}  // namespace

const port_operations_t kPortMidiOperations{read_portmidi_port, write_portmidi_message, write_portmidi_sysex,
                                            close_portmidi_port};
