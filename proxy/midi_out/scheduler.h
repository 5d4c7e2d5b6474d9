// Timed bundles (--timetags; the README says what users see): a message whose bundle's timetag
// lies ahead waits in a fixed-capacity schedule, ordered by due time then arrival, and the
// scheduler's thread plays it at that time through the one way out. A message played at once
// first plays whatever is due already, so nothing due earlier goes after it. A timetag more than
// 10 s ahead plays at once; a message that finds the schedule full is dropped and counted.
#pragma once

#include <cstdint>
#include <span>

#include "kavrel_osc.h"
#include "midi_port.h"
#include "timetag_clock.h"

inline constexpr uint32_t kScheduleCapacity = 8192;
inline constexpr int64_t kMaxAheadNs = 10 * kNanosecondsPerSecond;

// Plays the message at the timetag of the bundle it came in: at once for "immediately" (0/1), a
// time already past or more than 10 s ahead, otherwise at that time. `slot` is the output, as
// for play_short_message / play_sysex. Without --timetags (timetags_enabled), or once the
// scheduler could not be started, at once, exactly as play_short_message / play_sysex do.
void play_short_message_at(osc_timetag_t timetag, uint32_t message, uint32_t length, uint32_t slot = 0)
    EXCLUDES(output_mutex);
void play_sysex_at(osc_timetag_t timetag, std::span<const uint8_t> sysex, uint32_t slot = 0) EXCLUDES(output_mutex);

// Starts the scheduler thread (under --timetags) and asks for the lowest real-time priority for
// it. 1 with that priority, 0 at normal priority (the user may not have it), the error as a
// negative number (-EAGAIN) when no thread could be started: every message is then played at once.
int32_t start_scheduler();
// Ends the thread. What still waits is played at once, in its order, so that no note is left
// hanging, after one trace line saying how many.
void stop_scheduler();

// Messages waiting.
uint32_t scheduled_count();
