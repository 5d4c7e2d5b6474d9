#include "midi_input.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>

#include "proxy_state.h"
#include "totals.h"
#include "trace.h"

namespace {

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
constexpr uint32_t kPacketSize = 1024;
constexpr osc_timetag_t kImmediately{0, 0};

// Room for the address "/midi<n>" of every 8-bit port, "/midi256" included.
using address_text = char[12];

void format_address(address_text& text, uint8_t port) {
    std::snprintf(text, sizeof text, "/midi%d", port + 1);
}

uint8_t* put_bundle_header(uint8_t* p) {
    p = KAVREL_OSC_PutString(p, "#bundle");
    return KAVREL_OSC_PutTimetag(p, kImmediately);
}

// The element's size word, written once the element behind it is complete.
void put_element_size(uint8_t* size_word, const uint8_t* element_end) {
    KAVREL_OSC_PutWord(size_word, static_cast<uint32_t>(element_end - (size_word + 4)));
}

int32_t send_datagram(const uint8_t* packet, const uint8_t* end) {
    const auto length = static_cast<uint32_t>(end - packet);
    const ssize_t sent = sendto(osc_server_socket, packet, length, 0,
                                reinterpret_cast<const sockaddr*>(&remote_address_info),
                                sizeof remote_address_info);
    if (sent == static_cast<ssize_t>(length)) return 0;
    count(totals.sends_failed);
    report_line("ERROR while sending OSC packet (unexpected len: %u, expected %u)\n",
                static_cast<uint32_t>(sent), length);
    return -1;
}

uint8_t event_byte(PmMessage message, int index) {
    return static_cast<uint8_t>(static_cast<uint32_t>(message) >> (8 * index));
}

// Appends the SysEx bytes of one 4-byte event; true when it held the end byte. The buffer keeps
// room for one whole event, so an event that finds less room is dropped.
bool gather_sysex(PmMessage message) {
    if (event_byte(message, 0) == kSysexStart) {
        sysex_buffer_in_len = 0;
        sysex_in_lost_events = false;
    }
    if (sysex_buffer_in_len >= kSysexBufferSize - 4) return false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = event_byte(message, i);
        sysex_buffer_in[sysex_buffer_in_len++] = byte;
        if (byte == kSysexEnd) return true;
    }
    return false;
}

struct batch_t {
    midi_event_word_t words[kMaxBatchEvents];
    uint32_t count;
};

// The short messages read so far go out first, so the peer gets everything in the input's order.
void send_batch(batch_t& batch) {
    if (batch.count != 0) OSC_SERVER_SendMIDIEvents(0, batch.words, batch.count);
    batch.count = 0;
}

void take_sysex_event(PmMessage message, batch_t& batch) {
    sysex_in_progress = true;
    if (!gather_sysex(message)) return;
    send_batch(batch);
    if (sysex_in_lost_events) {
        trace_line("[MIDI_IN] SysEx stream with %u bytes lost some of its data, dropped.\n", sysex_buffer_in_len);
        count(totals.sysex_dropped);
    } else {
        OSC_SERVER_SendSysEx(0, sysex_buffer_in, sysex_buffer_in_len);
    }
    forget_input_sysex();
}

// A status byte other than the end byte and the real-time bytes is never SysEx data: the SysEx it
// interrupts was cut short (its end lost to an overflow of the input buffer, say) and would
// otherwise swallow every message after it. (A new start byte simply starts over.)
constexpr bool interrupts_sysex(uint8_t status) {
    return status >= 0x80 && status != kSysexStart && status != kSysexEnd && status < 0xF8;
}

void drop_unfinished_sysex() {
    trace_line("[MIDI_IN] SysEx stream cut short after %u bytes, dropped.\n", sysex_buffer_in_len);
    count(totals.sysex_dropped);
    forget_input_sysex();
}

// A data byte, or an end byte, where a message must start is a piece of a SysEx whose start was
// lost (to an overflow of the input, say): it is no message of its own.
constexpr bool stray_sysex_data(uint8_t status) { return status < 0x80 || status == kSysexEnd; }

