// common/kavrel_osc wired to a local tree of the same shape as the proxy's namespace.
#include <kavrel_osc.h>

#include "checksum.h"
#include "decoders.h"

namespace bench {
namespace {

// Each leaf in the tables below shares this handler, and the id alone tells them apart.
int32_t on_message(osc_method_args_t* args, uint32_t id) {
    begin_message(id);
    for (int i = 0; i < args->num_args; ++i) {
        const uint8_t* p = args->arg_ptr[i];
        // Each tag must call the same arg_ function that expected() uses for the value, in
        // argument order, or verification fails. 'S' is folded exactly like 's', so the two cannot
        // be told apart in the checksum.
        switch (args->arg_type[i]) {
            case 'i': arg_int(KAVREL_OSC_GetInt(p)); break;
            case 'f': arg_float(KAVREL_OSC_GetFloat(p)); break;
            case 's': case 'S': arg_string(KAVREL_OSC_GetString(p)); break;
            case 'b': arg_blob(KAVREL_OSC_GetBlobData(p), KAVREL_OSC_GetBlobLength(p)); break;
            case 'h': arg_long(KAVREL_OSC_GetLongLong(p)); break;
            case 'd': arg_double(KAVREL_OSC_GetDouble(p)); break;
            case 'c': arg_char(static_cast<unsigned char>(KAVREL_OSC_GetChar(p))); break;
            case 'm': {
                // The fields are narrowed to bytes because arg_midi packs three 8-bit values into
                // one word.
                const midi_event_word_t m = KAVREL_OSC_GetMIDI(p);
                arg_midi(static_cast<uint8_t>(m.status), static_cast<uint8_t>(m.data1),
                         static_cast<uint8_t>(m.data2));
                break;
            }
            // A tag without a case adds nothing to the checksum.
            default: break;
        }
    }
    return 0;
}

// /<channel>/<event>: one events table shared by the 16 channel rows; the identity is the OR of
// the rows' method_arg values.
constexpr osc_tree_node_t kEvents[] = {
    {"note", nullptr, on_message, 0},
    {"polypressure", nullptr, on_message, 1},
    {"cc", nullptr, on_message, 2},
    {"programchange", nullptr, on_message, 3},
    {"aftertouch", nullptr, on_message, 4},
    {"pitchbend", nullptr, on_message, 5},
    {nullptr, nullptr, nullptr, 0},
};

// /mcmpp/<kind>/*
constexpr osc_tree_node_t kAnyLeaf[] = {
    {"*", nullptr, on_message, 0},
    {nullptr, nullptr, nullptr, 0},
};

// The numbers follow the order of kMcmppKinds, which the other decoders index directly, so both
// must change together. For /mcmpp/cc/7/16 the rows give 0x200 | 2 | 0 = 0x202.
constexpr osc_tree_node_t kMcmppKindsTable[] = {
    {"key", kAnyLeaf, nullptr, 0},
    {"polypressure", kAnyLeaf, nullptr, 1},
    {"cc", kAnyLeaf, nullptr, 2},
    {"programchange", kAnyLeaf, nullptr, 3},
    {"aftertouch", kAnyLeaf, nullptr, 4},
    {"pitch", kAnyLeaf, nullptr, 5},
    {nullptr, nullptr, nullptr, 0},
};

// Leaves the low four bits free for the event number. ch(5) is 0x1050 and ch(16) is 0x1100, so
// even the highest channel stays clear of the kChannel bit.
constexpr uint32_t ch(uint32_t c) { return kChannel | c << 4; }

// The table is passed without a length, so the all-null row has to stay last. The rows stand in
// the order in which LibloDecoder registers its methods, so that both search the same sequence.
constexpr osc_tree_node_t kRoot[] = {
    {"midi", nullptr, on_message, kMidi | 0},
    {"midi1", nullptr, on_message, kMidi | 1},
    {"midi2", nullptr, on_message, kMidi | 2},
    {"midi3", nullptr, on_message, kMidi | 3},
    {"midi4", nullptr, on_message, kMidi | 4},
    {"mcmpp", kMcmppKindsTable, nullptr, kMcmpp},
    {"1", kEvents, nullptr, ch(1)},
    {"2", kEvents, nullptr, ch(2)},
    {"3", kEvents, nullptr, ch(3)},
    {"4", kEvents, nullptr, ch(4)},
    {"5", kEvents, nullptr, ch(5)},
    {"6", kEvents, nullptr, ch(6)},
    {"7", kEvents, nullptr, ch(7)},
    {"8", kEvents, nullptr, ch(8)},
    {"9", kEvents, nullptr, ch(9)},
    {"10", kEvents, nullptr, ch(10)},
    {"11", kEvents, nullptr, ch(11)},
    {"12", kEvents, nullptr, ch(12)},
    {"13", kEvents, nullptr, ch(13)},
    {"14", kEvents, nullptr, ch(14)},
    {"15", kEvents, nullptr, ch(15)},
    {"16", kEvents, nullptr, ch(16)},
    {nullptr, nullptr, nullptr, 0},
};

}  // namespace

// The parser's result is returned unchanged; the benchmark loops take anything but 0 as an error.
int dispatch_kavrel(const uint8_t* data, size_t size) {
    return KAVREL_OSC_ParsePacket(data, static_cast<uint32_t>(size), kRoot);
}

}  // namespace bench
