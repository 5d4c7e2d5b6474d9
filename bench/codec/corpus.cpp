/*
 * Turns a fixed list of message descriptions into test datagrams, together with the result each
 * one must produce. The wire bytes come from liblo's writer, while the expected checksum and call
 * count come from feeding the same values directly to the checksum functions, so no decoder has a
 * part in them. build_corpus lists all descriptions first and then encodes them in place. The
 * accumulators are the globals that the decoders' handlers also use, so they are zeroed before and
 * after each calculation. Failures that liblo reports end the process.
 */
#include "corpus.h"

#include <lo/lo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum.h"

namespace bench {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench corpus: %s\n", what);
    std::abort();
}

// The caller owns the returned message and must free it or hand it to a bundle.
lo_message encode_message(const MessageDesc& desc) {
    lo_message m = lo_message_new();
    if (m == nullptr) die("lo_message_new failed");
    for (const Value& v : desc.args) {
        int rc = 0;
        // A variant holds one alternative at a time, so one branch of this chain runs for each
        // value. A new alternative needs a branch here and in expected().
        if (auto* i = std::get_if<int32_t>(&v)) {
            rc = lo_message_add_int32(m, *i);
        } else if (auto* f = std::get_if<float>(&v)) {
            rc = lo_message_add_float(m, *f);
        } else if (auto* s = std::get_if<std::string>(&v)) {
            rc = lo_message_add_string(m, s->c_str());
        } else if (auto* b = std::get_if<Blob>(&v)) {
            lo_blob blob = lo_blob_new(static_cast<int32_t>(b->bytes.size()), b->bytes.data());
            rc = lo_message_add_blob(m, blob);
            lo_blob_free(blob);  // the message keeps its own copy of the data
        } else if (auto* h = std::get_if<int64_t>(&v)) {
            rc = lo_message_add_int64(m, *h);
        } else if (auto* d = std::get_if<double>(&v)) {
            rc = lo_message_add_double(m, *d);
        } else if (auto* c = std::get_if<Char>(&v)) {
            rc = lo_message_add_char(m, static_cast<char>(c->c));
        } else if (auto* mi = std::get_if<Midi>(&v)) {
            // The OSC type is four bytes wide and Midi has three, so the last is sent as zero;
            // arg_midi does not mix it.
            uint8_t bytes[4] = {mi->status, mi->data1, mi->data2, 0};
            rc = lo_message_add_midi(m, bytes);
        }
        if (rc != 0) die("lo_message_add_* failed");
    }
    return m;
}

// Takes over a buffer that liblo allocated with malloc, hence std::free. The size comes from the
// serialiser.
std::vector<uint8_t> take(void* data, size_t size) {
    if (data == nullptr || size == 0) die("serialise failed");
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    return bytes;
}

// What a correct decoder's handlers must fold into the checksum for this datagram.
void expected(Datagram& d) {
    g_checksum = 0;
    g_calls = 0;
    for (const MessageDesc& m : d.messages) {
        // No handler may run for such a message, so neither a call nor its arguments count. The
        // datagram "nomatch_ii" thus expects 0 calls and checksum 0.
        if (m.expected_id < 0) continue;
        begin_message(static_cast<uint32_t>(m.expected_id));
        for (const Value& v : m.args) {
            // Arguments are folded in wire order, because mix gives another result when values
            // change places.
            if (auto* i = std::get_if<int32_t>(&v)) arg_int(*i);
            else if (auto* f = std::get_if<float>(&v)) arg_float(*f);
            else if (auto* s = std::get_if<std::string>(&v)) arg_string(s->c_str());
            else if (auto* b = std::get_if<Blob>(&v)) arg_blob(b->bytes.data(), static_cast<uint32_t>(b->bytes.size()));
            else if (auto* h = std::get_if<int64_t>(&v)) arg_long(*h);
            else if (auto* dd = std::get_if<double>(&v)) arg_double(*dd);
            else if (auto* c = std::get_if<Char>(&v)) arg_char(c->c);
            else if (auto* mi = std::get_if<Midi>(&v)) arg_midi(mi->status, mi->data1, mi->data2);
        }
    }
    d.expected_checksum = g_checksum;
    d.expected_calls = g_calls;
    g_checksum = 0;
    g_calls = 0;
}

