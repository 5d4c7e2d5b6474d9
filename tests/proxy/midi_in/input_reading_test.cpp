#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "input_reading.h"
#include "timetag_clock.h"
#include "proxy_test_support.h"
#include "settings.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using osc_packets::word_at;
using ::testing::HasSubstr;

// The double's input device 0 open and handed to the poll; the proxy's socket sends to `peer`.
class input_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The double is reset before Pm_Initialize and the device open, so that events, errors and
        // read counts of an earlier test are gone before anything here counts on them.
        pm_double::reset();
        Pm_Initialize();
        ASSERT_NO_FATAL_FAILURE(open_input_device());
        ASSERT_NO_FATAL_FAILURE(open_proxy_socket(peer.address()));
    }

    void TearDown() override {
        close_input_side();
        pm_double::reset();
    }

    void poll() {
        // Runs the callback on the test's own thread, without a timer, so everything it sends and
        // prints is complete when this returns.
        traced(trace, [] { poll_midi_input(0, nullptr); });
    }

    udp_peer peer;
    std::string trace;
};

using datagram_t = std::vector<uint8_t>;

// The one blob of a SysEx datagram, after checking the bundle around it.
datagram_t blob_of(const datagram_t& d) {
    // An empty bundle is the 16-byte head: "#bundle", its NUL and an 8-byte timetag of zero. The
    // comparison includes the timetag, so this helper fits only datagrams sent without timetags.
    const bytes_t head = osc_packets::bundle({}, 0, 0);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), d.begin()));
    EXPECT_EQ(word_at(d, 16), d.size() - 20);  // element size
    const bytes_t address = {'/', 'm', 'i', 'd', 'i', '1', 0, 0, ',', 'b', 0, 0};
    EXPECT_TRUE(std::equal(address.begin(), address.end(), d.begin() + 20));
    const uint32_t size = word_at(d, 32);
    // The blob is padded to a multiple of 4 but its size word counts the data alone: 6 bytes take
    // 8, giving 36 + 8 = 44, while 512 need no pad and give 548.
    EXPECT_EQ(d.size(), 36 + ((size + 3) & ~3u));
    return datagram_t(d.begin() + 36, d.begin() + 36 + size);
}

// The status bytes of the /midi1 elements of a short-message datagram.
std::vector<uint8_t> statuses_of(const datagram_t& d) {
    std::vector<uint8_t> statuses;
    // An element is 20 bytes: a 4-byte size, 8 of address, 4 of type tag and 4 of MIDI, which puts
    // the status byte 16 in. Eight elements make a datagram of 16 + 8 * 20 = 176 bytes.
    for (size_t at = 16; at + 20 <= d.size(); at += 20) {
        EXPECT_EQ(word_at(d, at), 16u);
        statuses.push_back(d[at + 16]);
    }
    // The loop stops silently at an incomplete element, so a remainder has to be caught here.
    EXPECT_EQ((d.size() - 16) % 20, 0u);
    return statuses;
}

TEST_F(input_test, NoteOnBecomesOneBundleOfOneMidiMessage) {
    pm_double::feed_short(0x90, 0x3C, 0x64);
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    // 36 bytes in all: the 16-byte head, the element size 16, the padded address and type tag,
    // then status, data 1, data 2 and a zero byte.
    const datagram_t expected = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 16, '/', 'm', 'i', 'd', 'i', '1', 0, 0, ',', 'm', 0, 0,
                                 0x90, 0x3C, 0x64, 0};
    EXPECT_EQ(datagrams[0], expected);
    EXPECT_EQ(trace, "[MIDI_IN] 90 3C 64\n");
}

