#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "device_life.h"
#include "proxy_test_support.h"
#include "scheduler_testing.h"
#include "settings.h"
#include "sysex_store.h"
#include "totals_testing.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;
using ::testing::Not;

// A real-time clock the test moves by hand (the scheduler thread may read it too).
constexpr int64_t kRealtimeOrigin = 1'800'000'000 * kNanosecondsPerSecond;  // a moment in 2027
std::atomic<int64_t> elapsed_ns{0};

int64_t fake_clock() { return kRealtimeOrigin + elapsed_ns; }

constexpr int64_t ms(int64_t n) { return n * kNanosecondsPerMillisecond; }

// The timetag `ahead_ns` after the fake clock's present moment.
osc_timetag_t in(int64_t ahead_ns) { return timetag_of(kRealtimeOrigin + elapsed_ns + ahead_ns); }

// When the schedule plays that timetag, on the real-time clock.
int64_t due_of(osc_timetag_t timetag) { return unix_ns_of(timetag); }

bytes_t note_at(osc_timetag_t timetag, int32_t note) {
    return bundle({message("/1/note", {i32(note), i32(100)})}, timetag.seconds, timetag.fraction);
}

// osc_packets::blob written another way: g++ 12 -O3 sees a false overread in that one when the
// data's size is not known where it is inlined (-Wstringop-overread).
arg_t sized_blob(const bytes_t& data) {
    arg_t a{'b', bytes_t(4 + ((data.size() + 3) & ~size_t{3}), 0)};
    const auto size = static_cast<uint32_t>(data.size());
    for (size_t i = 0; i < 4; ++i) a.data[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    std::copy(data.begin(), data.end(), a.data.begin() + 4);
    return a;
}

bytes_t blob_at(osc_timetag_t timetag, const bytes_t& data) {
    return bundle({message("/midi", {sized_blob(data)})}, timetag.seconds, timetag.fraction);
}

written_t note(uint8_t number) { return short_message(0x90, number, 100); }

// The double's output open, --timetags on, the schedule empty and on the fake clock.
class schedule_test : public output_test {
protected:
    void SetUp() override {
        output_test::SetUp();
        elapsed_ns = 0;
        timetags_enabled = true;
        set_schedule_clock(fake_clock);
        clear_schedule();
        reset_totals();
    }

    void TearDown() override {
        clear_schedule();
        set_schedule_clock(nullptr);
        timetags_enabled = false;
        reset_totals();
        output_test::TearDown();
    }

    // What the scheduler thread does when the real-time clock reaches `realtime_ns`, keeping its
    // trace.
    uint32_t play_until(int64_t realtime_ns) {
        return traced(trace, [realtime_ns] { return play_due(realtime_ns); });
    }

    uint32_t play_everything() { return play_until(INT64_MAX); }
};

// --- when a message is played ------------------------------------------------------------------

enum class expect { at_once, at_its_time };

struct timing_case {
    const char* name;
    bool timetags;
    bool lone;                 // a message on its own, not in a bundle
    osc_timetag_t (*timetag)();  // for a bundle
    expect played;
    const char* trace_line;    // a line the trace must hold, or ""
};

const timing_case kTimings[] = {
    {"LoneMessage", true, true, [] { return osc_timetag_t{0, 1}; }, expect::at_once, ""},
    {"Immediately", true, false, [] { return osc_timetag_t{0, 1}; }, expect::at_once, ""},
    {"ZeroZero", true, false, [] { return osc_timetag_t{0, 0}; }, expect::at_once, ""},
    {"OneSecondPast", true, false, [] { return in(-ms(1000)); }, expect::at_once, ""},
    {"NowExactly", true, false, [] { return in(0); }, expect::at_once, ""},
    {"OneMillisecondAhead", true, false, [] { return in(ms(1)); }, expect::at_its_time, ""},
    {"ThreeHundredMillisecondsAhead", true, false, [] { return in(ms(300)); }, expect::at_its_time, ""},
    {"TenSecondsAhead", true, false, [] { return in(ms(10'000)); }, expect::at_its_time, ""},
    {"MoreThanTenSecondsAhead", true, false, [] { return in(ms(10'001)); }, expect::at_once,
     " is 10.001 s ahead (more than 10 s): played at once\n"},
    {"AYearAhead", true, false, [] { return in(ms(365LL * 86'400'000)); }, expect::at_once,
     " is 31536000.000 s ahead (more than 10 s): played at once\n"},
    {"AheadWithoutTheOption", false, false, [] { return in(ms(300)); }, expect::at_once, ""},
};

class Timing : public schedule_test, public ::testing::WithParamInterface<timing_case> {};

TEST_P(Timing, PlaysAtOnceOrAtTheTimetag) {
    const timing_case& c = GetParam();
    timetags_enabled = c.timetags;
    const osc_timetag_t timetag = c.timetag();
    play(c.lone ? message("/1/note", {i32(60), i32(100)}) : note_at(timetag, 60));
    if (c.played == expect::at_once) {
        EXPECT_EQ(pm_double::written(), std::vector<written_t>{note(60)});
        EXPECT_EQ(scheduled_count(), 0u);
        EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3C 64\n"));
    } else {
        EXPECT_EQ(pm_double::written(), std::vector<written_t>{});
        EXPECT_EQ(scheduled_count(), 1u);
        EXPECT_THAT(trace, Not(HasSubstr("[MIDI_OUT]")));
        const int64_t due = due_of(timetag);
        EXPECT_EQ(play_until(due - 1), 0u);
        EXPECT_EQ(play_until(due), 1u);
        EXPECT_EQ(pm_double::written(), std::vector<written_t>{note(60)});
        EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3C 64\n"));  // printed when played
    }
    if (c.trace_line[0] != '\0') {
        char expected[96];
        std::snprintf(expected, sizeof expected, "### Timetag %u.%u%s", timetag.seconds, timetag.fraction,
                      c.trace_line);
        EXPECT_THAT(trace, HasSubstr(expected));
    } else {
        EXPECT_THAT(trace, Not(HasSubstr("###")));
    }
}

INSTANTIATE_TEST_SUITE_P(Schedule, Timing, ::testing::ValuesIn(kTimings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(schedule_test, EveryMessageOfABundlePlaysAtItsTimetagWhateverItsKind) {
    const osc_timetag_t later = in(ms(50));
    play(bundle({message("/1/note", {i32(60)}), message("/3/programchange", {i32(5)}),
                 message("/mcmpp/pitch/2", {i32(0)}), message("/midi", {midi(0xB0, 7, 100)}),
                 message("/midi", {sized_blob({0xF0, 0x7E, 0xF7})})},
                later.seconds, later.fraction));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{});
    EXPECT_EQ(scheduled_count(), 5u);
    EXPECT_EQ(play_until(due_of(later)), 5u);
    EXPECT_EQ(pm_double::written(),
              (std::vector<written_t>{short_message(0x90, 0x3C, 0x7F), short_message(0xC2, 0x05, 0x00),
                                      short_message(0xE1, 0x00, 0x40), short_message(0xB0, 0x07, 0x64),
                                      sysex({0xF0, 0x7E, 0xF7})}));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] C2 05\n"));
}

// --- order ---------------------------------------------------------------------------------------

TEST_F(schedule_test, MessagesDueTogetherKeepTheirArrivalOrder) {
    const osc_timetag_t t = in(ms(100));
    play(bundle({message("/1/note", {i32(60), i32(100)}), message("/1/note", {i32(61), i32(100)})}, t.seconds,
                t.fraction));
    play(note_at(t, 62));
    play(note_at(t, 63));
    EXPECT_EQ(play_everything(), 4u);
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{note(60), note(61), note(62), note(63)}));
}

// The clock moves on between any two readings. Were a due time worked out on arrival against
// another clock (the monotonic one, say), one timetag would give each message another due time.
int64_t moving_clock() { return kRealtimeOrigin + (elapsed_ns += 5); }

TEST_F(schedule_test, MessagesWithOneTimetagKeepTheirOrderWhileTheClockMoves) {
    const osc_timetag_t t = in(ms(100));
    set_schedule_clock(moving_clock);
    for (uint8_t n = 0; n < 10; ++n) play(note_at(t, n));
    EXPECT_EQ(play_everything(), 10u);
    std::vector<written_t> expected;
    for (uint8_t n = 0; n < 10; ++n) expected.push_back(note(n));
    EXPECT_EQ(pm_double::written(), expected);
}

TEST_F(schedule_test, ABundleArrivingLaterButDueEarlierPlaysFirst) {
    play(note_at(in(ms(200)), 60));
    play(note_at(in(ms(100)), 61));
    EXPECT_EQ(play_until(due_of(in(ms(150)))), 1u);
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{note(61)});
    EXPECT_EQ(play_everything(), 1u);
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{note(61), note(60)}));
}

TEST_F(schedule_test, AMessagePlayedAtOnceComesAfterWhatIsAlreadyDue) {
    play(note_at(in(ms(100)), 60));
    play(note_at(in(ms(300)), 61));
    elapsed_ns = ms(150);  // the first is due, the thread has not played it yet
    play(message("/1/note", {i32(62), i32(100)}));
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{note(60), note(62)}));
    EXPECT_EQ(scheduled_count(), 1u);
}

TEST_F(schedule_test, ManyMessagesComeOutByDueTimeThenByArrival) {
    // Due times from a small set, so that many share one; the note number records arrival.
    std::mt19937 random(7);
    std::vector<std::pair<int64_t, uint8_t>> expected;
    for (uint8_t n = 0; n < 120; ++n) {
        const osc_timetag_t t = in(ms(1 + random() % 9));
        play(note_at(t, n));
        expected.emplace_back(due_of(t), n);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(play_everything(), 120u);
    std::vector<written_t> in_order;
    for (const auto& [due, n] : expected) in_order.push_back(note(n));
    EXPECT_EQ(pm_double::written(), in_order);
}

// --- the guards ----------------------------------------------------------------------------------

TEST_F(schedule_test, OneMessageBeyondAFullScheduleIsDroppedCountedAndTraced) {
    const osc_timetag_t t = in(ms(500));
    for (uint32_t i = 0; i < kScheduleCapacity; ++i) play_short_message_at(t, 0x80 | (i % 128) << 8, 3);
    EXPECT_EQ(scheduled_count(), kScheduleCapacity);
    play(bundle({message("/1/note", {i32(60), i32(100)}), message("/3/aftertouch", {i32(9)}),
                 message("/midi", {sized_blob({0xF0, 0x01, 0xF7})})},
                t.seconds, t.fraction));
    EXPECT_THAT(trace, HasSubstr("### Schedule full (8192 messages waiting): 90 3C 64 dropped\n"));
    EXPECT_THAT(trace, HasSubstr("### Schedule full (8192 messages waiting): D2 09 dropped\n"));
    EXPECT_THAT(trace, HasSubstr("### Schedule full (8192 messages waiting): SysEx stream with 3 bytes dropped\n"));
    EXPECT_EQ(totals.messages_dropped.load(), 2u);
    EXPECT_EQ(totals.sysex_dropped.load(), 1u);
    EXPECT_EQ(output_sysex[0].length, 0u);  // the dropped SysEx is not left to grow

    EXPECT_EQ(play_everything(), kScheduleCapacity);
    const auto written = pm_double::written();
    ASSERT_EQ(written.size(), kScheduleCapacity);
    for (uint32_t i = 0; i < kScheduleCapacity; ++i) ASSERT_EQ(written[i], short_message(0x80, i % 128, 0)) << i;

    // Room again once played.
    play(note_at(in(ms(600)), 61));
    EXPECT_EQ(scheduled_count(), 1u);
}

// --- SysEx ---------------------------------------------------------------------------------------

TEST_F(schedule_test, ASysexOverSeveralBlobsIsWrittenWhenTheBlobHoldingItsEndIsDue) {
    play(blob_at(in(ms(100)), {0xF0, 0x01, 0x02}));
    play(blob_at(in(ms(120)), {0x03, 0x04}));
    EXPECT_EQ(scheduled_count(), 0u);  // nothing to play until the end byte
    play(note_at(in(ms(150)), 60));
    play(blob_at(in(ms(200)), {0x05, 0xF7}));
    EXPECT_EQ(scheduled_count(), 2u);
    EXPECT_EQ(play_until(due_of(in(ms(199)))), 1u);
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{note(60)});
    EXPECT_EQ(play_until(due_of(in(ms(200)))), 1u);
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{note(60), sysex({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7})}));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] SysEx stream with 7 bytes.\n"));
}

