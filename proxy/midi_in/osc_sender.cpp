/*
 * Turns the short messages and SysEx read from one input into OSC bundles and sends them to the
 * peer or peers. Short messages take one of two paths: with no map loaded they are packed into a
 * single /midiN bundle, otherwise each goes through the map's rules, whose OSC messages share
 * growing bundles with the /midiN messages no rule took. SysEx does not pass through the rules and
 * is cut into blobs, one per bundle. Both paths write straight into a packet on the stack, leave a
 * gap for each element's size and fill it in afterwards, and end in the same send function, which
 * reports failures.
 */
#include "osc_sender.h"
#include "osc_sender_testing.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "device_life.h"
#include "map_current.h"
#include "midi_bytes.h"
#include "osc_socket.h"
#include "peers.h"
#include "totals.h"
#include "trace.h"

namespace {

// Nothing checks this bound while writing, so it must cover the worst case. Eight short messages
// to "/midi256" take 16 + 8 * 24 = 208 bytes with OSC's padding, and a full SysEx chunk takes 16 +
// 24 + 512 = 552.
constexpr uint32_t kPacketSize = 1024;

// Room for the OSC address "/midi<n>" of every 8-bit slot, "/midi256" included.
using address_text = char[12];

// The OSC address an input's messages are sent to: once per bundle sent, traced or not: put, not
// printed.
void format_input_address(address_text& text, uint8_t slot) {
    static constexpr std::string_view kStem = "/midi";
    std::memcpy(text, kStem.data(), kStem.size());
    // to_chars writes no terminator, so the last byte is kept back for it. The addition is done in
    // int: slot 255 gives 256 and does not wrap to 0.
    char* const end = std::to_chars(text + kStem.size(), std::end(text) - 1, slot + 1).ptr;
    *end = '\0';
}

// Returns where the first element's size word goes.
uint8_t* put_bundle_header(uint8_t* p, osc_timetag_t timetag) {
    p = KAVREL_OSC_PutString(p, "#bundle");
    return KAVREL_OSC_PutTimetag(p, timetag);
}

// The element's size word, written once the element behind it is complete.
void put_element_size(uint8_t* size_word, const uint8_t* element_end) {
    // The size leaves out its own four bytes: a ",m" message to "/midi1" is 8 + 4 + 4 = 16.
    KAVREL_OSC_PutWord(size_word, static_cast<uint32_t>(element_end - (size_word + 4)));
}

// With several peers each gets the datagram on its own, and one that fails is left out of the
// datagrams that follow in `left_out` (a SysEx's further chunks).
int32_t send_datagram(const uint8_t* packet, const uint8_t* end, peer_set_t* left_out) {
    const auto length = static_cast<uint32_t>(end - packet);
    if (several_peers()) return send_to_every_peer(packet, length, left_out);
    const ssize_t sent = send_to_peer(packet, length);
    if (sent == static_cast<ssize_t>(length)) return 0;
    // Saved at once, because the counting and reporting below may change errno.
    const int reason = errno;
    count(totals.sends_failed);
    report_line("ERROR while sending OSC packet (unexpected len: %zd, expected %u)\n", sent, length);
    // The call failed (rather than sent less): the system's reason, on a line of its own.
    if (sent < 0) {
        char text[128];
        // The GNU strerror_r returns the text, which need not be in the buffer passed, so the
        // returned pointer is what gets printed.
        report_line("Reason: %s\n", strerror_r(reason, text, sizeof text));
    }
    return -1;
}

const char* input_tag(uint8_t slot) { return slot_tag(midi_direction::input, slot); }

// --- through the map ---------------------------------------------------------------------------

// Mapped messages are longer than /midiN's: a bundle that could not hold one more goes out and
// the next message starts another.
constexpr uint32_t kMappedPacketSize = 8192;
// Upper bound of one element, asked for before it is written. An argument's value takes 4 bytes,
// so the rest of the 8 per argument and the 12 cover the type tags, terminators and padding.
constexpr uint32_t kLargestMappedElement = 4 + kMaxMapAddress + 12 + 8 * kMaxMapArguments;

// The bundle being filled while a batch goes through the map. `p` is the next free byte,
// `elements` counts what was added since the last header, and `status` stays -1 once a send has
// failed, although later bundles are still tried.
struct mapped_bundle_t {
    const map_set_t& map;
    osc_timetag_t timetag;
    uint8_t packet[kMappedPacketSize];
    uint8_t* p;
    uint32_t elements;
    int32_t status;
};

void start_bundle(mapped_bundle_t& bundle) {
    bundle.p = put_bundle_header(bundle.packet, bundle.timetag);
    bundle.elements = 0;
}

// A bundle with only its header is not sent. `left_out` starts empty each time, so a peer that
// failed on one bundle is tried again on the next.
void send_bundle(mapped_bundle_t& bundle) {
    peer_set_t left_out = 0;
    if (bundle.elements != 0 && send_datagram(bundle.packet, bundle.p, &left_out) < 0) bundle.status = -1;
    start_bundle(bundle);
}

void make_room(mapped_bundle_t& bundle, uint32_t size) {
    if (static_cast<std::size_t>(std::end(bundle.packet) - bundle.p) < size) send_bundle(bundle);
}

void trace_mapped(const mapped_bundle_t& bundle, const map_osc_message_t& message) {
    if (!trace_enabled) return;
    char text[160];
    int used = std::snprintf(text, sizeof text, " ,%.*s", static_cast<int>(message.num_arguments), message.types);
    // snprintf returns the length the text would have needed, so `used` can pass the buffer's end.
    // The loop must stop then, or the remaining size would wrap round to a huge value.
    for (uint8_t i = 0; i < message.num_arguments && used > 0 && static_cast<std::size_t>(used) < sizeof text; ++i) {
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                              message.types[i] == 'i' ? " %.0f" : " %g", message.values[i]);
    }
    trace_line("[MAP %s:%u] %s%s\n", bundle.map.file.c_str(), bundle.map.rules[message.rule].line, message.address,
               message.num_arguments != 0 ? text : "");
}

