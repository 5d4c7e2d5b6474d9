/*
 * Hands finished MIDI messages to the PortMidi stream of the first output. Each play function
 * looks the stream up again on every call, writes to it, and lets output_written judge the result
 * before anything is traced or added to the played totals.
 */
#include "midi_output.h"

#include "portmidi_api.h"

#include "midi_devices.h"
#include "totals.h"
#include "trace.h"

namespace {

constexpr uint32_t kFirstPort = 0;

// Index 0 is the status byte: for 0x403C90, index 1 shifts by 8 and gives 3C.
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
    PortMidiStream* const output = output_stream(kFirstPort);
    if (output == nullptr) {
        count(totals.messages_dropped);
        return;
    }
    // The whole word is written whatever `length` says; that only shapes the trace.
    PmEvent event{static_cast<PmMessage>(message), 0};
    if (output_written(kFirstPort, Pm_Write(output, &event, 1))) {
        trace_short_message(message, length);
        count(totals.messages_played);
    }
}

// The span's size reaches only the trace. Pm_WriteSysEx takes no length, so a span without F7
// would be read past its end.
void play_sysex(std::span<const uint8_t> sysex) {
    PortMidiStream* const output = output_stream(kFirstPort);
    if (output == nullptr) {
        count(totals.messages_dropped);
        return;
    }
    // PortMidi reads the SysEx up to its end byte; it does not write through the pointer.
    if (output_written(kFirstPort, Pm_WriteSysEx(output, 0, const_cast<uint8_t*>(sysex.data())))) {
        trace_line("[MIDI_OUT] SysEx stream with %u bytes.\n", static_cast<uint32_t>(sysex.size()));
        count(totals.sysex_played);
    }
}
