#include "streams.h"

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

}  // namespace

PortMidiStream* virtual_stream(midi_direction direction) {
    return is_input(direction) ? &virtual_input_mark : &virtual_output_mark;
}

int32_t read_stream_event(PortMidiStream* stream, PmEvent* event) {
    return is_virtual(stream) ? read_virtual_event(event) : Pm_Read(stream, event, 1);
}

PmError write_stream_message(PortMidiStream* stream, uint32_t message) {
    if (is_virtual(stream)) return write_virtual_message(message);
    PmEvent event{static_cast<PmMessage>(message), 0};
    return Pm_Write(stream, &event, 1);
}

PmError write_stream_sysex(PortMidiStream* stream, std::span<const uint8_t> sysex) {
    if (is_virtual(stream)) return write_virtual_sysex(sysex);
    // PortMidi reads the SysEx up to its end byte; it does not write through the pointer.
    return Pm_WriteSysEx(stream, 0, const_cast<uint8_t*>(sysex.data()));
}