// Converting a double beyond int's range is undefined, so large values are clamped first:
// 3000000000 becomes 2147483647.
int32_t osc_int(double value) {
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The callback map_midi_message is given; `context` is the mapped_bundle_t of the batch.
void put_mapped(void* context, const map_osc_message_t& message) {
    auto& bundle = *static_cast<mapped_bundle_t*>(context);
    trace_mapped(bundle, message);
    make_room(bundle, kLargestMappedElement);
    // The remaining bytes are zero, which terminates the tags after the copy.
    char types[kMaxMapArguments + 2] = {','};
    std::memcpy(types + 1, message.types, message.num_arguments);
    // Taken only after make_room, which may send the bundle and move `p` back to just behind a new
    // header.
    uint8_t* const size_word = bundle.p;
    uint8_t* p = KAVREL_OSC_PutString(size_word + 4, message.address);
    p = KAVREL_OSC_PutString(p, types);
    for (uint8_t i = 0; i < message.num_arguments; ++i) {
        p = message.types[i] == 'i' ? KAVREL_OSC_PutInt(p, osc_int(message.values[i]))
                                    : KAVREL_OSC_PutFloat(p, static_cast<float>(message.values[i]));
    }
    put_element_size(size_word, p);
    bundle.p = p;
    ++bundle.elements;
}

void put_midi_word(mapped_bundle_t& bundle, const address_text& address, midi_event_word_t word) {
    make_room(bundle, kLargestMappedElement);
    uint8_t* const size_word = bundle.p;
    uint8_t* p = KAVREL_OSC_PutString(size_word + 4, address);
    p = KAVREL_OSC_PutString(p, ",m");
    p = KAVREL_OSC_PutMIDI(p, word);
    put_element_size(size_word, p);
    bundle.p = p;
    ++bundle.elements;
}

// --map-only: a kind of MIDI message no rule takes is said once (8x..Ex, then SysEx).
std::atomic<uint32_t> unmapped_kinds_told{0};

void drop_unmapped(uint8_t slot, uint32_t kind_bit, uint8_t status) {
    count(totals.unmapped_dropped);
    // fetch_or returns the bits as they were before, so just the first caller for a kind goes on
    // to the trace, even if two threads arrive together.
    if ((unmapped_kinds_told.fetch_or(kind_bit, std::memory_order_relaxed) & kind_bit) != 0) return;
    if (status == kSysexStartByte) {
        trace_line("[MIDI_IN%s] No rule for SysEx - dropped (--map-only; said once per kind)\n", input_tag(slot));
    } else {
        trace_line("[MIDI_IN%s] No rule for %Xn messages - dropped (--map-only; said once per kind)\n",
                   input_tag(slot), unsigned{status} >> 4);
    }
}

// Each message in the order read: what a rule takes as the rule's OSC messages, the rest as
// /midiN (or, with --map-only, dropped), all in the bundles the input sends.
int32_t send_mapped_events(const map_set_t& map, uint8_t slot, const midi_event_word_t* words, uint32_t count,
                           osc_timetag_t timetag) {
    address_text address;
    format_input_address(address, slot);
    // `p` is null until start_bundle writes the header.
    mapped_bundle_t bundle{map, timetag, {}, nullptr, 0, 0};
    start_bundle(bundle);
    // Counts MIDI messages, not OSC messages: one that a rule turns into several still adds one.
    uint64_t forwarded = 0;
    for (const midi_event_word_t word : std::span(words, count)) {
        const uint8_t bytes[3] = {static_cast<uint8_t>(word.status), static_cast<uint8_t>(word.data1),
                                  static_cast<uint8_t>(word.data2)};
        trace_midi_line("[MIDI_IN", input_tag(slot), bytes);
        if (map_midi_message(map, bytes[0], bytes[1], bytes[2], put_mapped, &bundle)) {
            ::count(totals.mapped_midi);
            ++forwarded;
        } else if (map_only) {
            // Status 8x gives bit 0, 9x bit 1 and so on up to Ex with bit 6; Fx gives bit 7.
            drop_unmapped(slot, 1U << ((bytes[0] >> 4) & 7U), bytes[0]);
        } else {
            put_midi_word(bundle, address, word);
            ++forwarded;
        }
    }
    // Sends what is left over; if every message was dropped, nothing goes out.
    send_bundle(bundle);
    ::count(totals.messages_forwarded, forwarded);
    return bundle.status;
}

}  // namespace

