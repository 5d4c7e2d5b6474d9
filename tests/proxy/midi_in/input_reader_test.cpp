// The input's reading thread on the double: it reads when its source wakes it (and, for the
// wake-up client, once more shortly after), not every millisecond, and nothing after it stops. An
// eventfd stands in for the sequencer client's descriptor (run under ThreadSanitizer too).
#include "input_reader.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input_reading.h"
#include "proxy_test_support.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;

constexpr int kGenerousWaitMs = 10000;
// Long enough for a 1 ms poll to have run many times over.
constexpr auto kQuietSpell = std::chrono::milliseconds(40);

int wake_fd = -1;
std::atomic<int> acknowledged{0};

void acknowledge_wake() {
    uint64_t count = 0;
    if (read(wake_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) acknowledged.fetch_add(1);
}

class input_reader_test : public ::testing::Test {
protected:
    void SetUp() override {
        pm_double::reset();
        Pm_Initialize();
        ASSERT_NO_FATAL_FAILURE(open_proxy_socket(peer.address()));
        ASSERT_NO_FATAL_FAILURE(open_input_device());
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(wake_fd, 0);
        acknowledged = 0;
        ::testing::internal::CaptureStdout();
    }

    void TearDown() override {
        stop_input_reader();
        ::testing::internal::GetCapturedStdout();
        close_input_side();
        close(wake_fd);
        pm_double::reset();
    }

    static void wake() {
        const uint64_t one = 1;
        ASSERT_EQ(write(wake_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }

    static bool eventually(bool (*condition)()) {
        for (int waited = 0; waited < kGenerousWaitMs; ++waited) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    udp_peer peer;
};

TEST_F(input_reader_test, ReadsNothingUntilWokenThenForwardsAtOnce) {
    ASSERT_EQ(start_input_reader({wake_fd, acknowledge_wake}), 0);
    pm_double::feed_short(0x90, 0x3C, 0x64);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::reads(), 0);  // no poll while nothing woke it
    EXPECT_EQ(pm_double::pending(), 1);
    EXPECT_FALSE(peer.receive(0).has_value());

    wake();
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    ASSERT_EQ(datagram->size(), 36u);
    EXPECT_EQ((*datagram)[32], 0x90);
    EXPECT_EQ((*datagram)[33], 0x3C);
    EXPECT_EQ((*datagram)[34], 0x64);
    EXPECT_TRUE(eventually([] { return acknowledged.load() == 1; }));  // the source was emptied

    // After the wake-up and its one trailing read, the thread sleeps again.
    std::this_thread::sleep_for(kQuietSpell);
    const int reads = pm_double::reads();
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::reads(), reads);
}

TEST_F(input_reader_test, OneWakeUpSendsEverythingReadInBundlesOfEightInOrder) {
    ASSERT_EQ(start_input_reader({wake_fd, acknowledge_wake}), 0);
    for (uint8_t i = 0; i < 20; ++i) pm_double::feed_short(0xB0, i, 0x40);
    wake();
    std::vector<uint8_t> controllers;
    std::vector<size_t> sizes;
    while (controllers.size() < 20) {
        const auto datagram = peer.receive(kGenerousWaitMs);
        ASSERT_TRUE(datagram.has_value());
        sizes.push_back(datagram->size());
        for (size_t at = 16; at + 20 <= datagram->size(); at += 20) controllers.push_back((*datagram)[at + 17]);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{16 + 8 * 20, 16 + 8 * 20, 16 + 4 * 20}));
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(controllers[i], i);
}

// PortMidi's client may get an event a moment after the proxy's own client woke the thread: one
// more read follows each wake-up, with no further signal, and then the thread sleeps again.
TEST_F(input_reader_test, EachWakeUpIsFollowedByOneMoreReadForEventsThatCameLate) {
    ASSERT_EQ(start_input_reader({wake_fd, acknowledge_wake}), 0);
    wake();
    // Each read finds the input empty at once: one Pm_Read each.
    ASSERT_TRUE(eventually([] { return pm_double::reads() >= 2; }));
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::reads(), 2);

    // An event that arrives once the thread sleeps waits for the next wake-up.
    pm_double::feed_short(0x80, 0x3C, 0x00);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::pending(), 1);
    wake();
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ((*datagram)[32], 0x80);
}

