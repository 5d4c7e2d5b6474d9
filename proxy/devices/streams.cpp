#include "streams.h"

#include <functional>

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
    return Pm_Read(stream, event, 1);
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