void encode(Datagram& d) {
    if (!d.bundle) {
        // Only the first message is encoded when there is no bundle; at() throws if the list is
        // empty.
        const MessageDesc& desc = d.messages.at(0);
        lo_message m = encode_message(desc);
        size_t size = 0;
        // With a null destination liblo allocates the buffer itself, and take frees it.
        void* data = lo_message_serialise(m, desc.address.c_str(), nullptr, &size);
        d.bytes = take(data, size);
        lo_message_free(m);
    } else {
        // liblo's LO_TT_IMMEDIATE is a C compound literal, which C++ compilers need not take.
        constexpr lo_timetag kImmediately{0, 1};
        lo_bundle b = lo_bundle_new(kImmediately);
        if (b == nullptr) die("lo_bundle_new failed");
        for (const MessageDesc& desc : d.messages) {
            if (lo_bundle_add_message(b, desc.address.c_str(), encode_message(desc)) != 0)
                die("lo_bundle_add_message failed");
        }
        size_t size = 0;
        void* data = lo_bundle_serialise(b, nullptr, &size);
        d.bytes = take(data, size);
        // Frees the messages along with the bundle, which is why the loop above does not free
        // them.
        lo_bundle_free_recursive(b);
    }
    expected(d);
}

// The size must be at least 2 to hold both the start and the end byte.
Blob sysex(size_t size) {
    Blob b;
    b.bytes.resize(size);
    b.bytes[0] = 0xF0;
    // Data bytes in a SysEx must stay below 0x80, hence the mask: i = 19 gives 133, stored as 5.
    for (size_t i = 1; i + 1 < size; ++i) b.bytes[i] = static_cast<uint8_t>((i * 7) & 0x7F);
    b.bytes[size - 1] = 0xF7;
    return b;
}

}  // namespace

std::vector<Datagram> build_corpus() {
    std::vector<Datagram> corpus;
    auto single = [&](const char* name, const char* text, MessageDesc m) {
        // The bytes, checksum and call count stay empty here until encode fills them.
        corpus.push_back(Datagram{name, text, false, {std::move(m)}, {}, 0, 0});
    };

    // The identity is 0x1000 | 0x50 | 0 = 0x1050: channel 5, event 0.
    single("note_ii", "/5/note ,ii",
           {"/5/note", kChannel | 5u << 4 | 0u, {int32_t{60}, int32_t{100}}});
    single("midi_m", "/midi ,m", {"/midi", kMidi | 0u, {Midi{0x90, 60, 100}}});
    single("pitchbend_f", "/1/pitchbend ,f",
           {"/1/pitchbend", kChannel | 1u << 4 | 5u, {0.25f}});
    single("mcmpp_cc_i", "/mcmpp/cc/7/16 ,i", {"/mcmpp/cc/7/16", kMcmpp | 2u, {int32_t{64}}});

    {
        Datagram d{"bundle8_m", "#bundle of 8 x /midi1 ,m", true, {}, {}, 0, 0};
        // The notes run from 60 to 67, so a decoder that swaps or drops an element changes the
        // checksum.
        for (uint8_t i = 0; i < 8; ++i)
            d.messages.push_back({"/midi1", kMidi | 1u, {Midi{0x91, static_cast<uint8_t>(60 + i), 90}}});
        corpus.push_back(std::move(d));
    }

    single("sysex512_b", "/midi ,b (512-byte SysEx)", {"/midi", kMidi | 0u, {sysex(512)}});
    // Carries one argument of each alternative of Value.
    single("mixed8", "/midi ,ifsbhdcm",
           {"/midi", kMidi | 0u,
            {int32_t{-7}, 1.5f, std::string{"hello"}, Blob{{1, 2, 3, 4, 5}},
             int64_t{0x0123456789ABCDEFll}, -2.75, Char{'x'}, Midi{0xB3, 7, 127}}});
    // Channel 17 is one past the last, so this measures a lookup that fails.
    single("nomatch_ii", "/17/note ,ii (matches nothing)",
           {"/17/note", -1, {int32_t{60}, int32_t{100}}});

    for (Datagram& d : corpus) encode(d);
    return corpus;
}

int find_datagram(const std::vector<Datagram>& corpus, const std::string& name) {
    for (size_t i = 0; i < corpus.size(); ++i)
        if (corpus[i].name == name) return static_cast<int>(i);
    return -1;
}

}  // namespace bench
