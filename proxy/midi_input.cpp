#include "midi_input.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>

#include "midi_devices.h"
#include "proxy_state.h"
#include "scheduler.h"
#include "timetag_clock.h"
#include "totals.h"
#include "trace.h"

namespace {

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
constexpr uint32_t kPacketSize = 1024;

// Room for the address "/midi<n>" of every 8-bit port, "/midi256" included.
using address_text = char[12];

void format_address(address_text& text, uint8_t port) {
    std::snprintf(text, sizeof text, "/midi%d", port + 1);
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
bool gather_sysex(input_sysex_t& sysex, PmMessage message) {
    if (event_byte(message, 0) == kSysexStart) {
        sysex.length = 0;
        sysex.lost_events = false;
    }
    if (sysex.length >= kSysexBufferSize - 4) return false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = event_byte(message, i);
        sysex.buffer[sysex.length++] = byte;
        if (byte == kSysexEnd) return true;
    }
    return false;
}

// 0/0 without --timetags; with it, the wall-clock time PortTime's stamp stands for.
osc_timetag_t bundle_time(PmTimestamp timestamp) {
    if (!timetags_enabled) return kSentImmediately;
    // PortTime first: were the thread preempted between the two readings, the time worked out
    // would come out later than the event, never earlier (in the emulated VM it came out 4 ms early).
    const PtTimestamp porttime_now = Pt_Time();
    const int64_t realtime_now = realtime_now_ns();
    return timetag_of(event_unix_ns(timestamp, porttime_now, realtime_now));
}

void forget_sysex(input_sysex_t& sysex) {
    sysex.length = 0;
    sysex.in_progress = false;
    sysex.lost_events = false;
}

struct batch_t {
    midi_event_word_t words[kMaxBatchEvents];
    uint32_t count;
    PmTimestamp timestamp;  // of its first event
};

// One input's pass: what it reads goes to /midi<port+1>, with the input's own SysEx state; one
// bundle never holds two inputs' messages.
struct input_pass_t {
    PortMidiStream* stream;
    uint8_t port;
    input_sysex_t& sysex;
    batch_t batch;
    uint32_t errors_in_a_row;
    uint32_t results;  // events and errors read: what the trace may have to show
};

const char* input_tag(uint8_t port) { return port_tag(midi_direction::input, port); }

// The short messages read so far go out first, so the peer gets everything in the input's order.
void send_batch(input_pass_t& pass) {
    batch_t& batch = pass.batch;
    if (batch.count != 0) {
        OSC_SERVER_SendMIDIEvents(pass.port, batch.words, batch.count, bundle_time(batch.timestamp));
    }
    batch.count = 0;
}

// With --timetags a bundle carries the time its events were read: an event read at another time
// than the batch's goes into a bundle of its own.
bool starts_new_bundle(const batch_t& batch, PmTimestamp timestamp) {
    return timetags_enabled && batch.count != 0 && timestamp != batch.timestamp;
}

void add_to_batch(input_pass_t& pass, const PmEvent& event) {
    batch_t& batch = pass.batch;
    if (starts_new_bundle(batch, event.timestamp)) send_batch(pass);
    if (batch.count == 0) batch.timestamp = event.timestamp;
    batch.words[batch.count++] = kavrel_midi_word(event_byte(event.message, 0), event_byte(event.message, 1),
                                                  event_byte(event.message, 2));
}

void take_sysex_event(input_pass_t& pass, const PmEvent& event) {
    input_sysex_t& sysex = pass.sysex;
    if (event_byte(event.message, 0) == kSysexStart) sysex.timestamp = event.timestamp;
    sysex.in_progress = true;
    if (!gather_sysex(sysex, event.message)) return;
    send_batch(pass);
    if (sysex.lost_events) {
        trace_line("[MIDI_IN%s] SysEx stream with %u bytes lost some of its data, dropped.\n", input_tag(pass.port),
                   sysex.length);
        count(totals.sysex_dropped);
    } else {
        OSC_SERVER_SendSysEx(pass.port, sysex.buffer, sysex.length, bundle_time(sysex.timestamp));
    }
    forget_sysex(sysex);
}

// A status byte other than the end byte and the real-time bytes is never SysEx data: the SysEx it
// interrupts was cut short (its end lost to an overflow of the input buffer, say) and would
// otherwise swallow every message after it. (A new start byte simply starts over.)
constexpr bool interrupts_sysex(uint8_t status) {
    return status >= 0x80 && status != kSysexStart && status != kSysexEnd && status < 0xF8;
}

void drop_unfinished_sysex(input_pass_t& pass) {
    trace_line("[MIDI_IN%s] SysEx stream cut short after %u bytes, dropped.\n", input_tag(pass.port),
               pass.sysex.length);
    count(totals.sysex_dropped);
    forget_sysex(pass.sysex);
}

// A data byte, or an end byte, where a message must start is a piece of a SysEx whose start was
// lost (to an overflow of the input, say): it is no message of its own.
constexpr bool stray_sysex_data(uint8_t status) { return status < 0x80 || status == kSysexEnd; }

enum class pass_end { drained, full, failing };

// Reads events until the input is drained, the batch is full or reading keeps failing. SysEx
// events are gathered (and sent) on the way; short messages go into the batch.
pass_end read_pass(input_pass_t& pass) {
    while (pass.batch.count < kMaxBatchEvents) {
        PmEvent event{};
        const int result = Pm_Read(pass.stream, &event, 1);
        if (result == 0) return pass_end::drained;
        ++pass.results;
        if (result < 0) {
            std::printf("%s", Pm_GetErrorText(static_cast<PmError>(result)));
            // Events were lost: a SysEx being collected now has a hole in it.
            if (result == pmBufferOverflow && pass.sysex.in_progress) pass.sysex.lost_events = true;
            if (++pass.errors_in_a_row >= kMaxConsecutiveReadErrors) return pass_end::failing;
            continue;
        }
        pass.errors_in_a_row = 0;
        const uint8_t status = event_byte(event.message, 0);
        if (pass.sysex.in_progress && interrupts_sysex(status)) drop_unfinished_sysex(pass);
        if (pass.sysex.in_progress || status == kSysexStart) {
            take_sysex_event(pass, event);
        } else if (!stray_sysex_data(status)) {
            add_to_batch(pass, event);
        }
    }
    return pass_end::full;
}

// Everything one input holds now; true when anything was read (events or errors).
bool read_input(PortMidiStream* stream, uint8_t port) {
    input_pass_t pass{stream, port, input_sysex[port], {}, 0, 0};
    for (;;) {
        const pass_end end = read_pass(pass);
        send_batch(pass);
        if (end != pass_end::full) break;
    }
    return pass.results != 0;
}

}  // namespace