TEST_F(schedule_test, ASysexWhoseEndArrivesDueAtOncePlaysAtOnce) {
    play(blob_at(in(ms(100)), {0xF0, 0x01}));
    play(message("/midi", {sized_blob({0x02, 0xF7})}));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{sysex({0xF0, 0x01, 0x02, 0xF7})});
    EXPECT_EQ(scheduled_count(), 0u);
}

TEST_F(schedule_test, AWaitingSysexKeepsItsBytesWhileTheNextOneIsGathered) {
    const bytes_t first = concat({{0xF0}, counting(1000, 1), {0xF7}});
    const bytes_t second = concat({{0xF0}, counting(3000, 9), {0xF7}});
    play(blob_at(in(ms(300)), first));
    play(blob_at(in(ms(100)), bytes_t(second.begin(), second.begin() + 1500)));
    play(blob_at(in(ms(100)), bytes_t(second.begin() + 1500, second.end())));
    EXPECT_EQ(play_everything(), 2u);
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{sysex(second), sysex(first)}));
}

TEST_F(schedule_test, SysexBytesPlayedOutOfOrderAreGivenBackAndTheStoreIsUsedRoundAgain) {
    // Six SysEx of nearly a quarter of the store each, never more than four waiting:
    // E no longer fits at the end and goes to the start, F fills the hole B left, and C, F, E, D
    // give their bytes back in another order than they took them.
    const uint32_t size = kScheduleSysexBytes / 4 - 72;
    std::vector<bytes_t> sysexes;
    for (uint8_t i = 0; i < 6; ++i) sysexes.push_back(concat({{0xF0}, counting(size - 2, i), {0xF7}}));
    const auto& [a, b, c, d, e, f] = std::tie(sysexes[0], sysexes[1], sysexes[2], sysexes[3], sysexes[4], sysexes[5]);
    play(blob_at(in(ms(100)), a));
    play(blob_at(in(ms(200)), b));
    play(blob_at(in(ms(300)), c));
    EXPECT_EQ(play_until(due_of(in(ms(100)))), 1u);
    play(blob_at(in(ms(600)), d));
    play(blob_at(in(ms(500)), e));
    EXPECT_EQ(scheduled_count(), 4u);
    EXPECT_EQ(play_until(due_of(in(ms(200)))), 1u);
    play(blob_at(in(ms(400)), f));
    EXPECT_EQ(scheduled_count(), 4u);
    EXPECT_EQ(play_until(due_of(in(ms(400)))), 2u);
    EXPECT_EQ(play_until(due_of(in(ms(500)))), 1u);
    EXPECT_EQ(play_until(due_of(in(ms(600)))), 1u);
    EXPECT_EQ(totals.sysex_dropped.load(), 0u);
    EXPECT_EQ(pm_double::written(),
              (std::vector<written_t>{sysex(a), sysex(b), sysex(c), sysex(f), sysex(e), sysex(d)}));
    // All given back: four fit again.
    for (int i = 0; i < 4; ++i) play(blob_at(in(ms(100)), a));
    EXPECT_EQ(scheduled_count(), 4u);
}