TEST_F(input_reader_test, NothingIsReadAfterTheStop) {
    ASSERT_EQ(start_input_reader({wake_fd, acknowledge_wake}), 0);
    stop_input_reader();
    const int reads = pm_double::reads();
    pm_double::feed_short(0x90, 0x3C, 0x64);
    wake();
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::reads(), reads);
    EXPECT_EQ(pm_double::pending(), 1);
    stop_input_reader();  // a second stop does nothing
    EXPECT_EQ(start_input_reader({wake_fd, acknowledge_wake}), 0);  // and it can start again
}

TEST_F(input_reader_test, ABrokenSourceFallsBackToReadingEveryMillisecond) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[1]);  // its reading end now reports a hang-up forever
    ASSERT_EQ(start_input_reader({ends[0], acknowledge_wake}), 0);
    pm_double::feed_short(0x90, 0x40, 0x10);  // never signalled
    const auto datagram = peer.receive(kGenerousWaitMs);
    stop_input_reader();
    close(ends[0]);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ((*datagram)[33], 0x40);
    EXPECT_EQ(acknowledged.load(), 0);
}

std::atomic<int> followed{0};
int count_follow() {
    followed.fetch_add(1);
    return wake_fd;
}

// The main thread reopened the streams (devices came or went): once it lets go of the streams,
// the thread follows the inputs and reads what they hold, without a wake-up of its source.
TEST_F(input_reader_test, AChangeOfDevicesIsFollowedOnceTheStreamsAreLetGo) {
    followed = 0;
    ASSERT_EQ(start_input_reader({wake_fd, acknowledge_wake, count_follow}), 0);
    {
        const std::lock_guard streams(midi_streams_mutex);  // as reopening the streams does
        pm_double::feed_short(0x90, 0x3E, 0x22);
        input_devices_changed();
        std::this_thread::sleep_for(kQuietSpell);
        EXPECT_EQ(followed.load(), 0);
        EXPECT_EQ(pm_double::reads(), 0);
    }
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ((*datagram)[33], 0x3E);
    EXPECT_EQ(followed.load(), 1);
    EXPECT_EQ(acknowledged.load(), 0);
}

// The main thread held the streams through the wake-up's read and the trailing one (closing an
// output that went, say, without touching the inputs): the wake-up was emptied, so no further
// signal comes for what it brought. The thread tries again each millisecond until it reads.
TEST_F(input_reader_test, ReadsSkippedWhileTheStreamsWereHeldAreTriedAgainUntilDone) {
    ASSERT_EQ(start_input_reader({wake_fd, acknowledge_wake}), 0);
    {
        const std::lock_guard streams(midi_streams_mutex);
        pm_double::feed_short(0x90, 0x41, 0x33);
        wake();
        ASSERT_TRUE(eventually([] { return acknowledged.load() == 1; }));
        std::this_thread::sleep_for(kQuietSpell);  // the trailing read is skipped too
        EXPECT_EQ(pm_double::reads(), 0);
    }
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ((*datagram)[33], 0x41);
    EXPECT_EQ(acknowledged.load(), 1);  // no further wake-up brought it
    // Read, the thread sleeps again: no read every millisecond from then on.
    std::this_thread::sleep_for(kQuietSpell);
    const int reads = pm_double::reads();
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::reads(), reads);
}

// PortMidi's own client's descriptor as the source: the reading empties it (the double's Pm_Read
// empties the eventfd, as PortMidi's read empties its client's queue).
wake_source_t portmidi_own_source(void (*backlog)() = nullptr) {
    return wake_source_t{wake_fd, nullptr, count_follow, -1, backlog, true};
}

// What one wake-up with one event costs in reads of the input: the event and the read that finds
// the input drained, and for the wake-up client one more a moment later, which PortMidi's own
// descriptor never needs (PortMidi has each event when it turns readable).
struct wake_up_reads_case {
    const char* name;
    bool portmidi_own;
    int reads;         // Pm_Read calls by the time the thread sleeps again
    int acknowledged;  // the source emptied by the reader itself
};

class WakeUpReads : public input_reader_test, public ::testing::WithParamInterface<wake_up_reads_case> {};

TEST_P(WakeUpReads, OneEventIsReadOnceThenTheThreadSleeps) {
    const wake_up_reads_case& c = GetParam();
    if (c.portmidi_own) pm_double::empty_on_read(wake_fd);
    ASSERT_EQ(start_input_reader(c.portmidi_own ? portmidi_own_source() : wake_source_t{wake_fd, acknowledge_wake}), 0);
    pm_double::feed_short(0x90, 0x3C, 0x64);
    wake();
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ((*datagram)[33], 0x3C);
    ASSERT_TRUE(eventually([] { return pm_double::reads() >= 2; }));
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::reads(), c.reads);
    EXPECT_EQ(acknowledged.load(), c.acknowledged);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::reads(), c.reads);  // asleep
}