void forget_input_sysex() {
    for (input_sysex_t& sysex : input_sysex) forget_sysex(sysex);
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
    bool read_any = false;
    for (uint8_t port = 0; port < kMaxStreams; ++port) {
        // The timer starts before the inputs are opened.
        PortMidiStream* const stream = midi_in_streams[port].load(std::memory_order_acquire);
        if (stream != nullptr && read_input(stream, port)) read_any = true;
    }
    if (read_any) trace_flush();
}

int32_t OSC_SERVER_SendMIDIEvents(uint8_t port, const midi_event_word_t* words, uint32_t count,
                                  osc_timetag_t timetag) {
    address_text address;
    format_address(address, port);
    uint8_t packet[kPacketSize];
    uint8_t* p = put_bundle_header(packet, timetag);
    for (const midi_event_word_t word : std::span(words, count)) {
        trace_line("[MIDI_IN%s] %02X %02X %02X\n", input_tag(port), unsigned{word.status}, unsigned{word.data1},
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

int32_t OSC_SERVER_SendSysEx(uint8_t port, const uint8_t* data, uint32_t length, osc_timetag_t timetag) {
    trace_line("[MIDI_IN%s] SysEx stream with %u bytes.\n", input_tag(port), length);
    address_text address;
    format_address(address, port);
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
