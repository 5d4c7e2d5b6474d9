/*
 * Thins out controller, pressure and bend values that arrive faster than `coalesce_ms`. The first
 * value of a number passes at once; later ones inside the interval are held, each replacing the
 * one before, until send_due_values hands the newest to its callback. The table, its list of held
 * indices and next_value_due describe the same state, so they have to change together. Ask
 * coalescable before hold_value, because the table has no place for other messages.
 */
#include "coalescing.h"

#include "midi_filter.h"
#include "osc_sender.h"
#include "streams.h"

// The earliest due time among the held values, or kNothingHeld; send_due_values uses it to return
// without walking the list.
std::atomic<int32_t> next_value_due{kNothingHeld};

namespace {

// Per input and channel: 128 controllers, 128 poly pressures, the bend and the channel pressure.
constexpr uint32_t kValuesPerChannel = 258;
constexpr uint32_t kValueCount = kMaxSlots * 16 * kValuesPerChannel;

struct value_t {
    PmMessage message;      // the one held
    PmTimestamp timestamp;  // its PortMidi stamp
    int32_t sent_at;        // when the last of this number went out
    bool held;
    bool sent_ever;
};

struct table_t {
    value_t values[kValueCount];
    uint32_t held[kValueCount];  // the indices of the values held, in the order they were held
    uint32_t held_count;
    // Whether any value was looked at since the last forgetting: without --coalesce the table's
    // pages are never touched, so they take no memory.
    bool touched;
};
table_t table;

// Slot 1, status B2 and controller 7 give (1 * 16 + 2) * 258 + 7 = 4651; send_due_values divides
// by 16 * 258 to get slot 1 back. Any kind not named here lands on the channel pressure entry.
uint32_t index_of(uint8_t slot, uint8_t status, uint8_t data1) {
    uint32_t number = 0;
    switch (classify_status(status)) {
        case midi_kind::cc: number = data1; break;
        case midi_kind::polypressure: number = 128u + data1; break;
        case midi_kind::bend: number = 256; break;
        default: number = 257; break;  // channel pressure
    }
    return (uint32_t{slot} * 16 + (status & 0x0Fu)) * kValuesPerChannel + number;
}

int32_t due_of(const value_t& value) { return value.sent_at + static_cast<int32_t>(input_filter.coalesce_ms); }

void publish_next_due() {
    int32_t next = kNothingHeld;
    for (uint32_t i = 0; i < table.held_count; ++i) {
        const int32_t due = due_of(table.values[table.held[i]]);
        if (next == kNothingHeld || due - next < 0) next = due;
    }
    next_value_due.store(next, std::memory_order_relaxed);
}

// These select a bank or a parameter or change its data, so their meaning depends on the messages
// around them and none may be dropped or delayed.
constexpr bool order_matters(uint8_t controller) {
    return controller == 0 || controller == 32 || controller == 6 || controller == 38 ||
           (controller >= 96 && controller <= 101);
}

struct slot_batch_t {
    PmMessage messages[kMaxBatchEvents];
    uint32_t count;
    PmTimestamp timestamp;
};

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

// True means the message was kept here; false means the caller has to send it now, as `sent_at` is
// already set. With 20 ms: a value at 1000 passes, one at 1005 is held, one at 1010 replaces it
// and is due at 1020.
bool hold_value(uint8_t slot, PmMessage message, PmTimestamp timestamp, int32_t now) {
    const auto status = static_cast<uint8_t>(message & 0xFF);
    const auto data1 = static_cast<uint8_t>((message >> 8) & 0xFF);
    const uint32_t index = index_of(slot, status, data1);
    value_t& value = table.values[index];
    table.touched = true;
    if (value.held) {
        count_coalesced(filter_direction::in, classify_status(status));
        value.message = message;
        value.timestamp = timestamp;
        return true;
    }
    if (!value.sent_ever || now - value.sent_at >= static_cast<int32_t>(input_filter.coalesce_ms)) {
        value.sent_ever = true;
        value.sent_at = now;
        return false;
    }
    value.held = true;
    value.message = message;
    value.timestamp = timestamp;
    // Reached only when `held` was false, so an index is listed once and the list cannot outgrow
    // the table.
    table.held[table.held_count++] = index;
    const int32_t due = due_of(value);
    const int32_t next = next_value_due.load(std::memory_order_relaxed);
    if (next == kNothingHeld || due - next < 0) next_value_due.store(due, std::memory_order_relaxed);
    return true;
}

void send_due_values(int32_t now, send_held_t send) {
    if (table.held_count == 0) return;
    const int32_t next = next_value_due.load(std::memory_order_relaxed);
    if (next != kNothingHeld && now - next < 0) return;
    slot_batch_t batches[kMaxSlots]{};
    uint32_t kept = 0;
    for (uint32_t i = 0; i < table.held_count; ++i) {
        const uint32_t index = table.held[i];
        value_t& value = table.values[index];
        if (now - due_of(value) < 0) {
            // Compacts the list in place: `kept` never passes `i`, so no unread index is
            // overwritten and the order stays.
            table.held[kept++] = index;
            continue;
        }
        const uint32_t slot = index / (16 * kValuesPerChannel);
        slot_batch_t& batch = batches[slot];
        // A batch carries one timestamp, that of its first value.
        if (batch.count == 0) batch.timestamp = value.timestamp;
        batch.messages[batch.count++] = value.message;
        value.held = false;
        // Starts a new interval, so a value that keeps changing is held again.
        value.sent_at = now;
        if (batch.count == kMaxBatchEvents) {
            send(static_cast<uint8_t>(slot), batch.messages, batch.count, batch.timestamp);
            batch.count = 0;
        }
    }
    table.held_count = kept;
    for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
        if (batches[slot].count != 0) {
            send(static_cast<uint8_t>(slot), batches[slot].messages, batches[slot].count, batches[slot].timestamp);
        }
    }
    publish_next_due();
}

// Held values are dropped, not sent, and the next value of every number passes at once.
void forget_held_values() {
    if (table.touched) {
        for (value_t& value : table.values) value = value_t{};
    }
    table.touched = false;
    table.held_count = 0;
    next_value_due.store(kNothingHeld, std::memory_order_relaxed);
}