INSTANTIATE_TEST_SUITE_P(Sources, WakeUpReads,
                         ::testing::Values(wake_up_reads_case{"WakeUpClient", false, 3, 1},
                                           wake_up_reads_case{"PortMidisOwnDescriptor", true, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// PortMidi's client readable while no input of PortMidi's is open (nothing reads it empty): the
// thread does not spin on it, and waits on it again once it follows the inputs.
TEST_F(input_reader_test, PortMidisDescriptorThatNoReadEmptiesIsLeftUntilTheInputsAreFollowed) {
    {
        const lock_holder streams(midi_streams_mutex);
        if (port_open(midi_in)) Pm_Close(midi_in.stream);
        midi_in = midi_port_t{};
    }
    pm_double::empty_on_read(wake_fd);
    followed = 0;
    ASSERT_EQ(start_input_reader(portmidi_own_source()), 0);
    wake();  // stays readable: no Pm_Read
    std::this_thread::sleep_for(kQuietSpell);
    ASSERT_NO_FATAL_FAILURE(open_input_device());
    pm_double::feed_short(0x90, 0x41, 0x11);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(pm_double::pending(), 1);  // not waited on
    EXPECT_EQ(pm_double::reads(), 0);
    input_devices_changed();
    const auto datagram = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ((*datagram)[33], 0x41);
    EXPECT_EQ(followed.load(), 1);
    wake();  // waited on again, and emptied by the read
    pm_double::feed_short(0x80, 0x41, 0x00);
    const auto next = peer.receive(kGenerousWaitMs);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ((*next)[32], 0x80);
}

std::vector<int> backlog_at;  // the reads made by each time the reader feared a backlog
std::mutex backlog_mutex;
void note_backlog() {
    const std::lock_guard lock(backlog_mutex);
    backlog_at.push_back(pm_double::reads());
}

std::vector<int> backlogs() {
    const std::lock_guard lock(backlog_mutex);
    return backlog_at;
}

// A wake-up after a long sleep asks for a drop of the kernel's before it reads (the kernel tells
// it to the first read only, which PortMidi would take for "nothing more").
TEST_F(input_reader_test, AWakeUpAfterALongSleepFearsABacklogBeforeItReads) {
    backlog_at.clear();
    pm_double::empty_on_read(wake_fd);
    ASSERT_EQ(start_input_reader(portmidi_own_source(note_backlog)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kQuietMs));
    pm_double::feed_short(0x90, 0x3C, 0x64);
    wake();
    ASSERT_TRUE(peer.receive(kGenerousWaitMs).has_value());
    EXPECT_EQ(backlogs(), std::vector<int>{0});
}

// A long read fears one every kEventsPerAcknowledge events, before the next read of the input.
TEST_F(input_reader_test, ALongReadFearsABacklogAsItGoesOn) {
    backlog_at.clear();
    pm_double::empty_on_read(wake_fd);
    ASSERT_EQ(start_input_reader(portmidi_own_source(note_backlog)), 0);
    for (int i = 0; i < 300; ++i) pm_double::feed_short(0xB0, static_cast<uint8_t>(i % 128), 0x40);
    wake();
    ASSERT_TRUE(eventually([] { return pm_double::pending() == 0 && pm_double::reads() >= 301; }));
    const std::vector<int> at = backlogs();
    ASSERT_FALSE(at.empty());
    // (A stall of the test's own before the wake-up may add one before the first read.)
    EXPECT_EQ(at.back(), static_cast<int>(kEventsPerAcknowledge));
}

TEST(input_wakeup, NoWakeUpOffTheAlsaSequencer) {
    pm_double::reset();
    Pm_Initialize();
    for (int32_t device = -1; device <= pm_double::kDeviceCount; ++device) {
        EXPECT_FALSE(sequencer_input(device)) << device;
    }
    wake_source_t source{123, nullptr};
    EXPECT_EQ(open_sequencer_wakeup(0, &source), -1);
    EXPECT_EQ(source.fd, 123);  // untouched
    EXPECT_FALSE(start_input_wakeup(0));
    stop_input_wakeup();  // nothing to stop
    input_devices_changed();  // no reading thread: nothing
    pm_double::reset();
}

}  // namespace