TEST_F(schedule_test, ASysexFindingNoRoomForItsBytesIsDroppedCountedAndTraced) {
    const bytes_t big = concat({{0xF0}, counting(kSysexBufferSize - 2, 3), {0xF7}});
    const osc_timetag_t t = in(ms(100));
    // Each takes a little more than a quarter of the store with its header: the fourth finds no room.
    for (int i = 0; i < 4; ++i) play(blob_at(t, big));
    EXPECT_EQ(scheduled_count(), 3u);
    EXPECT_THAT(trace, HasSubstr("### Schedule full (no room for its bytes): SysEx stream with 1048576 bytes dropped\n"));
    EXPECT_EQ(totals.sysex_dropped.load(), 1u);
    EXPECT_EQ(totals.messages_dropped.load(), 0u);
    // A short message still finds room.
    play(note_at(t, 60));
    EXPECT_EQ(play_everything(), 4u);
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{sysex(big), sysex(big), sysex(big), note(60)}));
    // Once played, the store is empty again: the largest SysEx fits.
    play(blob_at(in(ms(100)), big));
    EXPECT_EQ(scheduled_count(), 1u);
}

// --- the thread, on the real clocks --------------------------------------------------------------

class scheduler_thread_test : public schedule_test {
protected:
    void SetUp() override {
        schedule_test::SetUp();
        set_schedule_clock(nullptr);
        ASSERT_GE(start_scheduler(), 0);
    }

