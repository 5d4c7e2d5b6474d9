// What the tests of the schedule reach beyond its interface (scheduler.h); the proxy itself
// includes this only in scheduler.cpp.
#pragma once

#include <cstdint>

#include "scheduler.h"

// The real-time clock the schedule and its thread read (nullptr: the real one).
void set_schedule_clock(int64_t (*realtime_ns)());
// One round of what the thread does, without it: plays every entry due by `realtime_ns`
// (nanoseconds since 1970, which a timetag is compared with), returns how many.
uint32_t play_due(int64_t realtime_ns) EXCLUDES(output_mutex);
// Empties the schedule and forgets a failed start (at start-up it is empty).
void clear_schedule();
// The next start_scheduler fails as if no thread could be started (-EAGAIN).
void fail_next_scheduler_start();
