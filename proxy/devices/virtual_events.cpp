#include "virtual_events.h"

namespace {

constexpr bool is_real_time(uint8_t status) { return status >= 0xF8; }

void push(virtual_events_t& events, uint32_t message, PmTimestamp timestamp) {
    const uint32_t at = (events.head + events.count) % kVirtualQueueEvents;
    events.queue[at] = PmEvent{static_cast<PmMessage>(message), timestamp};
    ++events.count;
}

uint32_t word_of(std::span<const uint8_t> bytes) {
    uint32_t word = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) word |= uint32_t{bytes[i]} << (8 * i);
    return word;
}

// What is held back goes out as it is, the rest of its event zero.
void push_partial(virtual_events_t& events, PmTimestamp timestamp) {
    if (events.partial_length == 0) return;
    push(events, word_of({events.partial, events.partial_length}), timestamp);
    events.partial_length = 0;
}

}  // namespace

bool add_short_messages(virtual_events_t& events, std::span<const uint8_t> bytes, PmTimestamp timestamp) {
    // At most one event per byte, and one for what is held back.
    if (!has_room(events, static_cast<uint32_t>(bytes.size()) + 1)) return false;
    for (std::size_t at = 0; at < bytes.size();) {
        const uint8_t status = bytes[at];
        if (status < 0x80) {  // no status byte: no message of its own
            ++at;
            continue;
        }
        const std::size_t length = 1 + data_bytes_after(status);
        if (!is_real_time(status)) push_partial(events, timestamp);
        push(events, word_of(bytes.subspan(at, length <= bytes.size() - at ? length : bytes.size() - at)), timestamp);
        at += length;
    }
    return true;
}

std::size_t add_sysex_bytes(virtual_events_t& events, std::span<const uint8_t> bytes, PmTimestamp timestamp) {
    std::size_t taken = 0;
    for (const uint8_t byte : bytes) {
        // A start byte starts over, on an event of its own.
        const bool flushes = byte == 0xF0 && events.partial_length != 0;
        const uint32_t held = flushes ? 0 : events.partial_length;
        const bool completes = held == 3 || byte == 0xF7;
        if (!has_room(events, (flushes ? 1 : 0) + (completes ? 1 : 0))) break;
        if (flushes) push_partial(events, timestamp);
        events.partial[events.partial_length++] = byte;
        ++taken;
        if (completes) push_partial(events, timestamp);
    }
    return taken;
}

bool take_event(virtual_events_t& events, PmEvent* event) {
    if (events.count == 0) return false;
    *event = events.queue[events.head];
    events.head = (events.head + 1) % kVirtualQueueEvents;
    --events.count;
    return true;
}

void clear_events(virtual_events_t& events) {
    events.head = 0;
    events.count = 0;
    events.partial_length = 0;
}