enum class pass_end { drained, full, failing };

// Reads events until the input is drained, the batch is full or reading keeps failing. SysEx
// events are gathered (and sent) on the way; short messages go into the batch.
pass_end read_pass(PortMidiStream* input, batch_t& batch, uint32_t& errors_in_a_row, uint32_t& results) {
    while (batch.count < kMaxBatchEvents) {
        PmEvent event{};
        const int result = Pm_Read(input, &event, 1);
        if (result == 0) return pass_end::drained;
        ++results;
        if (result < 0) {
            std::printf("%s", Pm_GetErrorText(static_cast<PmError>(result)));
            // Events were lost: a SysEx being collected now has a hole in it.
            if (result == pmBufferOverflow && sysex_in_progress) sysex_in_lost_events = true;
            if (++errors_in_a_row >= kMaxConsecutiveReadErrors) return pass_end::failing;
            continue;
        }
        errors_in_a_row = 0;
        const uint8_t status = event_byte(event.message, 0);
        if (sysex_in_progress && interrupts_sysex(status)) drop_unfinished_sysex();
        if (sysex_in_progress || status == kSysexStart) {
            take_sysex_event(event.message, batch);
        } else if (!stray_sysex_data(status)) {
            batch.words[batch.count++] =
                kavrel_midi_word(status, event_byte(event.message, 1), event_byte(event.message, 2));
        }
    }
    return pass_end::full;
}

}  // namespace

void forget_input_sysex() {
    sysex_buffer_in_len = 0;
    sysex_in_progress = false;
    sysex_in_lost_events = false;
}

void receive_poll(PtTimestamp, void*) {
    // The timer sleeps between polls; by default the kernel may wake it up to 50 us late, which
    // an event read then waits on top of the poll period. Once, on the timer's own thread.
    thread_local const bool precise_wakeups = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)precise_wakeups;
    // The main thread is closing and opening the streams: this poll is skipped, not waited for.
    const std::unique_lock streams(midi_streams_mutex, std::try_to_lock);
    if (streams.owns_lock()) read_inputs();
}

void read_inputs() {
    PortMidiStream* const input = midi_in.load(std::memory_order_acquire);
    // The timer starts before the input is opened.
    if (input == nullptr) return;
    uint32_t errors_in_a_row = 0;
    uint32_t results = 0;  // events and errors read: what the trace may have to show
    for (;;) {
        batch_t batch{};
        const pass_end end = read_pass(input, batch, errors_in_a_row, results);
        send_batch(batch);
        if (end != pass_end::full) break;
    }
    if (results != 0) trace_flush();
}

int32_t OSC_SERVER_SendMIDIEvents(uint8_t port, const midi_event_word_t* words, uint32_t count) {
    address_text address;
    format_address(address, port);
    uint8_t packet[kPacketSize];
    uint8_t* p = put_bundle_header(packet);
    for (const midi_event_word_t word : std::span(words, count)) {
        trace_line("[MIDI_IN] %02X %02X %02X\n", unsigned{word.status}, unsigned{word.data1},
                    unsigned{word.data2});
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

int32_t OSC_SERVER_SendSysEx(uint8_t port, const uint8_t* data, uint32_t length) {
    trace_line("[MIDI_IN] SysEx stream with %u bytes.\n", length);
    address_text address;
    format_address(address, port);
    for (uint32_t offset = 0; offset < length; offset += kSysexChunkSize) {
        const uint32_t chunk = length - offset < kSysexChunkSize ? length - offset : kSysexChunkSize;
        uint8_t packet[kPacketSize];
        uint8_t* const size_word = put_bundle_header(packet);
        uint8_t* p = KAVREL_OSC_PutString(size_word + 4, address);
        p = KAVREL_OSC_PutString(p, ",b");
        p = KAVREL_OSC_PutBlob(p, data + offset, chunk);
        put_element_size(size_word, p);
        if (send_datagram(packet, p) < 0) return -1;
    }
    count(totals.sysex_forwarded);
    return 0;
}
