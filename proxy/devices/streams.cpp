#include "streams.h"

#include <functional>

#include "portmidi_client.h"
#include "served_inputs.h"
#include "virtual_ports.h"

proxy_mutex output_mutex;
proxy_mutex midi_streams_mutex;

std::atomic<PortMidiStream*> midi_in_streams[kMaxSlots]{};
PortMidiStream* midi_out_streams[kMaxSlots]{};
std::atomic<PortMidiStream*>& midi_in = midi_in_streams[0];
PortMidiStream*& midi_out = midi_out_streams[0];

namespace {

// Only their addresses matter: no PortMidi stream has them.
char virtual_input_mark;
char virtual_output_mark;

bool is_virtual(PortMidiStream* stream) { return stream == &virtual_input_mark || stream == &virtual_output_mark; }

// The same for a device read or written by the proxy's own sequencer clients, one per slot.
char served_input_marks[kMaxSlots];
char served_output_marks[kMaxSlots];

// The input slot a stream stands for, or -1 when it is no served input's.
int served_input_slot(PortMidiStream* stream) {
    const char* const mark = static_cast<const char*>(static_cast<const void*>(stream));
    const char* const first = served_input_marks;
    const bool served = std::less_equal<const char*>{}(first, mark) && std::less<const char*>{}(mark, first + kMaxSlots);
    return served ? static_cast<int>(mark - first) : -1;
}

bool is_served_output(PortMidiStream* stream) {
    const char* const mark = static_cast<const char*>(static_cast<const void*>(stream));
    return std::less_equal<const char*>{}(served_output_marks, mark) &&
           std::less<const char*>{}(mark, served_output_marks + kMaxSlots);
}

// PortMidi's inputs the kernel dropped input for, a bit per slot: PortMidi has one client for all
// of them, so each may have lost some, and each is told once, at its next read, as PortMidi tells
// an overflow of its own buffer.
uint32_t portmidi_losses GUARDED_BY(midi_streams_mutex) = 0;

uint32_t open_portmidi_inputs() {
    uint32_t slots = 0;
    for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
        PortMidiStream* const stream = midi_in_streams[slot].load(std::memory_order_relaxed);
        if (stream != nullptr && !is_virtual(stream) && served_input_slot(stream) < 0) slots |= 1U << slot;
    }
    return slots;
}

int32_t read_portmidi_event(PortMidiStream* stream, PmEvent* event) REQUIRES(midi_streams_mutex) {
    if (portmidi_input_lost()) portmidi_losses = open_portmidi_inputs();
    if (portmidi_losses != 0) {
        for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
            if ((portmidi_losses & 1U << slot) == 0 || midi_in_streams[slot].load(std::memory_order_relaxed) != stream) {
                continue;
            }
            portmidi_losses &= ~(1U << slot);
            return pmBufferOverflow;
        }
    }
    return Pm_Read(stream, event, 1);
}

}  // namespace

PortMidiStream* virtual_stream(midi_direction direction) {
    return is_input(direction) ? &virtual_input_mark : &virtual_output_mark;
}

PortMidiStream* served_stream(midi_direction direction, uint32_t slot) {
    char* const mark = is_input(direction) ? &served_input_marks[slot] : &served_output_marks[slot];
    return static_cast<PortMidiStream*>(static_cast<void*>(mark));
}

int32_t read_stream_event(PortMidiStream* stream, PmEvent* event) {
    if (is_virtual(stream)) return read_virtual_event(event);
    if (const int slot = served_input_slot(stream); slot >= 0) return read_served_event(static_cast<uint32_t>(slot), event);
    return read_portmidi_event(stream, event);
}

PmError write_stream_message(PortMidiStream* stream, uint32_t message) {
    if (is_virtual(stream)) return write_virtual_message(message);
    // Written through the device watch's client by the device life (output_write), never here.
    if (is_served_output(stream)) return pmBadPtr;
    PmEvent event{static_cast<PmMessage>(message), 0};
    return Pm_Write(stream, &event, 1);
}

PmError write_stream_sysex(PortMidiStream* stream, std::span<const uint8_t> sysex) {
    if (is_virtual(stream)) return write_virtual_sysex(sysex);
    if (is_served_output(stream)) return pmBadPtr;
    // PortMidi reads the SysEx up to its end byte; it does not write through the pointer.
    return Pm_WriteSysEx(stream, 0, const_cast<uint8_t*>(sysex.data()));
}
