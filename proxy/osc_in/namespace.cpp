#include "namespace.h"

#include <cstdio>
#include <span>
#include <string_view>

#include "channel_events.h"
#include "device_life.h"
#include "midi_validation.h"
#include "scheduler.h"
#include "totals.h"
#include "trace.h"

output_sysex_t output_sysex[kMaxSlots];

constexpr osc_tree_node_t parse_event[kParseEventRows] = {
    {"note", nullptr, OSC_SERVER_Method_Event, 0x90},
    {"polypressure", nullptr, OSC_SERVER_Method_Event, 0xA0},
    {"cc", nullptr, OSC_SERVER_Method_Event, 0xB0},
    {"programchange", nullptr, OSC_SERVER_Method_Event, 0xC0},
    {"aftertouch", nullptr, OSC_SERVER_Method_Event, 0xD0},
    {"pitchbend", nullptr, OSC_SERVER_Method_EventPB, 0xE0},
    {nullptr, nullptr, nullptr, 0},
};

constexpr osc_tree_node_t parse_mcmpp_value[kParseMcmppValueRows] = {
    {"*", nullptr, OSC_SERVER_Method_MCMPP, 0},
    {nullptr, nullptr, nullptr, 0},
};

constexpr osc_tree_node_t parse_mcmpp[kParseMcmppRows] = {
    {"key", parse_mcmpp_value, nullptr, 0x90},
    {"polypressure", parse_mcmpp_value, nullptr, 0xA0},
    {"cc", parse_mcmpp_value, nullptr, 0xB0},
    {"programchange", parse_mcmpp_value, nullptr, 0xC0},
    {"aftertouch", parse_mcmpp_value, nullptr, 0xD0},
    {"pitch", parse_mcmpp_value, nullptr, 0xE0},
    {nullptr, nullptr, nullptr, 0},
};

// The digit after "midi" selects the output (read from the matched name, so the rows stay alike):
// /midi and /midi1 play on output 1, /midi2 .. /midi4 on outputs 2 to 4 when they were given.
constexpr osc_tree_node_t parse_root[kParseRootRows] = {
    {"midi", nullptr, OSC_SERVER_Method_MIDI, 0},
    {"midi1", nullptr, OSC_SERVER_Method_MIDI, 0},
    {"midi2", nullptr, OSC_SERVER_Method_MIDI, 0},
    {"midi3", nullptr, OSC_SERVER_Method_MIDI, 0},
    {"midi4", nullptr, OSC_SERVER_Method_MIDI, 0},
    {"mcmpp", parse_mcmpp, nullptr, 0},
    {"1", parse_event, nullptr, 0},
    {"2", parse_event, nullptr, 1},
    {"3", parse_event, nullptr, 2},
    {"4", parse_event, nullptr, 3},
    {"5", parse_event, nullptr, 4},
    {"6", parse_event, nullptr, 5},
    {"7", parse_event, nullptr, 6},
    {"8", parse_event, nullptr, 7},
    {"9", parse_event, nullptr, 8},
    {"10", parse_event, nullptr, 9},
    {"11", parse_event, nullptr, 10},
    {"12", parse_event, nullptr, 11},
    {"13", parse_event, nullptr, 12},
    {"14", parse_event, nullptr, 13},
    {"15", parse_event, nullptr, 14},
    {"16", parse_event, nullptr, 15},
    {nullptr, nullptr, nullptr, 0},
};

