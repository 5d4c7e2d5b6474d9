#include "midi_output.h"

#include "device_life.h"
#include "midi_bytes.h"
#include "portmidi_api.h"
#include "totals.h"
#include "trace.h"

namespace {

void trace_short_message(uint32_t message, uint32_t length, const char* tag) {
    const uint8_t bytes[3] = {message_byte(message, 0), message_byte(message, 1), message_byte(message, 2)};
    trace_midi_line("[MIDI_OUT", tag, std::span(bytes, length == 2 ? 2 : 3));
}

// The open stream of `output`, or null after counting the message as dropped (the device is gone
// or was never opened).
PortMidiStream* stream_to_play_on(uint32_t output) REQUIRES(output_mutex) {
    PortMidiStream* const stream = output_stream(output);
    if (stream == nullptr) count(totals.messages_dropped);
    return stream;
}

}  // namespace

void play_short_message_held(uint32_t message, uint32_t length, uint32_t slot) {
    const uint32_t output = output_slot_for(slot);
    PortMidiStream* const stream = stream_to_play_on(output);
    if (stream == nullptr) return;
    if (output_written(output, output_write(output, stream, message))) {
        trace_short_message(message, length, slot_tag(midi_direction::output, output));
        count(totals.messages_played);
    }
}

void play_sysex_held(std::span<const uint8_t> sysex, uint32_t slot) {
    const uint32_t output = output_slot_for(slot);
    PortMidiStream* const stream = stream_to_play_on(output);
    if (stream == nullptr) return;
    if (output_written(output, output_write_sysex(output, stream, sysex))) {
        trace_line("[MIDI_OUT%s] SysEx stream with %u bytes.\n", slot_tag(midi_direction::output, output),
                   static_cast<uint32_t>(sysex.size()));
        count(totals.sysex_played);
    }
}

void play_short_message(uint32_t message, uint32_t length, uint32_t slot) {
    const lock_holder output(output_mutex);
    play_short_message_held(message, length, slot);
}

void play_sysex(std::span<const uint8_t> sysex, uint32_t slot) {
    const lock_holder output(output_mutex);
    play_sysex_held(sysex, slot);
}