    void TearDown() override {
        traced(trace, [] { stop_scheduler(); });
        schedule_test::TearDown();
    }

    static osc_timetag_t from_now(int64_t ahead_ns) { return timetag_of(realtime_now_ns() + ahead_ns); }

    // Waits (up to 5 s) until the double has recorded `count` writes.
    static bool wait_for_writes(size_t count) {
        for (int i = 0; i < 5000 && pm_double::written().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pm_double::written().size() >= count;
    }
};

TEST_F(scheduler_thread_test, PlaysAWaitingMessageWhenItsTimeComesAndNotBefore) {
    const osc_timetag_t t = from_now(ms(400));
    play(note_at(t, 60));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{});
    ASSERT_TRUE(wait_for_writes(1));
    EXPECT_GE(realtime_now_ns(), unix_ns_of(t));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{note(60)});
    EXPECT_EQ(scheduled_count(), 0u);
}

TEST_F(scheduler_thread_test, AnEarlierArrivalWakesTheThreadFromALongerWait) {
    play(note_at(from_now(ms(5000)), 60));
    play(note_at(from_now(ms(30)), 61));
    ASSERT_TRUE(wait_for_writes(1));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{note(61)});
    EXPECT_EQ(scheduled_count(), 1u);
}

TEST_F(scheduler_thread_test, BothThreadsWritingLoseAndReorderNothing) {
    // Scheduled notes 0..99 due over the next 20 ms, while the main thread plays notes at once.
    for (uint8_t n = 0; n < 100; ++n) play(note_at(from_now(ms(20) * n / 100), n));
    for (uint8_t n = 0; n < 27; ++n) play(message("/2/note", {i32(n), i32(100)}));
    ASSERT_TRUE(wait_for_writes(127));
    std::vector<written_t> scheduled;
    std::vector<written_t> at_once;
    for (const written_t& w : pm_double::written()) (w.bytes[0] == 0x90 ? scheduled : at_once).push_back(w);
    std::vector<written_t> expected_scheduled;
    std::vector<written_t> expected_at_once;
    for (uint8_t n = 0; n < 100; ++n) expected_scheduled.push_back(note(n));
    for (uint8_t n = 0; n < 27; ++n) expected_at_once.push_back(short_message(0x91, n, 100));
    EXPECT_EQ(scheduled, expected_scheduled);
    EXPECT_EQ(at_once, expected_at_once);
}

