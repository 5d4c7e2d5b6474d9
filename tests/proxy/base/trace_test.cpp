/*
 * Checks the time stamps put before trace lines and that output from two threads does not mix.
 * format_stamp is tested alone against fixed times and zones; the other tests play or parse one
 * decoded message, or call trace_line directly, and take the printed text apart line by line.
 * trace_enabled and trace_timestamps are global switches that the tests set and the fixture's
 * TearDown restores. The plain trace serves as the reference for the stamped one, which must
 * differ only by the stamp.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_support.h"
#include "trace_testing.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;

// (gtest's regular expressions: std::regex sets off false warnings in g++ 12 with the sanitizers.)
constexpr const char* kStamp = "^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ";

// The pattern has to cover the whole text, unlike in stamped, where it need only be found at the
// start of the line.
bool matches(const std::string& text, const std::string& pattern) {
    return ::testing::Value(text, ::testing::MatchesRegex(pattern));
}

// getline drops the newlines, and a final one yields no extra empty line, so whether the text ends
// in a newline has to be checked separately.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool stamped(const std::string& line) {
    return ::testing::Value(line, ::testing::ContainsRegex(kStamp));
}

// The time zone set for one test, the machine's back afterwards.
class time_zone {
public:
    explicit time_zone(const char* zone) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // had_ tells an unset TZ from one set to an empty string, so the destructor can restore
        // either.
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", zone, 1);
        // The C library takes up a changed TZ for certain only after tzset, hence the call here
        // and again in the destructor.
        tzset();
    }
    ~time_zone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the zone a second time when destroyed, perhaps in the middle of another
    // test.
    time_zone(const time_zone&) = delete;
    time_zone& operator=(const time_zone&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

struct stamp_case {
    const char* name;
    const char* zone;
    int64_t seconds;
    int32_t milliseconds;
    const char* stamp;
};

class Stamp : public ::testing::TestWithParam<stamp_case> {};

TEST_P(Stamp, IsTheLocalTimeWithMilliseconds) {
    const stamp_case& c = GetParam();
    // Must stay alive until the stamp is formatted, since its destructor puts the machine's zone
    // back.
    const time_zone zone(c.zone);
    char stamp[kStampSize];
    format_stamp(stamp, c.seconds, c.milliseconds);
    EXPECT_STREQ(stamp, c.stamp);
}

// 1798400000 seconds is 20814 whole days and 70400 seconds, which is 19:33:20. POSIX zone signs
// count westwards: XXX-02 is two hours ahead of UTC, so 01:00 becomes 03:00, and XXX+05 is five
// hours behind, so 01:00 becomes 20:00 of the day before.
const stamp_case kStamps[] = {
    {"Epoch", "UTC0", 0, 0, "00:00:00.000 "},
    {"EveryFieldTwoDigits", "UTC0", 3600 + 2 * 60 + 3, 45, "01:02:03.045 "},
    {"LastMillisecondOfTheDay", "UTC0", 86400 - 1, 999, "23:59:59.999 "},
    {"HundredsOfMilliseconds", "UTC0", 1798400000, 120, "19:33:20.120 "},
    {"ZoneEastOfUtc", "XXX-02", 3600, 7, "03:00:00.007 "},
    {"ZoneWestOfUtcAcrossMidnight", "XXX+05", 3600, 500, "20:00:00.500 "},
};
INSTANTIATE_TEST_SUITE_P(Trace, Stamp, ::testing::ValuesIn(kStamps),
                         [](const auto& info) { return std::string(info.param.name); });

class trace_test : public output_test {
protected:
    // The switches go back to their defaults before the base class cleans up.
    void TearDown() override {
        trace_timestamps = false;
        trace_enabled = true;
        output_test::TearDown();
    }
};

// MIDI (played: the first argument counts), a string, a float and an int: a decoded message of
// several lines.
const bytes_t kMessage = message("/midi", {midi(0x90, 0x3C, 0x64), str("hello"), f32(1.5f), i32(7)});

TEST_F(trace_test, WithoutTimestampsTheTraceIsTheCodecsOwn) {
    ASSERT_EQ(play(kMessage), 0);
    const std::string plain = trace;
    trace.clear();
    trace_timestamps = true;
    ASSERT_EQ(play(kMessage), 0);
    const std::vector<std::string> plain_lines = lines_of(plain);
    const std::vector<std::string> stamped_lines = lines_of(trace);
    ASSERT_EQ(stamped_lines.size(), plain_lines.size()) << trace;
    ASSERT_GE(plain_lines.size(), 6u) << plain;  // header, four arguments, [MIDI_OUT]
    EXPECT_EQ(plain_lines[0], "[/midi] timetag 0.1 (4 args), Method Arg: 0x00000000");
    for (size_t i = 0; i < plain_lines.size(); ++i) {
        EXPECT_FALSE(stamped(plain_lines[i])) << plain_lines[i];
        ASSERT_TRUE(stamped(stamped_lines[i])) << stamped_lines[i];
        // Cutting the 13 characters of the stamp must leave the plain line, so stamps change
        // nothing else in the text.
        EXPECT_EQ(stamped_lines[i].substr(kStampSize - 1), plain_lines[i]);
    }
    EXPECT_EQ(trace.back(), '\n');
}

TEST_F(trace_test, TheLinesOfOneMessageShareTheirStamp) {
    trace_timestamps = true;
    ASSERT_EQ(play(kMessage), 0);
    const std::vector<std::string> lines = lines_of(trace);
    ASSERT_GE(lines.size(), 5u);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(lines[i].substr(0, kStampSize), lines[0].substr(0, kStampSize));
}

TEST_F(trace_test, TheStampIsTheTimeOfPrinting) {
    trace_timestamps = true;
    char before[kStampSize];
    char after[kStampSize];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The division drops the part below a millisecond. before and after must be cut in the same
    // way as the printed stamp, or the comparisons below could fail within one millisecond.
    format_stamp(before, now.tv_sec, static_cast<int32_t>(now.tv_nsec / 1000000));
    ::testing::internal::CaptureStdout();
    trace_line("[MIDI_OUT] %02X %02X\n", 0xC0u, 0x05u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    clock_gettime(CLOCK_REALTIME, &now);
    format_stamp(after, now.tv_sec, static_cast<int32_t>(now.tv_nsec / 1000000));
    ASSERT_TRUE(stamped(out)) << out;
    const std::string stamp = out.substr(0, kStampSize - 1);
    EXPECT_GE(stamp, std::string(before)) << before;  // the same day: the text orders like the time
    EXPECT_LE(stamp, std::string(after)) << after;
    EXPECT_EQ(out.substr(kStampSize - 1), "[MIDI_OUT] C0 05\n");
}

TEST_F(trace_test, QuietLeavesOutStampedLinesToo) {
    trace_timestamps = true;
    trace_enabled = false;
    ::testing::internal::CaptureStdout();
    trace_line("[MIDI_IN] 90 3C 64\n");
    trace_message(nullptr, 0);  // not even looked at
    // Unlike the two calls above, report_line prints even with the trace off, so its line is the
    // only one captured and the stamp check applies to it.
    report_line("Invalid OSC packet, status %d\n", -2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stamped(out)) << out;
    EXPECT_EQ(out.substr(kStampSize - 1), "Invalid OSC packet, status -2\n");
}

// Both threads trace at once: every line must come out whole, stamp and text together, and the
// lines of a decoded message side by side.
TEST_F(trace_test, LinesFromBothThreadsStayWhole) {
    trace_timestamps = true;
    constexpr int kRounds = 300;
    ::testing::internal::CaptureStdout();
    std::thread timer_thread([] {
        // i % 128 keeps the note within 00 to 7F, the range the pattern below accepts for its two
        // digits.
        for (int i = 0; i < kRounds; ++i) trace_line("[MIDI_IN] 90 %02X 64\n", static_cast<unsigned>(i % 128));
    });
    for (int i = 0; i < kRounds; ++i) {
        KAVREL_OSC_ParsePacket(kMessage.data(), static_cast<uint32_t>(kMessage.size()), parse_root);
    }
    // The thread has to finish before the capture is taken, or its last lines would be missing
    // from the count.
    timer_thread.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string whole(
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} "
        "(\\[MIDI_IN\\] 90 [0-7][0-9A-F] 64|\\[MIDI_OUT\\] 90 3C 64|"
        "\\[/midi\\] (timetag 0\\.1 \\(4 args\\), Method Arg: 0x00000000|0: 90 3C 64 \\(MIDI\\)|1: 'hello'|"
        "2: 1\\.500 \\(float32\\)|3: 7 \\(int32\\)))");
    const std::vector<std::string> lines = lines_of(out);
    // Each round gives seven lines: one [MIDI_IN] from the thread, then the header, four arguments
    // and [MIDI_OUT] from the message. 300 rounds make 2100.
    ASSERT_EQ(lines.size(), kRounds * 7u);
    int midi_in = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(matches(lines[i], whole)) << "line " << i << ": " << lines[i];
        if (lines[i].find("[MIDI_IN]") != std::string::npos) {
            ++midi_in;
        } else if (lines[i].find("timetag") != std::string::npos) {
            ASSERT_LT(i + 4, lines.size());
            // The four lines after a header must be the arguments. A [MIDI_IN] line may fall
            // between the last argument and [MIDI_OUT], so that place is not checked.
            for (size_t k = 1; k <= 4; ++k) EXPECT_NE(lines[i + k].find("[/midi] "), std::string::npos) << i + k;
        }
    }
    EXPECT_EQ(midi_in, kRounds);
    EXPECT_EQ(count_of(out, "[MIDI_OUT] 90 3C 64\n"), kRounds);
}

}  // namespace
