// The poll on the timer's own thread while the main thread opens the input: the two threads meet
// only where the proxy means them to (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "input_reading.h"
#include "proxy_test_support.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using osc_packets::word_at;

constexpr int kGenerousWaitMs = 10000;

class timer_thread_test : public ::testing::Test {
protected:
    void SetUp() override {
        pm_double::reset();
        Pm_Initialize();
        ASSERT_NO_FATAL_FAILURE(open_proxy_socket(peer.address()));
        ::testing::internal::CaptureStdout();
    }

    void TearDown() override {
        Pt_Stop();
        ::testing::internal::GetCapturedStdout();
        close_input_side();
        pm_double::reset();
    }

    // Waits until the poll has read everything fed so far.
    static bool drained() {
        for (int waited = 0; waited < kGenerousWaitMs; ++waited) {
            if (pm_double::pending() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    udp_peer peer;
};

TEST_F(timer_thread_test, InputOpenedWhileThePollRunsIsPickedUp) {
    ASSERT_EQ(Pt_Start(1, poll_midi_input, nullptr), ptNoError);
    pm_double::feed_short(0x90, 0x3C, 0x64);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the poll run with no input
    open_input_device();
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    ASSERT_EQ(datagram->size(), 36u);
    EXPECT_EQ((*datagram)[32], 0x90);
    EXPECT_EQ((*datagram)[33], 0x3C);
}

TEST_F(timer_thread_test, SysexFedPieceByPieceIsCompletedOverSeveralPolls) {
    open_input_device();
    ASSERT_EQ(Pt_Start(1, poll_midi_input, nullptr), ptNoError);
    pm_double::feed_event(0x067F7EF0);  // F0 7E 7F 06
    ASSERT_TRUE(drained());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // several polls find nothing
    pm_double::feed_event(0x0000F701);  // 01 F7
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    ASSERT_EQ(datagram->size(), 44u);
    EXPECT_EQ(word_at(*datagram, 32), 6u);
    EXPECT_EQ((*datagram)[36], 0xF0);
    EXPECT_EQ((*datagram)[41], 0xF7);
    EXPECT_FALSE(peer.receive(50).has_value());  // and nothing else, no short message
}

}  // namespace
