#include "osc_sender.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "device_life.h"
#include "osc_socket.h"
#include "totals.h"
#include "trace.h"

namespace {

constexpr uint32_t kPacketSize = 1024;

// Room for the OSC address "/midi<n>" of every 8-bit slot, "/midi256" included.
using address_text = char[12];

// The OSC address an input's messages are sent to: once per bundle sent, traced or not: put, not
// printed.
void format_input_address(address_text& text, uint8_t slot) {
    static constexpr std::string_view kStem = "/midi";
    std::memcpy(text, kStem.data(), kStem.size());
    char* const end = std::to_chars(text + kStem.size(), std::end(text) - 1, slot + 1).ptr;
    *end = '\0';
}

uint8_t* put_bundle_header(uint8_t* p, osc_timetag_t timetag) {
    p = KAVREL_OSC_PutString(p, "#bundle");
    return KAVREL_OSC_PutTimetag(p, timetag);
}

// The element's size word, written once the element behind it is complete.
void put_element_size(uint8_t* size_word, const uint8_t* element_end) {
    KAVREL_OSC_PutWord(size_word, static_cast<uint32_t>(element_end - (size_word + 4)));
}

int32_t send_datagram(const uint8_t* packet, const uint8_t* end) {
    const auto length = static_cast<uint32_t>(end - packet);
    const ssize_t sent = send_to_peer(packet, length);
    if (sent == static_cast<ssize_t>(length)) return 0;
    const int reason = errno;
    count(totals.sends_failed);
    report_line("ERROR while sending OSC packet (unexpected len: %zd, expected %u)\n", sent, length);
    // The call failed (rather than sent less): the system's reason, on a line of its own.
    if (sent < 0) {
        char text[128];
        report_line("Reason: %s\n", strerror_r(reason, text, sizeof text));
    }
    return -1;
}

const char* input_tag(uint8_t slot) { return slot_tag(midi_direction::input, slot); }

}  // namespace

int32_t OSC_SERVER_SendMIDIEvents(uint8_t slot, const midi_event_word_t* words, uint32_t count,
                                  osc_timetag_t timetag) {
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
    if (send_datagram(packet, p) < 0) return -1;
    ::count(totals.messages_forwarded, count);
    return 0;
}

int32_t OSC_SERVER_SendSysEx(uint8_t slot, const uint8_t* data, uint32_t length, osc_timetag_t timetag) {
    trace_line("[MIDI_IN%s] SysEx stream with %u bytes.\n", input_tag(slot), length);
    address_text address;
    format_input_address(address, slot);
    for (uint32_t offset = 0; offset < length; offset += kSysexChunkSize) {
        const uint32_t chunk = length - offset < kSysexChunkSize ? length - offset : kSysexChunkSize;
        uint8_t packet[kPacketSize];
        uint8_t* const size_word = put_bundle_header(packet, timetag);
        uint8_t* p = KAVREL_OSC_PutString(size_word + 4, address);
        p = KAVREL_OSC_PutString(p, ",b");
        p = KAVREL_OSC_PutBlob(p, data + offset, chunk);
        put_element_size(size_word, p);
        if (send_datagram(packet, p) < 0) return -1;
    }
    count(totals.sysex_forwarded);
    return 0;
}
