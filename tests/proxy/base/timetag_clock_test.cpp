/*
 * Checks the conversion between OSC timetags, which count from 1900 in seconds and fractions, and
 * nanoseconds since 1970. A table fixes known pairs, round trips in both directions show what
 * rounding may cost, and the last tests tie PortTime's milliseconds and the system clock to the
 * same scale.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "timetag_clock.h"

namespace {

constexpr int64_t kSecond = kNanosecondsPerSecond;

struct conversion_case {
    const char* name;
    osc_timetag_t timetag;
    int64_t unix_ns;
};

// Seconds since 1900 against nanoseconds since 1970; a fraction step is 2^-32 s.
const conversion_case kConversions[] = {
    {"UnixEpoch", {2'208'988'800u, 0}, 0},
    {"HalfASecondAfter", {2'208'988'800u, 0x80000000u}, kSecond / 2},
    {"AMillisecondAfter", {2'208'988'800u, 4'294'967u}, 1'000'000},  // 4294967 steps: 0.99999977 ms, rounded
    {"NtpEpoch", {0, 0}, -2'208'988'800 * kSecond},
    {"Year2027", {4'008'988'800u, 0x40000000u}, 1'800'000'000 * kSecond + kSecond / 4},
    {"LastStepOfTheEra", {0xFFFFFFFFu, 0xFFFFFFFFu}, (4'294'967'295 - 2'208'988'800) * kSecond + kSecond},
};

class TimetagConversion : public ::testing::TestWithParam<conversion_case> {};

// For Year2027, 4008988800 - 2208988800 leaves 1800000000 s, and 0x40000000 of 2^32 steps is a
// quarter second. The last step of the era lies 0.23 ns before the next second and so rounds up to
// it.
TEST_P(TimetagConversion, NtpTimeIsNanosecondsSince1970) {
    const conversion_case& c = GetParam();
    EXPECT_EQ(unix_ns_of(c.timetag), c.unix_ns);
}

INSTANTIATE_TEST_SUITE_P(Clock, TimetagConversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

// A fraction step is finer than a nanosecond, so nothing is lost on the way. The last value lies
// before 1970, where the seconds must round down for the fraction to stay positive.
TEST(TimetagClock, WholeNanosecondsGoThereAndBackExactly) {
    for (const int64_t unix_ns : {int64_t{0}, int64_t{1}, kSecond - 1, kSecond / 3, 1'766'383'200 * kSecond + 123'456'789,
                                  1'766'383'200 * kSecond + 999'999'999, -kSecond + 7}) {
        SCOPED_TRACE(unix_ns);
        EXPECT_EQ(unix_ns_of(timetag_of(unix_ns)), unix_ns);
    }
}

TEST(TimetagClock, ATimetagGoesThereAndBackToWithinHalfANanosecond) {
    // Half a nanosecond is 2.1 fraction steps; the last one rounds into the next second.
    const auto steps = [](osc_timetag_t t) { return int64_t{t.seconds} << 32 | t.fraction; };
    // The fraction 0xFFFFFFFE is 0.47 ns short of the next second, so it comes back as that second
    // with fraction 0, two steps away.
    for (const osc_timetag_t t : {osc_timetag_t{3'975'000'000u, 1}, osc_timetag_t{3'975'000'000u, 0x12345678u},
                                  osc_timetag_t{3'975'000'000u, 0xFFFFFFFEu}}) {
        SCOPED_TRACE(t.fraction);
        const int64_t difference = steps(timetag_of(unix_ns_of(t))) - steps(t);
        EXPECT_LE(difference < 0 ? -difference : difference, 2);
    }
}

// One nanosecond is 4.29 steps, and 2^32 - 4.29 rounds to 4294967292.
TEST(TimetagClock, TheLastNanosecondOfASecondStaysInThatSecond) {
    const osc_timetag_t t = timetag_of(5 * kSecond - 1);
    EXPECT_EQ(t.seconds, 2'208'988'804u);
    EXPECT_EQ(t.fraction, 4'294'967'292u);
}

TEST(TimetagClock, AnInputEventIsAsFarBeforeNowAsPortTimeSays) {
    const int64_t realtime = 1'800'000'000 * kSecond;
    EXPECT_EQ(event_unix_ns(1000, 1000, realtime), realtime);
    EXPECT_EQ(event_unix_ns(990, 1000, realtime), realtime - 10'000'000);
    // PortTime's clock runs from Pt_Start; only the distance counts.
    EXPECT_EQ(event_unix_ns(-5, 2'000'000'000, realtime), realtime - 2'000'000'005LL * 1'000'000);
}

// std::time drops the part of a second and is read later, hence the slack on both sides.
TEST(TimetagClock, TheClockReadNowIsTheSystemTime) {
    const int64_t ours = realtime_now_ns();
    const int64_t libc = int64_t{std::time(nullptr)} * kSecond;
    EXPECT_GE(ours, libc - kSecond);
    EXPECT_LE(ours, libc + 2 * kSecond);
}

}  // namespace