TEST_F(input_test, TwentyShortMessagesGoOutEightToADatagramInOrder) {
    // The statuses run 0x80 to 0x8F and then 0x80 to 0x83, so neighbours always differ and a swap
    // within a datagram or between two of them shows up in the comparison below.
    for (uint8_t i = 0; i < 20; ++i) pm_double::feed_short(static_cast<uint8_t>(0x80 + i % 16), i, 0x40);
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 3u);
    std::vector<uint8_t> all;
    for (const auto& d : datagrams) {
        const auto s = statuses_of(d);
        all.insert(all.end(), s.begin(), s.end());
    }
    EXPECT_EQ(statuses_of(datagrams[0]).size(), 8u);
    EXPECT_EQ(statuses_of(datagrams[1]).size(), 8u);
    EXPECT_EQ(statuses_of(datagrams[2]).size(), 4u);
    std::vector<uint8_t> expected;
    for (uint8_t i = 0; i < 20; ++i) expected.push_back(static_cast<uint8_t>(0x80 + i % 16));
    EXPECT_EQ(all, expected);
    EXPECT_EQ(count_of(trace, "[MIDI_IN]"), 20);
}

TEST_F(input_test, NoInputReadsOnceAndSendsNothing) {
    poll();
    // The one read is the one that finds nothing; it ends the poll.
    EXPECT_EQ(pm_double::reads(), 1);
    EXPECT_TRUE(peer.drain().empty());
    EXPECT_EQ(trace, "");
}

TEST_F(input_test, InputNotYetOpenReadsNothing) {
    // The open port is kept aside and put back at the end, because TearDown closes the input
    // through this same global. The checks between are EXPECTs, which do not return early and so
    // cannot skip the restore.
    const midi_port_t port = midi_in;
    midi_in = midi_port_t{};
    pm_double::feed_short(0x90, 0x3C, 0x64);
    poll();
    EXPECT_EQ(pm_double::reads(), 0);
    EXPECT_TRUE(peer.drain().empty());
    midi_in = port;
}

// --- What woke the reader is emptied again while a long read goes on -------------------------

struct acknowledge_case {
    const char* name;
    int events;
    std::vector<int> acknowledged_after;  // the reads made by then
};

class LongRead : public input_test, public ::testing::WithParamInterface<acknowledge_case> {};

// The acknowledge callback is a plain function without arguments, so what it records lives outside
// the fixture and must be cleared before each run.
std::vector<int> acknowledged_after;
void note_acknowledge() { acknowledged_after.push_back(pm_double::reads()); }

TEST_P(LongRead, EmptiesTheWakeUpEvery256EventsAndLosesNone) {
    // The remainder keeps the third byte within 0 to 127, the range of a MIDI data byte.
    for (int i = 0; i < GetParam().events; ++i) pm_double::feed_short(0xB0, 0x01, static_cast<uint8_t>(i % 128));
    acknowledged_after.clear();
    traced(trace, [] { read_inputs_on_wakeup(note_acknowledge); });
    EXPECT_EQ(acknowledged_after, GetParam().acknowledged_after);
    EXPECT_EQ(count_of(trace, "[MIDI_IN] B0 01"), GetParam().events);
    int elements = 0;
    for (const auto& d : peer.drain()) elements += static_cast<int>(statuses_of(d).size());
    // Counted over all datagrams: the acknowledging between reads must not drop a message that is
    // still waiting to be sent.
    EXPECT_EQ(elements, GetParam().events);
}

