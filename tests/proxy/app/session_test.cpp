// The session's start of the schedule while the input is already being read on another thread:
// a scheduler that cannot start leaves every setting the reading thread reads as it was (run
// under ThreadSanitizer too, which would see a write to a setting the reader reads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proxy_test_support.h"
#include "scheduler_testing.h"
#include "session.h"
#include "settings.h"
#include "timetag_clock.h"
#include "totals_testing.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using osc_packets::word_at;

constexpr int kGenerousWaitMs = 10000;

// --timetags and --quiet on (the input's trace lines would land among what start_timetags
// prints), input 0 open and read every millisecond by the double's timer thread, output 1 open,
// the input's datagrams going to `peer`.
class timetags_start_test : public ::testing::Test {
protected:
    void SetUp() override {
        pm_double::reset();
        reset_totals();
        clear_schedule();
        Pm_Initialize();
        timetags_enabled = true;
        trace_enabled = false;
        ASSERT_NO_FATAL_FAILURE(open_proxy_socket(peer.address()));
        ASSERT_EQ(open_output_device(), pmNoError);
        open_input_device();
        ASSERT_EQ(Pt_Start(1, poll_midi_input, nullptr), ptNoError);
    }

    void TearDown() override {
        Pt_Stop();
        traced(trace, [] { stop_scheduler(); });
        close_input_side();
        close_output_device();
        clear_schedule();
        timetags_enabled = false;
        trace_enabled = true;
        pm_double::reset();
    }

    // The timetag's seconds of the next datagram from the input.
    uint32_t next_bundle_seconds() {
        const auto datagram = peer.receive(kGenerousWaitMs);
        if (!datagram.has_value() || datagram->size() < 16) return UINT32_MAX;
        return word_at(*datagram, 8);
    }

    udp_peer peer;
    std::string trace;
};

TEST_F(timetags_start_test, ASchedulerThatCannotStartPlaysAtOnceAndTheInputKeepsItsTimes) {
    pm_double::feed_short(0x90, 0x3C, 0x64);
    EXPECT_NE(next_bundle_seconds(), 0u);  // stamped with the time it was read

    // Input keeps coming, and being read on the timer's thread, while the scheduler fails to start.
    std::thread input([] {
        for (int i = 0; i < 100; ++i) {
            pm_double::feed_short(0xB0, 0x07, static_cast<uint8_t>(i));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    fail_next_scheduler_start();
    traced(trace, [] { start_timetags(); });
    input.join();
    EXPECT_EQ(trace, "ERROR: couldn't start the scheduler - every message is played at once\n"
                     "Reason: Resource temporarily unavailable\n");
    while (pm_double::pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    peer.drain();

    // The reader, which ran all along, still stamps the input's bundles.
    pm_double::feed_short(0x80, 0x3C, 0x00);
    EXPECT_NE(next_bundle_seconds(), 0u);

    // A bundle 300 ms ahead is played now, not held for a thread that is not there.
    const osc_timetag_t ahead = timetag_of(realtime_now_ns() + 300 * kNanosecondsPerMillisecond);
    traced(trace, [&] { play_short_message_at(ahead, 0x643C90, 3); });
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x90, 0x3C, 0x64)});
    EXPECT_EQ(scheduled_count(), 0u);
}

TEST_F(timetags_start_test, ASchedulerThatStartsHoldsABundleAheadForItsTime) {
    traced(trace, [] { start_timetags(); });
    EXPECT_THAT(trace, ::testing::StartsWith("Timetags: bundles ahead are played at their time, by a thread at "));
    const osc_timetag_t ahead = timetag_of(realtime_now_ns() + 5000 * kNanosecondsPerMillisecond);
    play_short_message_at(ahead, 0x643C90, 3);
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{});
    EXPECT_EQ(scheduled_count(), 1u);
    pm_double::feed_short(0x90, 0x3C, 0x64);
    EXPECT_NE(next_bundle_seconds(), 0u);
}

}  // namespace
