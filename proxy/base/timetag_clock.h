// OSC timetags against the machine's clock. A timetag is NTP wall-clock time (seconds since 1900
// and a 32-bit fraction); it is compared with the real-time clock. (The wait for it is measured
// on the monotonic clock, which no clock adjustment can step: see midi_out/scheduler.cpp.)
#pragma once

#include <cstdint>

#include "kavrel_osc.h"

inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
// NTP counts from 1900, the real-time clock from 1970.
inline constexpr int64_t kNtpToUnixSeconds = 2'208'988'800;

// The real-time clock (CLOCK_REALTIME) now, in nanoseconds since 1970.
int64_t realtime_now_ns();

// Nanoseconds since 1970 (negative before it), the fraction rounded to the nearest nanosecond;
// timetag_of(unix_ns_of(t)) is t again to within half a nanosecond, and unix_ns_of(timetag_of(n)) is n.
int64_t unix_ns_of(osc_timetag_t timetag);
// The timetag of a time in nanoseconds since 1970, rounded to the nearest fraction step.
osc_timetag_t timetag_of(int64_t unix_ns);

// The wall-clock time of a MIDI input event stamped `event_ms` by PortTime, read when PortTime
// said `now_ms` and the real-time clock said `realtime_now_ns`.
constexpr int64_t event_unix_ns(int32_t event_ms, int32_t now_ms, int64_t realtime_now_ns) {
    return realtime_now_ns - (int64_t{now_ms} - int64_t{event_ms}) * kNanosecondsPerMillisecond;
}
