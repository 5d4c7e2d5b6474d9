#include "midi_output.h"

#include <cstdio>

#include "device_life.h"
#include "midi_bytes.h"
#include "midi_filter.h"
#include "portmidi_api.h"
#include "totals.h"
#include "trace.h"
#include "value_coalescing.h"

coalescing_table_t output_values;

namespace {

void trace_short_message(uint32_t message, uint32_t length, const char* tag) {
    const uint8_t bytes[3] = {message_byte(message, 0), message_byte(message, 1), message_byte(message, 2)};
    // Any length other than 2 shows three bytes, so the span never runs past the array.
    trace_midi_line("[MIDI_OUT", tag, std::span(bytes, length == 2 ? 2 : 3));
}

// A message its output has no stream for is lost: counted, and traced once with the device it was
// meant for, so that the trace shows where each received message went. `what` is the message as
// its played line would show it.
void drop_for_absent_output(uint32_t output, const char* what, total_t& dropped) REQUIRES(output_mutex) {
    // The caller picks the total, so short messages and SysEx streams are counted apart.
    count(dropped);
    char absence[160];
    print_output_absence(absence, sizeof absence, output);
    trace_line("[MIDI_OUT%s] %s: %s, not played.\n", slot_tag(midi_direction::output, output), what, absence);
}

// What --drop-out and --channels-out keep from the output: counted, never traced but once.
bool filtered_out(midi_kind kind, uint8_t status) {
    const filtered_by by = filter_of(output_filter, kind, status);
    if (by == filtered_by::nothing) return false;
    count_filtered(filter_direction::out, kind, by);
    return true;
}

// A value --coalesce-out holds: played later by play_due_values. (The table keeps the trace's
// length where an input's keeps PortMidi's stamp.)
bool held_for_later(uint32_t message, uint32_t length, uint32_t slot) REQUIRES(output_mutex) {
    const uint8_t status = message_byte(message, 0);
    return coalescable(status, message_byte(message, 1)) &&
           hold_value(output_values, output_filter.coalesce_ms, output_slot_for(slot), message,
                      static_cast<int32_t>(length), output_coalesce_clock(), false);
}

void write_short_message_held(uint32_t message, uint32_t length, uint32_t slot) REQUIRES(output_mutex) {
    const uint32_t output = output_slot_for(slot);
    const midi_port_t port = output_port(output);
    if (!port_open(port)) {
        char bytes[12];
        std::snprintf(bytes, sizeof bytes, "%02X %02X %02X", unsigned{message_byte(message, 0)},
                      unsigned{message_byte(message, 1)}, unsigned{message_byte(message, 2)});
        if (length == 2) bytes[5] = '\0';
        drop_for_absent_output(output, bytes, totals.messages_dropped);
        return;
    }
    if (output_written(output, output_write(output, port, message))) {
        trace_short_message(message, length, slot_tag(midi_direction::output, output));
        count(totals.messages_played);
    }
}

void play_held_value(void*, uint32_t port, uint32_t message, int32_t length) NO_THREAD_SAFETY_ANALYSIS {
    // Called by send_due_values from play_due_values, which holds the output lock.
    write_short_message_held(message, static_cast<uint32_t>(length), port);
}

}  // namespace

int32_t (*output_coalesce_clock)() = [] { return static_cast<int32_t>(Pt_Time()); };

void play_short_message_held(uint32_t message, uint32_t length, uint32_t slot) {
    if (filters_anything(output_filter)) {
        const uint8_t status = message_byte(message, 0);
        if (filtered_out(classify_status(status), status)) return;
    }
    if (output_filter.coalesce_ms != 0 && held_for_later(message, length, slot)) return;
    write_short_message_held(message, length, slot);
}

int32_t output_value_wait_ms() NO_THREAD_SAFETY_ANALYSIS {
    // The table's one atomic, read without the lock: a time read early only wakes the loop early.
    if (output_filter.coalesce_ms == 0) return -1;
    const int32_t due = output_values.next_due.load(std::memory_order_relaxed);
    if (due == kNothingHeld) return -1;
    const int32_t wait = due - output_coalesce_clock();
    return wait < 0 ? 0 : wait;
}

void play_due_values() {
    if (output_value_wait_ms() != 0) return;
    const lock_holder output(output_mutex);
    send_due_values(output_values, output_filter.coalesce_ms, output_coalesce_clock(), play_held_value, nullptr);
}

void play_every_held_value() {
    if (output_filter.coalesce_ms == 0) return;
    const lock_holder output(output_mutex);
    // Every value held is due within a period from now.
    send_due_values(output_values, output_filter.coalesce_ms,
                    output_coalesce_clock() + static_cast<int32_t>(output_filter.coalesce_ms), play_held_value, nullptr);
}

void forget_held_output_values() {
    const lock_holder output(output_mutex);
    forget_held_values(output_values);
}

void play_sysex_held(std::span<const uint8_t> sysex, uint32_t slot) {
    if (output_filter.dropped != 0 && filtered_out(classify_sysex(sysex), kSysexStartByte)) return;
    const uint32_t output = output_slot_for(slot);
    const midi_port_t port = output_port(output);
    if (!port_open(port)) {
        char what[40];
        std::snprintf(what, sizeof what, "SysEx stream with %u bytes", static_cast<uint32_t>(sysex.size()));
        drop_for_absent_output(output, what, totals.sysex_dropped);
        return;
    }
    if (output_written(output, output_write_sysex(output, port, sysex))) {
        trace_line("[MIDI_OUT%s] SysEx stream with %u bytes.\n", slot_tag(midi_direction::output, output),
                   static_cast<uint32_t>(sysex.size()));
        count(totals.sysex_played);
    }
}

// The lock covers this one message, so another thread's may go out between two calls.
void play_short_message(uint32_t message, uint32_t length, uint32_t slot) {
    const lock_holder output(output_mutex);
    play_short_message_held(message, length, slot);
}

void play_sysex(std::span<const uint8_t> sysex, uint32_t slot) {
    const lock_holder output(output_mutex);
    play_sysex_held(sysex, slot);
}