TEST_F(scheduler_thread_test, AClockSteppedBackPlaysWhatWaitsAtOnceWithATraceLine) {
    elapsed_ns = 0;
    set_schedule_clock(fake_clock);
    play(note_at(in(ms(5000)), 60));
    play(note_at(in(ms(6000)), 61));
    ::testing::internal::CaptureStdout();
    elapsed_ns = -ms(3'600'000);  // an hour back: the notes would wait an hour
    const bool written = wait_for_writes(2);
    trace += ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(written);
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{note(60), note(61)}));
    EXPECT_THAT(trace, HasSubstr("### The real-time clock went back: 2 scheduled messages played at once\n"));
}

TEST_F(scheduler_thread_test, StoppingPlaysWhatStillWaitsAtOnceInItsOrder) {
    play(note_at(from_now(ms(9000)), 60));
    play(note_at(from_now(ms(8000)), 61));
    traced(trace, [] { stop_scheduler(); });
    EXPECT_THAT(trace, HasSubstr("### Stopping: 2 scheduled messages played at once\n"));
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{note(61), note(60)}));
    EXPECT_EQ(scheduled_count(), 0u);
}

// --- the schedule beside devices that come and go ----------------------------------------------

// The proxy's devices as at start (Keys In, Synth Out), the schedule's thread running on the real
// clock. The main thread reopens the streams the way the receive loop does (tend_devices holds the
// output lock while it does).
class schedule_devices_test : public ::testing::Test {
protected:
    void SetUp() override {
        pm_double::reset();
        reset_totals();
        Pm_Initialize();
        ASSERT_EQ(choose_device(midi_direction::input, kKeysIn), 0);
        ASSERT_EQ(choose_device(midi_direction::output, kSynthOut), 0);
        ::testing::internal::CaptureStdout();
        const int32_t opened = open_devices();
        timetags_enabled = true;
        const int32_t started = start_scheduler();
        trace += ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(opened, 0);
        ASSERT_GE(started, 0);
    }