// Each event takes one read, so the read count tells where the wake-up was emptied. With 255
// events the round is never full; 256 fill it exactly once; 600 give calls at 256 and 512, and the
// last 88 cause no further one.
INSTANTIATE_TEST_SUITE_P(Reads, LongRead,
                         ::testing::Values(acknowledge_case{"ShorterThanOneRound", 255, {}},
                                           acknowledge_case{"OneRound", 256, {256}},
                                           acknowledge_case{"SeveralRounds", 600, {256, 512}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- SysEx, fed as PortMidi delivers it: 4-byte events ----------------------------------------

struct sysex_case {
    const char* name;
    std::vector<bytes_t> polls;  // what arrives before each poll
    std::vector<bytes_t> blobs;  // the blobs sent, in order, over all polls
};

class SysexIn : public input_test, public ::testing::WithParamInterface<sysex_case> {};


TEST_P(SysexIn, IsSentAsBlobsOnceItsEndByteArrives) {
    const sysex_case& c = GetParam();
    std::vector<bytes_t> blobs;
    for (const bytes_t& events : c.polls) {
        for (size_t i = 0; i < events.size(); i += 4) {
            uint32_t word = 0;
            // The first byte goes into the lowest 8 bits, so F0 7E 7F 06 becomes 0x067F7EF0. A
            // last group of fewer than 4 bytes leaves zeros above it: 01 F7 becomes 0x0000F701.
            for (size_t j = 0; j < 4 && i + j < events.size(); ++j) word |= uint32_t{events[i + j]} << (8 * j);
            pm_double::feed_event(word);
        }
        // Polls even when the entry is empty, which is how a case shows that a poll without input
        // leaves a half-collected SysEx alone.
        poll();
        for (const auto& d : peer.drain()) blobs.push_back(blob_of(d));
    }
    EXPECT_EQ(blobs, c.blobs);
    EXPECT_THAT(trace, ::testing::Not(HasSubstr("[MIDI_IN] F")));  // nothing taken as a short message
}

const bytes_t kIdentity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
// 1 + 1098 + 1 = 1100 bytes, which is sent as chunks of 512, 512 and 76.
const bytes_t kLong = concat({{0xF0}, counting(1098, 0), {0xF7}});

// Bytes after F7 in the same event are filler and must not reach the blob, while zeros before it
// are data: in ClockInsideIsData the F8 event is kept with its three zeros, giving 10 bytes in
// all. A second F0 throws away what was collected, whether it comes in the same poll or a later
// one.
const sysex_case kSysexCases[] = {
    {"InOnePoll", {kIdentity}, {kIdentity}},
    // PortMidi hands a SysEx over as it arrives, so its events may straddle polls.
    {"AcrossTwoPolls", {{0xF0, 0x7E, 0x7F, 0x06}, {0x01, 0xF7, 0x00, 0x00}}, {kIdentity}},
    {"AcrossManyPolls", {{0xF0, 1, 2, 3}, {4, 5, 6, 7}, {}, {8, 9, 10, 11}, {0xF7, 0, 0, 0}},
     {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xF7}}},
    {"EndInLastByteOfAnEvent", {{0xF0, 1, 2, 0xF7}}, {{0xF0, 1, 2, 0xF7}}},
    {"LongInChunksOf512", {kLong},
     {bytes_t(kLong.begin(), kLong.begin() + 512), bytes_t(kLong.begin() + 512, kLong.begin() + 1024),
      bytes_t(kLong.begin() + 1024, kLong.end())}},
    {"NewStartDiscardsTheCollected", {{0xF0, 0x11, 0x22, 0x33, 0xF0, 0x44, 0xF7, 0x00}}, {{0xF0, 0x44, 0xF7}}},
    {"NewStartInALaterPoll", {{0xF0, 0x11, 0x22, 0x33}, {0xF0, 0x44, 0xF7, 0x00}}, {{0xF0, 0x44, 0xF7}}},
    {"ClockInsideIsData", {{0xF0, 1, 2, 3, 0xF8, 0, 0, 0, 4, 0xF7, 0, 0}}, {{0xF0, 1, 2, 3, 0xF8, 0, 0, 0, 4, 0xF7}}},
    {"TwoInOnePoll", {{0xF0, 1, 0xF7, 0, 0xF0, 2, 0xF7, 0}}, {{0xF0, 1, 0xF7}, {0xF0, 2, 0xF7}}},
};
INSTANTIATE_TEST_SUITE_P(Poll, SysexIn, ::testing::ValuesIn(kSysexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(input_test, SysexStraddlingPollsLeavesNoShortMessageBehind) {
    // The state of the collection has to outlive the poll. Without it the next event, which begins
    // with 01, would have no start to belong to.
    pm_double::feed_event(0x067F7EF0);  // F0 7E 7F 06
    poll();
    EXPECT_TRUE(peer.drain().empty());
    pm_double::feed_event(0x0000F701);  // 01 F7 00 00
    pm_double::feed_short(0x90, 0x3C, 0x64);
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(blob_of(datagrams[0]), kIdentity);
    // The note right after the end byte is a short message again, so the F7 must have closed the
    // collection.
    EXPECT_EQ(statuses_of(datagrams[1]), std::vector<uint8_t>{0x90});
    EXPECT_EQ(trace, "[MIDI_IN] SysEx stream with 6 bytes.\n[MIDI_IN] 90 3C 64\n");
}

// The input's order reaches the peer: the notes read before a SysEx go out before its datagram,
// the note after it after it, though all three arrive in one poll.
TEST_F(input_test, ShortMessagesKeepTheirPlaceAroundASysex) {
    pm_double::feed_short(0x90, 0x3C, 0x64);
    pm_double::feed_sysex(kIdentity);
    pm_double::feed_short(0x80, 0x3C, 0x00);
    poll();
    const auto datagrams = peer.drain();
    // The SysEx forces out the bundle being filled, so the second note starts a new one instead of
    // joining the first.
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(statuses_of(datagrams[0]), std::vector<uint8_t>{0x90});
    EXPECT_EQ(blob_of(datagrams[1]), kIdentity);
    EXPECT_EQ(statuses_of(datagrams[2]), std::vector<uint8_t>{0x80});
    EXPECT_EQ(trace, "[MIDI_IN] 90 3C 64\n[MIDI_IN] SysEx stream with 6 bytes.\n[MIDI_IN] 80 3C 00\n");
}

TEST_F(input_test, SysexLongerThanTheBufferIsDroppedUntilTheNextStart) {
    // With F0 and F7 this is kSysexBufferSize + 10 bytes. The surplus must neither be written past
    // the buffer nor be sent as a truncated blob.
    pm_double::feed_sysex(concat({{0xF0}, counting(kSysexBufferSize + 8, 0), {0xF7}}));
    poll();
    EXPECT_TRUE(peer.drain().empty());
    {
        // The collecting state is shared under this mutex. The inner block releases it before the
        // next poll.
        const lock_holder streams(midi_streams_mutex);
        EXPECT_LE(input_sysex[0].length, kSysexBufferSize);
    }
    pm_double::feed_sysex({0xF0, 0x05, 0xF7});
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    // The new F0 ends the dropping, so one oversized SysEx does not cost the one after it.
    EXPECT_EQ(blob_of(datagrams[0]), (bytes_t{0xF0, 0x05, 0xF7}));
}

TEST_F(input_test, StatusByteCutsAnUnfinishedSysexShort) {
    pm_double::feed_event(0x030201F0);  // F0 01 02 03, and its end never comes
    pm_double::feed_short(0x90, 0x3C, 0x64);
    pm_double::feed_short(0x80, 0x3C, 0x00);
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    // The dropped SysEx sends nothing, so it does not split the bundle either: both notes share
    // one datagram.
    EXPECT_EQ(statuses_of(datagrams[0]), (std::vector<uint8_t>{0x90, 0x80}));
    {
        const lock_holder streams(midi_streams_mutex);
        EXPECT_FALSE(input_sysex[0].in_progress);
    }
    EXPECT_EQ(trace, "[MIDI_IN] SysEx stream cut short after 4 bytes, dropped.\n"
                     "[MIDI_IN] 90 3C 64\n[MIDI_IN] 80 3C 00\n");
}

// After the overflow the rest of the SysEx is still followed to its F7, but only to find its end.
// The count in the message is 4 bytes before the loss plus 4 and 2 after it, 10 in all.
TEST_F(input_test, SysexThatLostEventsIsDroppedWhole) {
    pm_double::feed_event(0x030201F0);  // F0 01 02 03
    pm_double::feed_error(pmBufferOverflow);
    pm_double::feed_event(0x07060504);  // what was left of it after the loss
    pm_double::feed_event(0x0000F708);  // 08 F7
    pm_double::feed_sysex({0xF0, 0x05, 0xF7});
    pm_double::feed_short(0x90, 0x3C, 0x64);
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    // The mark of lost data belongs to one SysEx only; the complete one that follows is sent as
    // usual.
    EXPECT_EQ(blob_of(datagrams[0]), (bytes_t{0xF0, 0x05, 0xF7}));
    EXPECT_EQ(statuses_of(datagrams[1]), std::vector<uint8_t>{0x90});
    EXPECT_EQ(trace, std::string(Pm_GetErrorText(pmBufferOverflow)) +
                         "\n[MIDI_IN] SysEx stream with 10 bytes lost some of its data, dropped.\n"
                     "[MIDI_IN] SysEx stream with 3 bytes.\n[MIDI_IN] 90 3C 64\n");
}

// With no SysEx in progress, an event whose low byte is below 0x80 has no status byte, and a lone
// F7 ends nothing. All three are skipped, and the control change after them is still read.
TEST_F(input_test, PiecesOfASysexWhoseStartWasLostAreNoMessages) {
    pm_double::feed_event(0x07060504);  // data bytes where a status byte must be
    pm_double::feed_event(0x0000F708);  // 08 F7
    pm_double::feed_event(0x000000F7);  // F7 alone
    pm_double::feed_short(0xB0, 0x07, 0x64);
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(statuses_of(datagrams[0]), std::vector<uint8_t>{0xB0});
}

// --- read errors ---------------------------------------------------------------------------------

TEST_F(input_test, RepeatedReadErrorsEndThePoll) {
    // Must be larger than kMaxConsecutiveReadErrors; otherwise the poll would end because the
    // script ran out and not because of the limit.
    constexpr int kScripted = 1000;
    pm_double::feed_error(pmBufferOverflow, kScripted);
    poll();
    EXPECT_EQ(pm_double::reads(), static_cast<int>(kMaxConsecutiveReadErrors));
    // The errors left unread show that the poll gave up by itself, so a device that keeps failing
    // cannot hold it forever.
    EXPECT_EQ(pm_double::pending(), kScripted - static_cast<int>(kMaxConsecutiveReadErrors));
    EXPECT_EQ(count_of(trace, Pm_GetErrorText(pmBufferOverflow)), static_cast<int>(kMaxConsecutiveReadErrors));
}

TEST_F(input_test, ReadErrorIsPrintedAndReadingGoesOn) {
    pm_double::feed_error(pmHostError);
    pm_double::feed_short(0x90, 0x3C, 0x64);
    poll();
    EXPECT_EQ(trace, std::string(Pm_GetErrorText(pmHostError)) + "\n[MIDI_IN] 90 3C 64\n");
    EXPECT_EQ(peer.drain().size(), 1u);
}

// The two runs together hold 2 * (limit - 1) errors, which passes the limit as soon as it is 3 or
// more. The good read between them sets the count back to zero, so the poll reaches the end of the
// script.
TEST_F(input_test, OnlyConsecutiveErrorsCount) {
    const int below = static_cast<int>(kMaxConsecutiveReadErrors) - 1;
    pm_double::feed_error(pmHostError, below);
    pm_double::feed_short(0x90, 1, 1);
    pm_double::feed_error(pmHostError, below);
    pm_double::feed_short(0x90, 2, 2);
    poll();
    EXPECT_EQ(pm_double::pending(), 0);
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    // Both notes are in one datagram, so an error between them does not send off the bundle being
    // filled.
    EXPECT_EQ(statuses_of(datagrams[0]).size(), 2u);
}

// Leaving the read loop at the error limit must still send the bundle collected up to then, or the
// note would be lost.
TEST_F(input_test, ShortMessagesReadBeforeTheErrorsAreStillSent) {
    pm_double::feed_short(0x90, 1, 1);
    pm_double::feed_error(pmHostError, static_cast<int>(kMaxConsecutiveReadErrors));
    poll();
    EXPECT_EQ(peer.drain().size(), 1u);
}

// --- the senders ---------------------------------------------------------------------------------

struct port_case {
    const char* name;
    uint8_t port;
    // An OSC string ends in at least one NUL and is filled to a multiple of 4. "/midi99" has 7
    // characters and takes 8 bytes; "/midi256" has 8 and therefore takes 12.
    bytes_t address;  // padded
};

class SenderAddress : public input_test, public ::testing::WithParamInterface<port_case> {};

// Port 255 is the edge: the number in the address is 256, which no longer fits the 8-bit type of
// the port and must not wrap to 0.
TEST_P(SenderAddress, IsMidiAndThePortPlusOne) {
    const port_case& c = GetParam();
    const midi_event_word_t word = kavrel_midi_word(0x90, 0x3C, 0x64);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OSC_SERVER_SendMIDIEvents(c.port, &word, 1), 0);
    ::testing::internal::GetCapturedStdout();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_TRUE(std::equal(c.address.begin(), c.address.end(), datagrams[0].begin() + 20));
    // The element holds the address, 4 bytes of type tag and 4 of MIDI: 16 for "/midi1" and 20 for
    // "/midi256".
    EXPECT_EQ(word_at(datagrams[0], 16), 8 + c.address.size());
}

const port_case kPorts[] = {
    {"First", 0, {'/', 'm', 'i', 'd', 'i', '1', 0, 0}},
    {"Fourth", 3, {'/', 'm', 'i', 'd', 'i', '4', 0, 0}},
    {"NinetyNinth", 98, {'/', 'm', 'i', 'd', 'i', '9', '9', 0}},
    {"Last", 255, {'/', 'm', 'i', 'd', 'i', '2', '5', '6', 0, 0, 0, 0}},
};
INSTANTIATE_TEST_SUITE_P(Senders, SenderAddress, ::testing::ValuesIn(kPorts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(input_test, FailedSendIsReportedWithTheLengthsAndTheReason) {
    close(osc_server_socket);
    // -1 is never a valid descriptor, so the send fails with "Bad file descriptor". The old number
    // would not do, since the system may hand it out again for the next file or socket opened.
    osc_server_socket = -1;
    const midi_event_word_t word = kavrel_midi_word(0x90, 0x3C, 0x64);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OSC_SERVER_SendMIDIEvents(0, &word, 1), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[MIDI_IN] 90 3C 64\nERROR while sending OSC packet (unexpected len: -1, expected 36)\n"
                   "Reason: Bad file descriptor\n");
}

TEST_F(input_test, AFailedSendsLinesAreStampedUnderTimestamps) {
    close(osc_server_socket);
    osc_server_socket = -1;
    // A global that changes every printed line. It is switched off again before the output is
    // checked, so a failing check does not leave it on for later tests.
    trace_timestamps = true;
    const midi_event_word_t word = kavrel_midi_word(0x90, 0x3C, 0x64);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OSC_SERVER_SendMIDIEvents(0, &word, 1), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    trace_timestamps = false;
    EXPECT_THAT(out, ::testing::MatchesRegex("[0-9:.]{12} \\[MIDI_IN\\] 90 3C 64\n"
                                             "[0-9:.]{12} ERROR while sending OSC packet \\(unexpected len: -1, expected 36\\)\n"
                                             "[0-9:.]{12} Reason: Bad file descriptor\n"));
}

// The 1100 bytes would need three chunks, but the error is printed once. The expected length is
// that of the first chunk's datagram, 36 + 512 = 548.
TEST_F(input_test, FailedSysexSendStopsAtTheFirstChunk) {
    close(osc_server_socket);
    osc_server_socket = -1;
    const bytes_t data = concat({{0xF0}, counting(1098, 0), {0xF7}});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OSC_SERVER_SendSysEx(0, data.data(), static_cast<uint32_t>(data.size())), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[MIDI_IN] SysEx stream with 1100 bytes.\n"
              "ERROR while sending OSC packet (unexpected len: -1, expected 548)\n"
              "Reason: Bad file descriptor\n");
}

TEST_F(input_test, SysexDatagramHasTheBlobAndItsPad) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OSC_SERVER_SendSysEx(0, kIdentity.data(), 6), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[MIDI_IN] SysEx stream with 6 bytes.\n");
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].size(), 44u);
    // The size word says 6 although 8 bytes follow it; bytes 42 and 43 are the pad and must be
    // zero.
    EXPECT_EQ(word_at(datagrams[0], 32), 6u);
    EXPECT_EQ(datagrams[0][42], 0);
    EXPECT_EQ(datagrams[0][43], 0);
    EXPECT_EQ(blob_of(datagrams[0]), kIdentity);
}

