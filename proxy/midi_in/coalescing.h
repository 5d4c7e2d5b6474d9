// --coalesce: of the control changes, pitch bends, channel and poly pressures an input sends, at
// most one value per channel and number (and input) goes to the peer each --coalesce
// milliseconds; a value that comes sooner is held, a later one of the same number replaces it,
// and the one held is sent once its time comes, so the last value of a burst always arrives, at
// most --coalesce milliseconds (and the reader's wake-up) after it was read.
//
// Notes, program changes, SysEx and real-time messages are never held. Nor are the controllers
// whose meaning depends on their order with others: bank select (0, 32), data entry (6, 38),
// increment and decrement (96, 97) and the parameter numbers (98 to 101) they apply to.
//
// The table belongs to the thread that reads the inputs (under midi_streams_mutex).
#pragma once

#include <atomic>
#include <cstdint>

#include "portmidi_api.h"

// Whether --coalesce may hold a short message of this status and first data byte.
bool coalescable(uint8_t status, uint8_t data1);

// A value read at `now` (PortTime's milliseconds): true when it is held (the caller sends nothing
// now), false when it goes out now, which the table remembers as its last sending.
bool hold_value(uint8_t slot, PmMessage message, PmTimestamp timestamp, int32_t now);

// The values whose time has come at `now`, in the order they were first held, one call of `send`
// per input with up to kMaxBatchEvents of them: their messages, the stamp of the first.
using send_held_t = void (*)(uint8_t slot, const PmMessage* messages, uint32_t count, PmTimestamp timestamp);
void send_due_values(int32_t now, send_held_t send);

// When the next held value is due, PortTime's milliseconds, or kNothingHeld; read by the input's
// reader to know how long it may sleep.
inline constexpr int32_t kNothingHeld = -1;
extern std::atomic<int32_t> next_value_due;

// Nothing held, nothing sent yet (start-up and tests).
void forget_held_values();
