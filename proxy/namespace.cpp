/*
 * Maps OSC addresses to handlers through constant tables and implements the handler for raw MIDI
 * arguments. Channel rows lead to the event table and mcmpp rows to a wildcard, both ending in
 * handlers from channel_events. The raw handler sends a MIDI word straight to the scheduler, while
 * blobs collect in one shared SysEx buffer that keeps its contents between calls until an end byte
 * arrives.
 */
#include "namespace.h"

#include "portmidi_api.h"

#include <cstdio>

#include "channel_events.h"
#include "proxy_state.h"
#include "scheduler.h"
#include "trace.h"

// The number is a status byte with its channel bits clear; the channel row above supplies them, so
// /3/note arrives at the handler as 0x92. Pitch bend has its own handler because one argument
// fills both data bytes.
constexpr osc_tree_node_t parse_event[kParseEventRows] = {
    {"note", nullptr, OSC_SERVER_Method_Event, 0x90},
    {"polypressure", nullptr, OSC_SERVER_Method_Event, 0xA0},
    {"cc", nullptr, OSC_SERVER_Method_Event, 0xB0},
    {"programchange", nullptr, OSC_SERVER_Method_Event, 0xC0},
    {"aftertouch", nullptr, OSC_SERVER_Method_Event, 0xD0},
    {"pitchbend", nullptr, OSC_SERVER_Method_EventPB, 0xE0},
    {nullptr, nullptr, nullptr, 0},
};

// The wildcard stands for the rest of the address, which the handler reads again from the original
// path.
constexpr osc_tree_node_t parse_mcmpp_value[kParseMcmppValueRows] = {
    {"*", nullptr, OSC_SERVER_Method_MCMPP, 0},
    {nullptr, nullptr, nullptr, 0},
};

// The handler gets this number as the kind and expects a note or controller number in the address
// only up to 0xBF: /mcmpp/key/60/1, but /mcmpp/pitch/1.
constexpr osc_tree_node_t parse_mcmpp[kParseMcmppRows] = {
    {"key", parse_mcmpp_value, nullptr, 0x90},
    {"polypressure", parse_mcmpp_value, nullptr, 0xA0},
    {"cc", parse_mcmpp_value, nullptr, 0xB0},
    {"programchange", parse_mcmpp_value, nullptr, 0xC0},
    {"aftertouch", parse_mcmpp_value, nullptr, 0xD0},
    {"pitch", parse_mcmpp_value, nullptr, 0xE0},
    {nullptr, nullptr, nullptr, 0},
};

// The digit after "midi" does not select a port: all five names play on the one output.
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

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;

void play_midi_word(osc_timetag_t when, midi_event_word_t word) {
    play_short_message_at(when, kavrel_midi_message(word), 3);
}

// Stores the blob's bytes up to and including an end byte; true when the SysEx is complete.
// Bytes after the end byte belong to nothing and are dropped, as are bytes that find the buffer
// full.
bool gather_sysex(const uint8_t* data, uint32_t size) {
    // Only a blob's first byte can start a SysEx over, discarding an unfinished one. Otherwise
    // bytes are appended: F0 7E, then 7F F7, completes four bytes on the second call. `size` must
    // not be 0, since data[0] is read unconditionally.
    if (data[0] == kSysexStart) sysex_buffer_out_len = 0;
    for (uint32_t i = 0; i < size; ++i) {
        if (sysex_buffer_out_len >= kSysexBufferSize) continue;
        const uint8_t byte = data[i];
        sysex_buffer_out[sysex_buffer_out_len++] = byte;
        if (byte == kSysexEnd) return true;
    }
    return false;
}

// A SysEx is played at the time of the blob that completes it.
void play_sysex_blob(osc_timetag_t when, const uint8_t* blob) {
    const uint32_t size = KAVREL_OSC_GetBlobLength(blob);
    if (size == 0 || !gather_sysex(KAVREL_OSC_GetBlobData(blob), size)) return;
    play_sysex_at(when, {sysex_buffer_out, sysex_buffer_out_len});
    // Cleared only after the call, which takes its span's length from this variable.
    sysex_buffer_out_len = 0;
}

}  // namespace

int32_t OSC_SERVER_Method_MIDI(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    // Must precede the switch, which reads the first argument's type. Later arguments are ignored,
    // and an unsupported type still returns 0.
    if (args->num_args == 0) return -1;
    switch (args->arg_type[0]) {
        case 'm':
            play_midi_word(args->timetag, KAVREL_OSC_GetMIDI(args->arg_ptr[0]));
            break;
        case 'b':
            play_sysex_blob(args->timetag, args->arg_ptr[0]);
            break;
        default:
            break;
    }
    return 0;
}
