// --coalesce and --coalesce-out: of the control changes, pitch bends, channel and poly pressures
// going one way, at most one value per port, channel and number goes on each period; a value that
// comes sooner is held, a later one of the same number replaces it, and the one held goes on once
// its time comes, so the last value of a burst always arrives, at most a period (and the wake-up
// of the thread that sends it) after it came.
//
// Notes, program changes, SysEx and real-time messages are never held. Nor are the controllers
// whose meaning depends on their order with others: bank select (0, 32), data entry (6, 38),
// increment and decrement (96, 97) and the parameter numbers (98 to 101) they apply to.
//
// One table per direction, each belonging to the code that sends that way (under its lock).
#pragma once

#include <atomic>
#include <cstdint>

// Ports 0..3 of a direction.
inline constexpr uint32_t kCoalescedPorts = 4;

struct held_value_t {
    uint32_t message;   // the one held, PortMidi's form (status in the low byte)
    int32_t timestamp;  // what the sender keeps with it (PortMidi's stamp of an input's event)
    int32_t sent_at;    // when the last of this number went on
    bool held;
    bool sent_ever;
};

// Per port and channel: 128 controllers, 128 poly pressures, the bend and the channel pressure.
inline constexpr uint32_t kValuesPerChannel = 258;
inline constexpr uint32_t kCoalescedValues = kCoalescedPorts * 16 * kValuesPerChannel;

inline constexpr int32_t kNothingHeld = -1;

struct coalescing_table_t {
    held_value_t values[kCoalescedValues];
    uint32_t held[kCoalescedValues];  // the indices of the values held, in the order they were held
    uint32_t held_count;
    // Whether any value was looked at since the last forgetting: a table never used takes no
    // memory, its pages untouched.
    bool touched;
    // When the next held value is due (milliseconds of the table's clock), or kNothingHeld; read
    // without the table's lock by the thread that sleeps until then.
    std::atomic<int32_t> next_due;
};

// Whether a short message of this status and first data byte may be held.
bool coalescable(uint8_t status, uint8_t data1);

// A value that came at `now`, on `port`: true when it is held (nothing goes on now), false when
// it goes on now, which the table remembers as its last sending. Counts a value replaced.
bool hold_value(coalescing_table_t& table, uint32_t period_ms, uint32_t port, uint32_t message, int32_t timestamp,
                int32_t now, bool input);

// Each held value whose time has come at `now`, in the order they were first held, handed to
// `send`; the table remembers `now` as their sending.
using send_value_t = void (*)(void* context, uint32_t port, uint32_t message, int32_t timestamp);
void send_due_values(coalescing_table_t& table, uint32_t period_ms, int32_t now, send_value_t send, void* context);

// Nothing held, nothing sent yet.
void forget_held_values(coalescing_table_t& table);
