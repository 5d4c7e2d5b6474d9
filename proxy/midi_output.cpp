#include "midi_output.h"

#include "portmidi_api.h"

#include "proxy_state.h"
#include "totals.h"
#include "trace.h"

namespace {

constexpr uint8_t message_byte(uint32_t message, int index) { return static_cast<uint8_t>(message >> (8 * index)); }

void trace_short_message(uint32_t message, uint32_t length) {
    if (length == 2) {
        trace_line("[MIDI_OUT] %02X %02X\n", unsigned{message_byte(message, 0)}, unsigned{message_byte(message, 1)});
    } else {
        trace_line("[MIDI_OUT] %02X %02X %02X\n", unsigned{message_byte(message, 0)},
                   unsigned{message_byte(message, 1)}, unsigned{message_byte(message, 2)});
    }
}

}  // namespace

void play_short_message(uint32_t message, uint32_t length) {
    trace_short_message(message, length);
    PmEvent event{static_cast<PmMessage>(message), 0};
    count(Pm_Write(midi_out, &event, 1) == pmNoError ? totals.messages_played : totals.writes_failed);
}

void play_sysex(std::span<const uint8_t> sysex) {
    // PortMidi reads the SysEx up to its end byte; it does not write through the pointer.
    const PmError status = Pm_WriteSysEx(midi_out, 0, const_cast<uint8_t*>(sysex.data()));
    count(status == pmNoError ? totals.sysex_played : totals.writes_failed);
    trace_line("[MIDI_OUT] SysEx stream with %u bytes.\n", static_cast<uint32_t>(sysex.size()));
}