namespace {

// The output (0-based) the matched name asks for: /midi and /midi1 output 1, /midi2 .. /midi4 the
// rest.
uint32_t addressed_output(const osc_method_args_t* args) {
    if (args->num_path_parts == 0) return 0;
    const std::string_view name = args->path_part[args->num_path_parts - 1];
    if (name.size() != 5 || name[4] < '1' || name[4] > '4') return 0;
    return static_cast<uint32_t>(name[4] - '1');
}

const char* output_tag(uint32_t output) { return slot_tag(midi_direction::output, output); }

void play_midi_word(osc_timetag_t when, midi_event_word_t word, uint32_t slot) {
    const auto status = static_cast<uint8_t>(word.status);
    const auto data1 = static_cast<uint8_t>(word.data1);
    const auto data2 = static_cast<uint8_t>(word.data2);
    if (!is_short_message(status, data1, data2)) {
        trace_line("[MIDI_OUT%s] %02X %02X %02X is no MIDI message, not played.\n", output_tag(output_slot_for(slot)),
                   unsigned{status}, unsigned{data1}, unsigned{data2});
        count(totals.messages_dropped);
        return;
    }
    play_short_message_at(when, kavrel_midi_message(word), 3, slot);
}

// The bytes of a blob that belong to the SysEx: up to and including its end byte, or all of them.
std::size_t sysex_part(std::span<const uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == kSysexEndByte) return i + 1;
    }
    return data.size();
}

void start_over(output_sysex_t& sysex) {
    sysex.length = 0;
    sysex.dropping = false;
}

// A refused SysEx is dropped whole: what was gathered of it now, its later blobs up to the one
// holding its end byte as they come.
void drop_sysex_from(output_sysex_t& sysex, std::span<const uint8_t> data, std::size_t from) {
    sysex.length = 0;
    sysex.dropping = !holds_sysex_end(data, from);
    count(totals.sysex_dropped);
}

// A SysEx longer than the store is not written cut short, which would end it without its F7 or
// with some other data's: it is dropped whole, up to its end byte. True when it was.
bool refuse_oversized_sysex(output_sysex_t& sysex, std::span<const uint8_t> data, uint32_t output) {
    const std::size_t part = sysex_part(data);
    if (part <= kSysexBufferSize - sysex.length) return false;
    trace_line("[MIDI_OUT%s] SysEx stream grew to %zu bytes, more than the %u it can hold, not played.\n",
               output_tag(output), sysex.length + part, kSysexBufferSize);
    drop_sysex_from(sysex, data, 0);
    return true;
}

// Each output assembles its own SysEx, so blobs for two outputs may interleave. A SysEx is played
// at the time of the blob that completes it.
void play_sysex_blob(osc_timetag_t when, const uint8_t* blob, uint32_t slot) {
    const uint32_t output = output_slot_for(slot);
    output_sysex_t& sysex = output_sysex[output];
    const uint32_t size = KAVREL_OSC_GetBlobLength(blob);
    if (size == 0) return;
    const std::span<const uint8_t> data{KAVREL_OSC_GetBlobData(blob), size};
    if (data[0] == kSysexStartByte) start_over(sysex);
    if (sysex.dropping) {
        sysex.dropping = !holds_sysex_end(data);
        return;
    }
    if (data[0] != kSysexStartByte && sysex.length == 0) {
        trace_line("[MIDI_OUT%s] Blob with %u bytes neither starts nor continues a SysEx, not played.\n",
                   output_tag(output), size);
        drop_sysex_from(sysex, data, 0);
        return;
    }
    if (const std::size_t fault = sysex_fault(data); fault < size) {
        trace_line("[MIDI_OUT%s] SysEx stream holds status byte %02X after %u bytes, not played.\n", output_tag(output),
                   unsigned{data[fault]}, sysex.length + static_cast<uint32_t>(fault));
        drop_sysex_from(sysex, data, fault);
        return;
    }
    if (refuse_oversized_sysex(sysex, data, output)) return;
    // Bytes after the end byte belong to nothing and are dropped.
    if (!gather_sysex(sysex, data)) return;
    play_sysex_at(when, {sysex.bytes, sysex.length}, output);
    sysex.length = 0;
}

}  // namespace

void forget_output_sysex() {
    for (output_sysex_t& sysex : output_sysex) start_over(sysex);
}

int32_t OSC_SERVER_Method_MIDI(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    if (args->num_args == 0) return -1;
    switch (args->arg_type[0]) {
        case 'm':
            play_midi_word(args->timetag, KAVREL_OSC_GetMIDI(args->arg_ptr[0]), addressed_output(args));
            break;
        case 'b':
            play_sysex_blob(args->timetag, args->arg_ptr[0], addressed_output(args));
            break;
        default:
            break;
    }
    return 0;
}