    void TearDown() override {
        ::testing::internal::CaptureStdout();
        stop_scheduler();
        timetags_enabled = false;
        close_devices();
        trace += ::testing::internal::GetCapturedStdout();
        clear_schedule();
        reset_totals();
        pm_double::reset();
    }

    static constexpr int kKeysIn = 0;
    static constexpr int kSynthOut = 1;
    std::string trace;
};

TEST_F(schedule_devices_test, AnOutputLostAndBackWhileNotesWaitLosesOnlyWhatFellInTheGap) {
    constexpr uint32_t kNotes = 120;
    const int64_t start = realtime_now_ns();
    for (uint32_t n = 0; n < kNotes; ++n) {
        play_short_message_at(timetag_of(start + ms(30) + ms(60) * n / kNotes), 0x90u | n << 8 | 0x64u << 16, 3);
    }
    ::testing::internal::CaptureStdout();
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        pm_double::unplug(kSynthOut);
        tend_devices();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pm_double::plug(kSynthOut);
        tend_devices();
    }
    for (int i = 0; i < 2000 && scheduled_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    trace += ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(scheduled_count(), 0u);
    EXPECT_EQ(count_of(trace, "is gone - waiting for it to come back"), 3);
    EXPECT_EQ(count_of(trace, "is back."), 3);
    // Every note was written or counted as dropped, and those written kept their order.
    const auto written = pm_double::written_to(kSynthOut);
    EXPECT_EQ(written.size() + totals.messages_dropped.load(), kNotes);
    for (size_t i = 1; i < written.size(); ++i) EXPECT_LT(written[i - 1].bytes[1], written[i].bytes[1]) << i;
}

// A write of the scheduler that fails leaves PortMidi's shared output buffer blocked: the next
// note goes around it, with no word to the receive loop and no new scan.
TEST_F(schedule_devices_test, AfterAFailedWriteOfTheSchedulerTheNextNoteGoesAroundPortMidi) {
    pm_double::fail_writes(1);
    const int64_t start = realtime_now_ns();
    play_short_message_at(timetag_of(start + ms(20)), 0x643C90, 3);
    play_short_message_at(timetag_of(start + ms(40)), 0x643D90, 3);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 2000 && scheduled_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    trace += ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(scheduled_count(), 0u);
    EXPECT_EQ(totals.writes_failed.load(), 1u);
    const std::vector<pm_double::written_t> expected{{false, {0x90, 0x3D, 0x64}}};
    EXPECT_EQ(pm_double::written_to(kSynthOut), expected);
    const auto calls = pm_double::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "TERMINATE"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SEQUENCER_WRITE 90 3D 64"), 1);
}

