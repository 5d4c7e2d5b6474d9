#include "input_reading.h"

#include <sys/prctl.h>

#include <cstdio>

#include "device_life.h"
#include "midi_filter.h"
#include "settings.h"
#include "timetag_clock.h"
#include "totals.h"
#include "trace.h"
#include "value_coalescing.h"

input_sysex_t input_sysex[kMaxSlots];
coalescing_table_t input_values;

static_assert(kMaxSlots <= kCoalescedPorts);

namespace {

uint8_t event_byte(PmMessage message, int index) { return message_byte(static_cast<uint32_t>(message), index); }

// A real-time byte inside a SysEx (PortMidi hands it over among the SysEx's bytes) that --drop
// filters: left out, counted; the SysEx around it stays whole.
bool drops_realtime_byte(uint8_t byte) {
    if (byte < 0xF8) return false;
    const midi_kind kind = classify_status(byte);
    if (filter_of(input_filter, kind, byte) == filtered_by::nothing) return false;
    count_filtered(filter_direction::in, kind, filtered_by::kind);
    return true;
}

// Appends the SysEx bytes of one 4-byte event; true when it held the end byte. The buffer keeps
// room for one whole event, so an event that finds less room is dropped.
bool gather_sysex_event(input_sysex_t& sysex, PmMessage message) {
    if (event_byte(message, 0) == kSysexStartByte) {
        sysex.length = 0;
        sysex.lost_events = false;
    }
    if (sysex.length >= kSysexBufferSize - 4) return false;
    uint8_t bytes[4] = {event_byte(message, 0), event_byte(message, 1), event_byte(message, 2),
                        event_byte(message, 3)};
    std::size_t kept = 4;
    if (input_filter.dropped != 0) {
        kept = 0;
        for (const uint8_t byte : {bytes[0], bytes[1], bytes[2], bytes[3]}) {
            if (!drops_realtime_byte(byte)) bytes[kept++] = byte;
        }
    }
    return gather_sysex(sysex, std::span(bytes, kept));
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

// Once every kEventsPerAcknowledge events read on one wake-up, over all inputs. Emptying the
// wake-up while events wait is safe: they are read before the reading ends, and what comes after
// wakes the reader again.
struct wakeup_ack_t {
    void (*acknowledge)();
    uint32_t events_since;
};

void count_for_acknowledge(wakeup_ack_t& ack) {
    if (ack.acknowledge == nullptr || ++ack.events_since < kEventsPerAcknowledge) return;
    ack.acknowledge();
    ack.events_since = 0;
}

// One input's pass: what it reads goes to /midi<slot+1>, with the input's own SysEx state; one
// bundle never holds two inputs' messages.
struct input_pass_t {
    const midi_port_t& port;
    uint8_t slot;
    input_sysex_t& sysex;
    batch_t batch;
    uint32_t errors_in_a_row;
    uint32_t results;  // events and errors read: what the trace may have to show
    wakeup_ack_t& ack;
    int32_t now;       // PortTime's milliseconds when the read began, for --coalesce
};

const char* input_tag(uint8_t slot) { return slot_tag(midi_direction::input, slot); }

// The short messages read so far go out first, so the peer gets everything in the input's order.
void send_batch(input_pass_t& pass) {
    batch_t& batch = pass.batch;
    if (batch.count != 0) {
        OSC_SERVER_SendMIDIEvents(pass.slot, batch.words, batch.count, bundle_time(batch.timestamp));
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

// A whole SysEx that --drop sysex or --drop mtc leaves out: counted, not sent.
bool sysex_filtered(const input_sysex_t& sysex) {
    if (input_filter.dropped == 0) return false;
    const midi_kind kind = classify_sysex(std::span(sysex.bytes, sysex.length));
    if (filter_of(input_filter, kind, kSysexStartByte) == filtered_by::nothing) return false;
    count_filtered(filter_direction::in, kind, filtered_by::kind);
    return true;
}

void take_sysex_event(input_pass_t& pass, const PmEvent& event) {
    input_sysex_t& sysex = pass.sysex;
    if (event_byte(event.message, 0) == kSysexStartByte) sysex.timestamp = event.timestamp;
    sysex.in_progress = true;
    if (!gather_sysex_event(sysex, event.message)) return;
    send_batch(pass);
    if (sysex.lost_events) {
        trace_line("[MIDI_IN%s] SysEx stream with %u bytes lost some of its data, dropped.\n", input_tag(pass.slot),
                   sysex.length);
        count(totals.sysex_dropped);
    } else if (!sysex_filtered(sysex)) {
        OSC_SERVER_SendSysEx(pass.slot, sysex.bytes, sysex.length, bundle_time(sysex.timestamp));
    }
    forget_sysex(sysex);
}

// A status byte other than the end byte and the real-time bytes is never SysEx data: the SysEx it
// interrupts was cut short (its end lost to an overflow of the input buffer, say) and would
// otherwise swallow every message after it. (A new start byte simply starts over.)
constexpr bool interrupts_sysex(uint8_t status) {
    return status >= 0x80 && status != kSysexStartByte && status != kSysexEndByte && status < 0xF8;
}

void drop_unfinished_sysex(input_pass_t& pass) {
    trace_line("[MIDI_IN%s] SysEx stream cut short after %u bytes, dropped.\n", input_tag(pass.slot),
               pass.sysex.length);
    count(totals.sysex_dropped);
    forget_sysex(pass.sysex);
}

// A data byte, or an end byte, where a message must start is a piece of a SysEx whose start was
// lost (to an overflow of the input, say): it is no message of its own.
constexpr bool stray_sysex_data(uint8_t status) { return status < 0x80 || status == kSysexEndByte; }

// A short message the filters drop, or --coalesce holds for later: nothing to send now. Only
// the first of a kind filtered leaves a trace line for the pass to show.
bool filtered_or_held(input_pass_t& pass, const PmEvent& event, uint8_t status) REQUIRES(midi_streams_mutex) {
    if (filters_anything(input_filter)) {
        const midi_kind kind = classify_status(status);
        if (const filtered_by by = filter_of(input_filter, kind, status); by != filtered_by::nothing) {
            if (!count_filtered(filter_direction::in, kind, by)) --pass.results;
            return true;
        }
    }
    return input_filter.coalesce_ms != 0 && coalescable(status, event_byte(event.message, 1)) &&
           hold_value(input_values, input_filter.coalesce_ms, pass.slot, static_cast<uint32_t>(event.message),
                      event.timestamp, pass.now, true);
}

enum class pass_end { drained, full, failing };

// Reads events until the input is drained, the batch is full or reading keeps failing. SysEx
// events are gathered (and sent) on the way; short messages go into the batch.
pass_end read_pass(input_pass_t& pass) REQUIRES(midi_streams_mutex) {
    while (pass.batch.count < kMaxBatchEvents) {
        PmEvent event{};
        const int result = read_port_event(pass.port, &event);
        if (result == 0) return pass_end::drained;
        ++pass.results;
        count_for_acknowledge(pass.ack);
        if (result < 0) {
            report_line("%s\n", Pm_GetErrorText(static_cast<PmError>(result)));
            // Events were lost: a SysEx being collected now has a hole in it.
            if (result == pmBufferOverflow) count(totals.input_losses);
            if (result == pmBufferOverflow && pass.sysex.in_progress) pass.sysex.lost_events = true;
            if (++pass.errors_in_a_row >= kMaxConsecutiveReadErrors) return pass_end::failing;
            continue;
        }
        pass.errors_in_a_row = 0;
        const uint8_t status = event_byte(event.message, 0);
        if (pass.sysex.in_progress && interrupts_sysex(status)) drop_unfinished_sysex(pass);
        if (pass.sysex.in_progress || status == kSysexStartByte) {
            take_sysex_event(pass, event);
        } else if (!stray_sysex_data(status) && !filtered_or_held(pass, event, status)) {
            add_to_batch(pass, event);
        }
    }
    return pass_end::full;
}

// Everything one input holds now; true when anything was read (events or errors).
bool read_input(const midi_port_t& port, uint8_t slot, wakeup_ack_t& ack, int32_t now) REQUIRES(midi_streams_mutex) {
    input_pass_t pass{port, slot, input_sysex[slot], {}, 0, 0, ack, now};
    for (;;) {
        const pass_end end = read_pass(pass);
        send_batch(pass);
        if (end != pass_end::full) break;
    }
    return pass.results != 0;
}

// The held values going out, one bundle per input and up to kMaxBatchEvents of them, stamped
// with the first one's time.
struct held_batches_t {
    batch_t batches[kMaxSlots];
};

void send_held_batch(uint8_t slot, batch_t& batch) {
    OSC_SERVER_SendMIDIEvents(slot, batch.words, batch.count, bundle_time(batch.timestamp));
    batch.count = 0;
}

void add_held_value(void* context, uint32_t port, uint32_t message, int32_t timestamp) {
    batch_t& batch = static_cast<held_batches_t*>(context)->batches[port];
    if (batch.count == 0) batch.timestamp = timestamp;
    batch.words[batch.count++] = kavrel_midi_word(message_byte(message, 0), message_byte(message, 1),
                                                  message_byte(message, 2));
    if (batch.count == kMaxBatchEvents) send_held_batch(static_cast<uint8_t>(port), batch);
}

// The held values whose time has come; true when any went out.
bool send_held_values(int32_t now) REQUIRES(midi_streams_mutex) {
    const int32_t due = input_values.next_due.load(std::memory_order_relaxed);
    if (due == kNothingHeld || now - due < 0) return false;
    held_batches_t held{};
    send_due_values(input_values, input_filter.coalesce_ms, now, add_held_value, &held);
    for (uint8_t slot = 0; slot < kMaxSlots; ++slot) {
        if (held.batches[slot].count != 0) send_held_batch(slot, held.batches[slot]);
    }
    return true;
}

}  // namespace

// The one part of the table read without the lock: an atomic of its own.
int32_t next_value_due() NO_THREAD_SAFETY_ANALYSIS { return input_values.next_due.load(std::memory_order_relaxed); }

int32_t (*coalesce_clock)() = [] { return static_cast<int32_t>(Pt_Time()); };

void send_every_held_value() {
    if (input_filter.coalesce_ms == 0) return;
    const lock_holder streams(midi_streams_mutex);
    // Every value held is due within a period from now.
    if (send_held_values(coalesce_clock() + static_cast<int32_t>(input_filter.coalesce_ms))) trace_flush();
}

void forget_input_sysex() {
    const lock_holder streams(midi_streams_mutex);
    for (input_sysex_t& sysex : input_sysex) forget_sysex(sysex);
    forget_held_values(input_values);
}

void poll_midi_input(PtTimestamp, void*) { read_inputs_on_wakeup(nullptr); }

bool read_inputs_on_wakeup(void (*acknowledge)()) {
    // The timer and the reader sleep between reads; by default the kernel may wake them up to
    // 50 us late, which an event read then waits on top. Once on each of the two threads.
    thread_local const bool precise_wakeups = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)precise_wakeups;
    // The main thread is closing and opening the streams: this round is skipped, not waited for.
    if (!midi_streams_mutex.try_lock()) return false;
    read_inputs(acknowledge);
    midi_streams_mutex.unlock();
    return true;
}

void read_inputs(void (*acknowledge)()) {
    wakeup_ack_t ack{acknowledge, 0};
    bool read_any = false;
    const int32_t now = input_filter.coalesce_ms != 0 ? coalesce_clock() : 0;
    for (uint8_t slot = 0; slot < kMaxSlots; ++slot) {
        // The timer starts before the inputs are opened.
        const midi_port_t& port = midi_in_ports[slot];
        if (port_open(port) && read_input(port, slot, ack, now)) read_any = true;
    }
    if (input_filter.coalesce_ms != 0) read_any = send_held_values(now) || read_any;
    if (read_any) trace_flush();
}
