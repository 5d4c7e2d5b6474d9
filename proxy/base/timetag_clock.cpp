/*
 * Converts between OSC timetags and nanoseconds since 1970 in whole 64-bit arithmetic, rounding to
 * nearest both ways.
 */
#include "timetag_clock.h"

#include <time.h>

namespace {

constexpr int64_t kFractionSteps = int64_t{1} << 32;

}  // namespace

int64_t realtime_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * kNanosecondsPerSecond + now.tv_nsec;
}

int64_t unix_ns_of(osc_timetag_t timetag) {
    const int64_t seconds = int64_t{timetag.seconds} - kNtpToUnixSeconds;
    // Half a step is added before the shift so that it rounds; the product stays below 2^32 *
    // 10^9, about 4.3 * 10^18, and fits an int64_t. A fraction of 2^31 gives 500000000; one that
    // rounds up to a full second simply carries over in the sum.
    const int64_t fraction_ns = (int64_t{timetag.fraction} * kNanosecondsPerSecond + kFractionSteps / 2) >> 32;
    return seconds * kNanosecondsPerSecond + fraction_ns;
}

osc_timetag_t timetag_of(int64_t unix_ns) {
    const int64_t ntp_ns = unix_ns + kNtpToUnixSeconds * kNanosecondsPerSecond;
    int64_t seconds = ntp_ns / kNanosecondsPerSecond;
    int64_t fraction = ((ntp_ns % kNanosecondsPerSecond) * kFractionSteps + kNanosecondsPerSecond / 2) /
                       kNanosecondsPerSecond;
    if (fraction == kFractionSteps) {  // rounded up into the next second
        fraction = 0;
        ++seconds;
    }
    return {static_cast<uint32_t>(seconds), static_cast<uint32_t>(fraction)};
}