// --- --timetags: the bundles carry the time the input was read ----------------------------------

class stamped_input_test : public input_test {
protected:
    void SetUp() override {
        input_test::SetUp();
        // Switched on after the common setup and off before the common teardown. The other tests
        // expect a timetag of zero, so the flag must not outlast this fixture.
        timetags_enabled = true;
    }
    void TearDown() override {
        timetags_enabled = false;
        input_test::TearDown();
    }

    // Feeds the bytes as 4-byte events, all stamped `timestamp`.
    static void feed_stamped(const bytes_t& bytes, int32_t timestamp) {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t word = 0;
            for (size_t j = 0; j < 4 && i + j < bytes.size(); ++j) word |= uint32_t{bytes[i + j]} << (8 * j);
            pm_double::feed_event_at(word, timestamp);
        }
    }
};

// The bundle's timetag, in nanoseconds since 1970.
int64_t sent_at(const datagram_t& d) { return unix_ns_of({word_at(d, 8), word_at(d, 12)}); }

// With PortTime not started the double's Pt_Time() is 0, so a stamp of -300 is 300 ms before the
// poll read it.
TEST_F(stamped_input_test, ShortMessagesCarryTheirReadTimeAndEventsReadApartGoInBundlesApart) {
    // The low byte is the status, so 0x643C90 is 90 3C 64. The first two events share a stamp and
    // therefore a bundle; the third was stamped 5 ms later and needs its own, as a bundle has room
    // for one timetag only.
    pm_double::feed_event_at(0x643C90, -300);
    pm_double::feed_event_at(0x643E90, -300);
    pm_double::feed_event_at(0x644090, -295);
    // The poll looks at the clock at some moment between these two readings, so the expected time
    // can only be given as a range: from before - 300 ms to after - 300 ms.
    const int64_t before = realtime_now_ns();
    poll();
    const int64_t after = realtime_now_ns();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(statuses_of(datagrams[0]), (std::vector<uint8_t>{0x90, 0x90}));
    EXPECT_EQ(statuses_of(datagrams[1]), std::vector<uint8_t>{0x90});
    EXPECT_GE(sent_at(datagrams[0]), before - 300 * kNanosecondsPerMillisecond);
    EXPECT_LE(sent_at(datagrams[0]), after - 300 * kNanosecondsPerMillisecond);
    EXPECT_GE(sent_at(datagrams[1]) - sent_at(datagrams[0]), 5 * kNanosecondsPerMillisecond);
    EXPECT_LE(sent_at(datagrams[1]), after - 295 * kNanosecondsPerMillisecond);
    EXPECT_EQ(trace, "[MIDI_IN] 90 3C 64\n[MIDI_IN] 90 3E 64\n[MIDI_IN] 90 40 64\n");
}

