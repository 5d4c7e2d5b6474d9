/*
 * Limits how often each controller, bend or pressure value goes on, by keeping one slot per port,
 * channel and number. A caller asks coalescable first, then hold_value, which either lets the
 * message pass or parks it in its slot. send_due_values later hands over the parked ones and
 * recomputes next_due, the time at which it next has work.
 */
#include "value_coalescing.h"

#include "midi_filter.h"

namespace {

// Port 1, status 0xB2, controller 7 gives (1 * 16 + 2) * 258 + 7 = 4651; dividing by 16 * 258
// gives the port back. Port must be below kCoalescedPorts and data1 below 128, or slots overlap or
// run past the table. Any other kind of message would land in the channel pressure slot, so
// coalescable has to rule it out beforehand.
uint32_t index_of(uint32_t port, uint8_t status, uint8_t data1) {
    uint32_t number = 257;  // channel pressure
    switch (classify_status(status)) {
        case midi_kind::cc: number = data1; break;
        case midi_kind::polypressure: number = 128u + data1; break;
        case midi_kind::bend: number = 256; break;
        default: break;
    }
    return (port * 16 + (status & 0x0Fu)) * kValuesPerChannel + number;
}

int32_t due_of(const held_value_t& value, uint32_t period_ms) {
    return value.sent_at + static_cast<int32_t>(period_ms);
}

// `due` is sooner than `next` (the clock may wrap).
bool sooner(int32_t due, int32_t next) { return next == kNothingHeld || due - next < 0; }

void publish_next_due(coalescing_table_t& table, uint32_t period_ms) {
    int32_t next = kNothingHeld;
    for (uint32_t i = 0; i < table.held_count; ++i) {
        const int32_t due = due_of(table.values[table.held[i]], period_ms);
        if (sooner(due, next)) next = due;
    }
    table.next_due.store(next, std::memory_order_relaxed);
}

constexpr bool order_matters(uint8_t controller) {
    return controller == 0 || controller == 32 || controller == 6 || controller == 38 ||
           (controller >= 96 && controller <= 101);
}

}  // namespace

bool coalescable(uint8_t status, uint8_t data1) {
    switch (classify_status(status)) {
        case midi_kind::cc: return !order_matters(data1);
        case midi_kind::polypressure:
        case midi_kind::pressure:
        case midi_kind::bend: return true;
        default: return false;
    }
}

bool hold_value(coalescing_table_t& table, uint32_t period_ms, uint32_t port, uint32_t message, int32_t timestamp,
                int32_t now, bool input) {
    const auto status = static_cast<uint8_t>(message & 0xFF);
    const uint32_t index = index_of(port, status, static_cast<uint8_t>((message >> 8) & 0xFF));
    held_value_t& value = table.values[index];
    table.touched = true;
    // Replacing leaves sent_at and the due time alone, so a steady stream cannot postpone its own
    // sending: with a period of 20 and a sending at 100, values at 105 and 110 leave one message,
    // the later, due at 120.
    if (value.held) {
        count_coalesced(input ? filter_direction::in : filter_direction::out, classify_status(status));
        value.message = message;
        value.timestamp = timestamp;
        return true;
    }
    // Without sent_ever, a zeroed sent_at would pass for a sending at time 0.
    if (!value.sent_ever || now - value.sent_at >= static_cast<int32_t>(period_ms)) {
        value.sent_ever = true;
        value.sent_at = now;
        return false;
    }
    value.held = true;
    value.message = message;
    value.timestamp = timestamp;
    // An index enters the list only while its slot is not held, so it is there at most once and
    // the list cannot overflow.
    table.held[table.held_count++] = index;
    const int32_t due = due_of(value, period_ms);
    if (sooner(due, table.next_due.load(std::memory_order_relaxed))) {
        table.next_due.store(due, std::memory_order_relaxed);
    }
    return true;
}

void send_due_values(coalescing_table_t& table, uint32_t period_ms, int32_t now, send_value_t send, void* context) {
    const int32_t next = table.next_due.load(std::memory_order_relaxed);
    if (table.held_count == 0 || next == kNothingHeld || now - next < 0) return;
    uint32_t kept = 0;
    // Values not yet due are moved down in place; kept never passes i, so no unread entry is
    // overwritten.
    for (uint32_t i = 0; i < table.held_count; ++i) {
        const uint32_t index = table.held[i];
        held_value_t& value = table.values[index];
        if (now - due_of(value, period_ms) < 0) {
            table.held[kept++] = index;
            continue;
        }
        value.held = false;
        value.sent_at = now;
        send(context, index / (16 * kValuesPerChannel), value.message, value.timestamp);
    }
    table.held_count = kept;
    publish_next_due(table, period_ms);
}

void forget_held_values(coalescing_table_t& table) {
    if (table.touched) {
        for (held_value_t& value : table.values) value = held_value_t{};
    }
    table.touched = false;
    table.held_count = 0;
    table.next_due.store(kNothingHeld, std::memory_order_relaxed);
}