// Two synths of one name: once a failed write blocks PortMidi's shared output buffer, neither can
// be written around it (their ports are not known by their names alone), and only a new scan
// unblocks it. The scheduler makes no scan (it would close every stream and read the inputs on
// the real-time thread): its write fails, and the main thread is asked for the scan through the
// descriptor the receive loop waits on.
class ScheduleBesideTwoOfOneName : public ::testing::Test {
protected:
    static constexpr int kSecondSynth = 8;

    // The trace is captured from the devices' opening to the test's own end_capture (the
    // scheduler's lines come from its thread meanwhile).
    void SetUp() override {
        pm_double::reset();
        reset_totals();
        pm_double::offer_devices({0, 1, kSecondSynth, 3});
        Pm_Initialize();
        ASSERT_EQ(choose_device(midi_direction::input, 0), 0);
        ASSERT_EQ(choose_device(midi_direction::output, 1), 0);
        ASSERT_EQ(choose_device(midi_direction::output, 2), 0);  // the second synth
        ::testing::internal::CaptureStdout();
        capturing = true;
        ASSERT_EQ(open_devices(), 0);
        timetags_enabled = true;
        ASSERT_GE(start_scheduler(), 0);
    }

    // Also after a test that stopped half-way: nothing left running, open or captured.
    void TearDown() override {
        stop_scheduler();
        timetags_enabled = false;
        close_devices();
        end_capture();
        clear_schedule();
        reset_totals();
        pm_double::reset();
    }

    void end_capture() {
        if (!capturing) return;
        capturing = false;
        trace += ::testing::internal::GetCapturedStdout();
    }

    bool capturing = false;
    std::string trace;
};

TEST_F(ScheduleBesideTwoOfOneName, TheSchedulerLeavesTheNewScanToTheMainThread) {
    const auto scans = [] {
        const auto calls = pm_double::calls();
        return std::count(calls.begin(), calls.end(), "TERMINATE");
    };
    const auto asked = [] {
        pollfd request{devices_request_descriptor(), POLLIN, 0};
        return poll(&request, 1, 0) == 1;
    };
    const auto played_all = [] {
        for (int i = 0; i < 2000 && scheduled_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return scheduled_count() == 0;
    };
    EXPECT_FALSE(asked());
    pm_double::fail_writes(1);
    const int64_t start = realtime_now_ns();
    play_short_message_at(timetag_of(start + ms(10)), 0x643C90, 3, 1);  // fails: PortMidi is blocked
    play_short_message_at(timetag_of(start + ms(30)), 0x643D90, 3, 0);  // cannot go around it
    ASSERT_TRUE(played_all());
    EXPECT_EQ(scans(), 0);
    EXPECT_TRUE(asked());
    serve_device_requests();
    EXPECT_EQ(scans(), 1);
    EXPECT_FALSE(asked());
    serve_device_requests();  // a request is served once
    EXPECT_EQ(scans(), 1);
    play_short_message_at(timetag_of(realtime_now_ns() + ms(10)), 0x643E90, 3, 0);
    ASSERT_TRUE(played_all());
    EXPECT_EQ(totals.writes_failed.load(), 2u);
    EXPECT_EQ(pm_double::written_to(1), std::vector<written_t>{short_message(0x90, 0x3E, 0x64)});
    stop_scheduler();
    close_devices();
    end_capture();
    EXPECT_THAT(trace, HasSubstr("ERROR: a write to MIDI OUT 1 'Double: Synth Out' failed - its port is not known by "
                                 "its name alone, and PortMidi scans its devices again first; what fails until a "
                                 "write succeeds again is counted, not shown\n"));
    EXPECT_EQ(count_of(trace, "ERROR: a write to MIDI OUT"), 2);
}

}  // namespace