TEST_F(stamped_input_test, EveryChunkOfASysexCarriesTheTimeOfItsStartByte) {
    const bytes_t long_sysex = concat({{0xF0}, counting(1098, 0), {0xF7}});
    // Only the event with F0 is stamped -200, all the others -100. A chunk stamped by its own
    // bytes would come out 100 ms late and fail the upper bound, provided the poll itself is
    // quicker than that.
    feed_stamped(bytes_t(long_sysex.begin(), long_sysex.begin() + 4), -200);
    feed_stamped(bytes_t(long_sysex.begin() + 4, long_sysex.end()), -100);
    const int64_t before = realtime_now_ns();
    poll();
    const int64_t after = realtime_now_ns();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 3u);
    for (const datagram_t& d : datagrams) {
        EXPECT_GE(sent_at(d), before - 200 * kNanosecondsPerMillisecond);
        EXPECT_LE(sent_at(d), after - 200 * kNanosecondsPerMillisecond);
    }
}

// The stamps are 100 ms apart, but with no time to carry there is no reason to split, and both
// words of the timetag stay zero.
TEST_F(input_test, WithoutTimetagsEventsReadApartShareABundleAtZero) {
    pm_double::feed_event_at(0x643C90, -300);
    pm_double::feed_event_at(0x643E90, -200);
    poll();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(statuses_of(datagrams[0]), (std::vector<uint8_t>{0x90, 0x90}));
    EXPECT_EQ(word_at(datagrams[0], 8), 0u);
    EXPECT_EQ(word_at(datagrams[0], 12), 0u);
}

}  // namespace