void forget_unmapped_kinds() { unmapped_kinds_told.store(0, std::memory_order_relaxed); }

int32_t OSC_SERVER_SendMIDIEvents(uint8_t slot, const midi_event_word_t* words, uint32_t count,
                                  osc_timetag_t timetag) {
    // The map is fetched once, so the whole batch goes through the same one.
    if (const map_set_t* map = current_map(); map != nullptr) return send_mapped_events(*map, slot, words, count, timetag);
    address_text address;
    format_input_address(address, slot);
    uint8_t packet[kPacketSize];
    uint8_t* p = put_bundle_header(packet, timetag);
    for (const midi_event_word_t word : std::span(words, count)) {
        const uint8_t bytes[3] = {static_cast<uint8_t>(word.status), static_cast<uint8_t>(word.data1),
                                  static_cast<uint8_t>(word.data2)};
        trace_midi_line("[MIDI_IN", input_tag(slot), bytes);
        uint8_t* const size_word = p;
        p = KAVREL_OSC_PutString(size_word + 4, address);
        p = KAVREL_OSC_PutString(p, ",m");
        p = KAVREL_OSC_PutMIDI(p, word);
        put_element_size(size_word, p);
    }
    peer_set_t left_out = 0;
    // A failed bundle returns before its messages are counted as forwarded.
    if (send_datagram(packet, p, &left_out) < 0) return -1;
    ::count(totals.messages_forwarded, count);
    return 0;
}

int32_t OSC_SERVER_SendSysEx(uint8_t slot, const uint8_t* data, uint32_t length, osc_timetag_t timetag) {
    trace_line("[MIDI_IN%s] SysEx stream with %u bytes.\n", input_tag(slot), length);
    if (map_only && current_map() != nullptr) {
        // Bit 8 lies above the bits short messages use, so SysEx is told separately. The drop is
        // intended, hence the result 0.
        drop_unmapped(slot, 1U << 8, kSysexStartByte);
        return 0;
    }
    address_text address;
    format_input_address(address, slot);
    // Kept across the chunks, so a peer that missed one gets no later piece of this SysEx.
    peer_set_t left_out = 0;
    for (uint32_t offset = 0; offset < length; offset += kSysexChunkSize) {
        // A SysEx of 1200 bytes goes out as 512, 512 and 176, each chunk with the same timetag.
        const uint32_t chunk = length - offset < kSysexChunkSize ? length - offset : kSysexChunkSize;
        uint8_t packet[kPacketSize];
        uint8_t* const size_word = put_bundle_header(packet, timetag);
        uint8_t* p = KAVREL_OSC_PutString(size_word + 4, address);
        p = KAVREL_OSC_PutString(p, ",b");
        p = KAVREL_OSC_PutBlob(p, data + offset, chunk);
        put_element_size(size_word, p);
        if (send_datagram(packet, p, &left_out) < 0) return -1;
    }
    count(totals.sysex_forwarded);
    return 0;
}
