/*
 * Runs MIDI input through the proxy's global filter settings and checks what reaches a UDP peer,
 * what is traced and what is counted. A test sets the filter first, queues PortMidi events on the
 * double, polls once to read them and send what is left, then drains the peer and decodes its
 * datagrams back into MIDI bytes. The filter, the totals and the coalescing clock are globals, so
 * the shared fixture sets them up before each test and puts them back afterwards. The
 * parameterized suites take their input and expected output from tables. The coalescing tests move
 * a fake clock by hand, so their timing does not depend on the machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "input_reading.h"
#include "midi_filter.h"
#include "proxy_test_support.h"
#include "settings.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using osc_packets::word_at;
using ::testing::HasSubstr;

using datagram_t = std::vector<uint8_t>;
using midi3_t = std::array<uint8_t, 3>;

// Milliseconds as the coalescing code sees them. Time stands still until a test assigns a new
// value, so a held value cannot come due by itself during a slow run.
int32_t fake_now = 0;
int32_t fake_clock() { return fake_now; }

// The double's input 0 read into a peer, as input_reading_test.cpp's fixture, with the filters
// and --coalesce's clock set by each test and put back after it.
class filter_test : public ::testing::Test {
protected:
    // The double is reset before Pm_Initialize so that no event or counter of an earlier test
    // carries over. The totals are cleared after the device and the socket are open, which makes
    // the counts checked later start from zero. The clock starts at 1000, the time the coalescing
    // tables count from.
    void SetUp() override {
        pm_double::reset();
        Pm_Initialize();
        ASSERT_NO_FATAL_FAILURE(open_input_device());
        ASSERT_NO_FATAL_FAILURE(open_proxy_socket(peer.address()));
        reset_totals();
        fake_now = 1000;
        coalesce_clock = fake_clock;
    }

    // The input side is closed before the double beneath it is reset. Assigning a default
    // midi_filter_t clears the dropped kinds, the channel list and the coalescing period together,
    // so a setting made in one test cannot change the next.
    void TearDown() override {
        close_input_side();
        pm_double::reset();
        input_filter = midi_filter_t{};
        coalesce_clock = saved_clock;
        reset_totals();
    }

    // Reads what is queued on the double and sends the result, with the output captured in trace.
    // Feeding alone sends nothing: a test must call this before it looks at the peer, the trace or
    // the totals.
    void poll() {
        traced(trace, [] { poll_midi_input(0, nullptr); });
    }

    // Every short message sent, in order, and how many datagrams carried them.
    std::vector<midi3_t> sent_messages() {
        // Draining takes the datagrams away, so a second call returns only what was sent since the
        // first. It also adds to datagrams and blobs, which is why some tests call it and ignore
        // the result.
        std::vector<midi3_t> messages;
        for (const datagram_t& d : peer.drain()) {
            ++datagrams;
            // An OSC bundle has a 16-byte header, then a 4-byte element size. With an 8-byte
            // address at 20 the type tags start at 28, so byte 29 is the type: 'b' marks a SysEx
            // blob, with its length at 32 and its bytes from 36.
            if (d.size() > 29 && d[29] == 'b') {
                blobs.emplace_back(d.begin() + 36, d.begin() + 36 + word_at(d, 32));
                continue;
            }
            // Each short message takes 20 bytes: size, address, type tags and four bytes of MIDI
            // argument. The status byte is therefore 16 bytes into the element, at 32 for the
            // first and 52 for the second. A datagram of 36 bytes holds one message.
            for (size_t at = 16; at + 20 <= d.size(); at += 20) messages.push_back({d[at + 16], d[at + 17], d[at + 18]});
        }
        return messages;
    }

    // The first index is the input, and the fixture opens only input 0.
    static uint64_t filtered(midi_kind kind) {
        return filter_totals.filtered[0][static_cast<size_t>(kind)].load();
    }

    udp_peer peer;
    std::string trace;
    // Grows only when sent_messages() drains the peer, and adds up over the calls of one test.
    int datagrams = 0;
    std::vector<bytes_t> blobs;
    // Initialized when the fixture is constructed, before SetUp() puts the fake clock in, so it
    // holds the real one for TearDown().
    int32_t (*const saved_clock)() = coalesce_clock;
};

// Only queues the messages on the double, in order. They wait there until the next poll().
void feed(const std::vector<midi3_t>& messages) {
    for (const midi3_t& m : messages) pm_double::feed_short(m[0], m[1], m[2]);
}

// --- --drop on the input: each kind ------------------------------------------------------------

struct drop_case {
    const char* name;
    const char* words;                // the --drop list
    std::vector<midi3_t> fed;
    std::vector<midi3_t> sent;        // what is left
    std::vector<midi_kind> counted;   // each kind counted, as often as listed
};

class DropIn : public filter_test, public ::testing::WithParamInterface<drop_case> {};

// Checks one row four ways: the bytes sent, the count for each kind, the trace and the forwarded
// total. The loop covers all kinds, so a message counted under the wrong kind fails twice, once
// where it is missing and once where it is too many.
TEST_P(DropIn, LeavesOnlyTheOtherKindsAndCountsWhatItDropped) {
    const drop_case& c = GetParam();
    std::string_view bad;
    ASSERT_EQ(parse_kind_list(c.words, &input_filter.dropped, &bad), 0);
    feed(c.fed);
    poll();
    EXPECT_EQ(sent_messages(), c.sent);
    for (size_t kind = 0; kind < kMidiKindCount; ++kind) {
        const auto expected = static_cast<uint64_t>(std::count(c.counted.begin(), c.counted.end(), midi_kind(kind)));
        EXPECT_EQ(filtered(midi_kind(kind)), expected) << kind_name(midi_kind(kind));
        // Traced once for each kind dropped, never for each message.
        const std::string name(kind_name(midi_kind(kind)));
        // The whole line is compared, and it names the kind that was dropped, not the word given
        // to --drop. With "realtime" a dropped clock is still told as "clock filtered (--drop
        // clock)".
        const std::string told = "[MIDI_IN] " + name + " filtered (--drop " + name + "): not traced or sent from now on\n";
        EXPECT_EQ(count_of(trace, told), expected != 0 ? 1 : 0) << trace;
    }
    // The trace holds one line for each message sent and one for each distinct kind dropped.
    // std::unique removes only neighbouring duplicates, hence the sort first. In TwoKinds the
    // counted kinds are clock, active-sensing, clock: two distinct kinds and one note sent make
    // three lines.
    EXPECT_EQ(count_of(trace, "[MIDI_IN] "), static_cast<int>(c.sent.size() + [&c] {
                  std::vector<midi_kind> kinds(c.counted);
                  std::sort(kinds.begin(), kinds.end());
                  return static_cast<size_t>(std::unique(kinds.begin(), kinds.end()) - kinds.begin());
              }()));
    EXPECT_EQ(totals.messages_forwarded.load(), c.sent.size());
}

// A note-on for note 60 on channel 1. The real-time messages below are a single status byte, so
// their data bytes are zero.
const midi3_t kNote = {0x90, 0x3C, 0x64};
const midi3_t kClock = {0xF8, 0, 0};
const midi3_t kSensing = {0xFE, 0, 0};

// A dropped message is counted under its own kind even when a wider word dropped it. "realtime"
// takes out 0xF8, 0xFA and 0xFE, counted as clock, transport and active sensing, while 0xFF and
// 0xF9 have no narrower kind and count as realtime. The tune request, 0xF6, belongs to none of the
// four words in its row, so it passes and nothing is counted.
const drop_case kDropCases[] = {
    {"Clock", "clock", {kClock, kClock, kNote, kClock}, {kNote}, {midi_kind::clock, midi_kind::clock, midi_kind::clock}},
    {"Transport", "transport", {{0xFA, 0, 0}, {0xFB, 0, 0}, {0xFC, 0, 0}, kClock}, {kClock},
     {midi_kind::transport, midi_kind::transport, midi_kind::transport}},
    {"ActiveSensing", "active-sensing", {kSensing, kNote, kClock}, {kNote, kClock}, {midi_kind::active_sensing}},
    {"RealtimeIsEveryRealtimeByte", "realtime", {kClock, {0xFA, 0, 0}, kSensing, {0xFF, 0, 0}, {0xF9, 0, 0}, kNote},
     {kNote}, {midi_kind::clock, midi_kind::transport, midi_kind::active_sensing, midi_kind::realtime, midi_kind::realtime}},
    {"Note", "note", {{0x80, 0x3C, 0}, kNote, {0xB0, 7, 1}}, {{0xB0, 7, 1}}, {midi_kind::note, midi_kind::note}},
    {"PolyPressure", "polypressure", {{0xA2, 0x3C, 9}, kNote}, {kNote}, {midi_kind::polypressure}},
    {"Cc", "cc", {{0xB0, 7, 1}, {0xBF, 1, 2}, kNote}, {kNote}, {midi_kind::cc, midi_kind::cc}},
    {"Program", "program", {{0xC3, 5, 0}, kNote}, {kNote}, {midi_kind::program}},
    {"Pressure", "pressure", {{0xD0, 40, 0}, kNote}, {kNote}, {midi_kind::pressure}},
    {"Bend", "bend", {{0xE0, 0, 0x40}, kNote}, {kNote}, {midi_kind::bend}},
    {"QuarterFrame", "mtc", {{0xF1, 0x12, 0}, kNote}, {kNote}, {midi_kind::mtc}},
    {"Song", "song", {{0xF2, 1, 2}, {0xF3, 4, 0}, kNote}, {kNote}, {midi_kind::song, midi_kind::song}},
    {"TwoKinds", "clock,active-sensing", {kClock, kSensing, kNote, kClock}, {kNote},
     {midi_kind::clock, midi_kind::active_sensing, midi_kind::clock}},
    {"TuneRequestIsNeverDropped", "realtime,song,mtc,sysex", {{0xF6, 0, 0}}, {{0xF6, 0, 0}}, {}},
};
// The name field becomes part of the test's name, so it must be unique within the table and hold
// only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Kinds, DropIn, ::testing::ValuesIn(kDropCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The note sits between two runs of 500 ticks, so it must survive drops on both sides within one
// poll. The single datagram shows that dropped messages take no room in a bundle and do not cause
// extra ones.
TEST_F(filter_test, AThousandClockTicksAndOneNoteLeaveTheNote) {
    input_filter.dropped = kind_bit(midi_kind::clock);
    for (int i = 0; i < 500; ++i) pm_double::feed_short(0xF8, 0, 0);
    pm_double::feed_short(0x90, 0x3C, 0x64);
    for (int i = 0; i < 500; ++i) pm_double::feed_short(0xF8, 0, 0);
    poll();
    EXPECT_EQ(sent_messages(), std::vector<midi3_t>{kNote});
    EXPECT_EQ(datagrams, 1);
    EXPECT_EQ(filtered(midi_kind::clock), 1000u);
    EXPECT_EQ(trace, "[MIDI_IN] clock filtered (--drop clock): not traced or sent from now on\n[MIDI_IN] 90 3C 64\n");
    char text[kTotalsTextSize];
    format_totals(text);
    EXPECT_THAT(std::string(text), HasSubstr("; filtered 1000 clock\n"));
}

// The first poll uses up the one trace line each dropped kind gets, and the trace is cleared after
// it. Counting still goes on in silence: 1 + 10 * 24 = 241 clocks and 1 + 10 = 11 active sensings.
TEST_F(filter_test, IdleLookingTrafficSendsAndTracesNothing) {
    input_filter.dropped = kind_bit(midi_kind::clock) | kind_bit(midi_kind::active_sensing);
    feed({kClock, kSensing});
    poll();
    sent_messages();
    trace.clear();
    // From now on: a bundle whose every message was dropped is not sent, and nothing is traced.
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 24; ++i) pm_double::feed_short(0xF8, 0, 0);
        pm_double::feed_short(0xFE, 0, 0);
        poll();
    }
    EXPECT_TRUE(sent_messages().empty());
    EXPECT_EQ(datagrams, 0);
    EXPECT_EQ(trace, "");
    EXPECT_EQ(filtered(midi_kind::clock), 241u);
    EXPECT_EQ(filtered(midi_kind::active_sensing), 11u);
}

// A default filter has no kind dropped, no channel left out and no coalescing, so the messages
// come out as fed, in the same order, even where they span more than one datagram.
TEST_F(filter_test, NothingGivenForwardsEveryKind) {
    const std::vector<midi3_t> every = {kClock, {0xFA, 0, 0}, kSensing, {0xFF, 0, 0}, kNote, {0xA0, 1, 2},
                                        {0xB0, 7, 1}, {0xC0, 5, 0}, {0xD0, 4, 0}, {0xE0, 0, 0x40}, {0xF1, 1, 0},
                                        {0xF2, 1, 2}};
    feed(every);
    poll();
    EXPECT_EQ(sent_messages(), every);
    EXPECT_THAT(trace, ::testing::Not(HasSubstr("filtered")));
}

// --- SysEx --------------------------------------------------------------------------------------

struct sysex_filter_case {
    const char* name;
    const char* words;
    // The lowest byte comes first: 0xF80201F0 is F0 01 02 F8. Zero bytes after the closing F7 are
    // padding and are not part of the blob.
    std::vector<uint32_t> events;  // PortMidi's 4-byte events
    std::vector<bytes_t> blobs;
    std::vector<midi_kind> counted;
};

class SysexFilter : public filter_test, public ::testing::WithParamInterface<sysex_filter_case> {};

// The messages returned by sent_messages() are ignored, since the call is needed only to fill
// blobs. A dropped SysEx must count once as a whole, not once for each of its bytes or events.
TEST_P(SysexFilter, KeepsWhatItDoesNotDropWhole) {
    const sysex_filter_case& c = GetParam();
    std::string_view bad;
    ASSERT_EQ(parse_kind_list(c.words, &input_filter.dropped, &bad), 0);
    for (const uint32_t event : c.events) pm_double::feed_event(event);
    poll();
    sent_messages();
    EXPECT_EQ(blobs, c.blobs);
    for (const midi_kind kind : {midi_kind::clock, midi_kind::active_sensing, midi_kind::sysex, midi_kind::mtc}) {
        const auto expected = static_cast<uint64_t>(std::count(c.counted.begin(), c.counted.end(), kind));
        EXPECT_EQ(filtered(kind), expected) << kind_name(kind);
    }
}

// A real-time byte inside a SysEx is filtered by its own kind and the rest of the SysEx goes on.
// In the second row the bytes are F0 F8 01 02 F8 FE 03 F7, which leaves F0 01 02 03 F7 and counts
// two clocks and one active sensing. An MTC full frame, which starts F0 7F 7F 01 01 here, counts
// as mtc and not as sysex, so "sysex" lets it through and "mtc" drops it.
const sysex_filter_case kSysexFilterCases[] = {
    // PortMidi hands a real-time byte that comes inside a SysEx over among its bytes.
    {"ClockInsideLeftOut", "clock", {0xF80201F0, 0x00F70403}, {{0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}},
     {midi_kind::clock}},
    {"RealtimeBytesInsideLeftOut", "realtime", {0x0201F8F0, 0xF703FEF8}, {{0xF0, 0x01, 0x02, 0x03, 0xF7}},
     {midi_kind::clock, midi_kind::clock, midi_kind::active_sensing}},
    {"ClockKeptWhenOnlySensingDropped", "active-sensing", {0x02F801F0, 0x0000F7FE}, {{0xF0, 0x01, 0xF8, 0x02, 0xF7}},
     {midi_kind::active_sensing}},
    {"SysexDropped", "sysex", {0x067F7EF0, 0x0000F701}, {}, {midi_kind::sysex}},
    {"FullFrameIsMtc", "mtc", {0x017F7FF0, 0x03020101, 0x00F70504}, {}, {midi_kind::mtc}},
    {"OtherSysexPassesMtc", "mtc", {0x067F7EF0, 0x0000F701}, {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}, {}},
    {"FullFramePassesSysex", "sysex", {0x017F7FF0, 0x03020101, 0x00F70504},
     {{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}}, {}},
};
INSTANTIATE_TEST_SUITE_P(Sysex, SysexFilter, ::testing::ValuesIn(kSysexFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- --channels -----------------------------------------------------------------------------

struct channels_case {
    const char* name;
    const char* list;
    std::vector<midi3_t> fed;
    std::vector<midi3_t> sent;
};

class ChannelsIn : public filter_test, public ::testing::WithParamInterface<channels_case> {};

// Messages dropped for their channel are counted under their own kind, with no separate counter,
// so the test adds up all kinds and compares the sum with the number missing. In RangeAndOne five
// are fed and three sent, so the sum must be 2.
TEST_P(ChannelsIn, DropChannelMessagesOfOtherChannelsAndPassSystemOnes) {
    const channels_case& c = GetParam();
    std::string_view bad;
    ASSERT_EQ(parse_channel_list(c.list, &input_filter.channels, &bad), 0);
    const std::string option = std::string("--channels ") + c.list;
    // The trace line quotes this text as the option that caused the drop. The string is a local of
    // the test, so it is still alive when poll() runs.
    input_filter.channels_option = option.c_str();
    feed(c.fed);
    poll();
    const std::vector<midi3_t> sent = sent_messages();
    EXPECT_EQ(sent, c.sent);
    uint64_t counted = 0;
    for (size_t kind = 0; kind < kMidiKindCount; ++kind) counted += filtered(midi_kind(kind));
    EXPECT_EQ(counted, c.fed.size() - c.sent.size());
    if (counted != 0) {
        EXPECT_THAT(trace, HasSubstr("filtered (" + option + "): other channels not traced"));
    }
}

// The list counts channels from 1, the low four bits of the status byte from 0. With "1-4,10",
// 0x90 is channel 1, 0x83 channel 4 and 0x99 channel 10, so they pass, while 0x94 (channel 5) and
// 0x9F (channel 16) do not. System messages carry no channel: 0xF2 passes "16" although its low
// bits are not a channel at all.
const channels_case kChannelsCases[] = {
    {"RangeAndOne", "1-4,10", {{0x90, 1, 1}, {0x94, 2, 2}, {0x99, 3, 3}, {0x9F, 4, 4}, {0x83, 5, 5}},
     {{0x90, 1, 1}, {0x99, 3, 3}, {0x83, 5, 5}}},
    {"EveryChannelKind", "2", {{0xA0, 1, 1}, {0xB1, 2, 2}, {0xC0, 3, 0}, {0xD1, 4, 0}, {0xE0, 5, 5}},
     {{0xB1, 2, 2}, {0xD1, 4, 0}}},
    {"SystemPasses", "16", {kClock, {0xF2, 1, 1}, {0x90, 1, 1}, kSensing}, {kClock, {0xF2, 1, 1}, kSensing}},
};
INSTANTIATE_TEST_SUITE_P(Lists, ChannelsIn, ::testing::ValuesIn(kChannelsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- --coalesce ---------------------------------------------------------------------------------

class CoalesceIn : public filter_test {
protected:
    void SetUp() override {
        filter_test::SetUp();
        input_filter.coalesce_ms = 20;
    }

    // One poll at `now` with `fed` waiting; what it sent.
    std::vector<midi3_t> poll_at(int32_t now, const std::vector<midi3_t>& fed = {}) {
        // The clock is set before the poll, so the values just read and those already held are
        // judged at the same time. As the peer is drained on each call, the result holds only what
        // this poll sent.
        fake_now = now;
        feed(fed);
        poll();
        return sent_messages();
    }
};

// Controller 7 takes the values 0 to 99, ten for each millisecond from 1000 to 1009. Value 0 goes
// out at once and opens a period that ends at 1020. The later values replace one another while
// held, and 99 is left. Notes are mixed in at i = 10, 35, 60 and 85, to show that a held
// controller does not delay them.
TEST_F(CoalesceIn, AHundredChangesWithinTenMillisecondsSendTwoTheLastAlwaysAndNeverHoldANote) {
    std::vector<midi3_t> sent;
    std::vector<midi3_t> notes_sent_at_once;
    for (int i = 0; i < 100; ++i) {
        const auto value = static_cast<uint8_t>(i);
        std::vector<midi3_t> fed = {{0xB0, 7, value}};
        const bool with_note = i % 25 == 10;
        if (with_note) fed.push_back({0x90, value, 0x40});
        const std::vector<midi3_t> now = poll_at(1000 + i / 10, fed);
        if (with_note) {
            // The note goes out in the poll that read it.
            ASSERT_NE(std::find(now.begin(), now.end(), midi3_t{0x90, value, 0x40}), now.end()) << i;
            notes_sent_at_once.push_back({0x90, value, 0x40});
        }
        sent.insert(sent.end(), now.begin(), now.end());
    }
    sent_messages();
    // Nothing more until the 20 ms are up; then the last value.
    EXPECT_TRUE(poll_at(1019).empty());
    const std::vector<midi3_t> last = poll_at(1020);
    EXPECT_EQ(last, (std::vector<midi3_t>{{0xB0, 7, 99}}));
    sent.insert(sent.end(), last.begin(), last.end());
    std::vector<midi3_t> controllers;
    std::vector<midi3_t> notes;
    for (const midi3_t& m : sent) (m[0] == 0xB0 ? controllers : notes).push_back(m);
    EXPECT_EQ(controllers, (std::vector<midi3_t>{{0xB0, 7, 0}, {0xB0, 7, 99}}));
    EXPECT_EQ(notes, notes_sent_at_once);  // every note, in its order
    // Only values that were replaced count as coalesced: 100 fed less the 2 sent.
    EXPECT_EQ(filter_totals.coalesced[0][static_cast<size_t>(midi_kind::cc)].load(), 98u);
    EXPECT_EQ(count_of(trace, "coalesced (--coalesce 20)"), 1);
    EXPECT_TRUE(poll_at(1100).empty());  // nothing held twice
}

struct coalesce_case {
    const char* name;
    // What is fed at each time, and what goes out then.
    std::vector<std::pair<int32_t, std::vector<midi3_t>>> fed;
    // Lists only the times at which something goes out. Silence at the other times is checked too,
    // since the test polls each millisecond and records what it gets.
    std::vector<std::pair<int32_t, std::vector<midi3_t>>> sent;
};

class CoalesceTable : public CoalesceIn, public ::testing::WithParamInterface<coalesce_case> {};

// Steps the clock one millisecond at a time, so a value sent early, late or twice shows up in got
// under its own time. The run goes 50 ms past the last time listed, more than two periods of 20
// ms, to catch a value sent again afterwards.
TEST_P(CoalesceTable, SendsTheFirstAtOnceAndTheLastWhenItsTimeComes) {
    const coalesce_case& c = GetParam();
    int32_t last_time = 0;
    for (const auto& [time, fed] : c.fed) last_time = std::max(last_time, time);
    for (const auto& [time, sent] : c.sent) last_time = std::max(last_time, time);
    std::vector<std::pair<int32_t, std::vector<midi3_t>>> got;
    for (int32_t time = 1000; time <= last_time + 50; ++time) {
        std::vector<midi3_t> fed;
        // A time should appear only once in fed: with two entries for the same time, the later one
        // replaces the earlier.
        for (const auto& [at, messages] : c.fed) {
            if (at == time) fed = messages;
        }
        const std::vector<midi3_t> now = poll_at(time, fed);
        if (!now.empty()) got.emplace_back(time, now);
    }
    EXPECT_EQ(got, c.sent);
}

// Values are held separately for each channel and controller, and poly pressure for each note:
// note 61 goes out at 1002 while note 60 waits. A value 20 ms after the last one sent is not held.
// In SteadyStreamOncePerPeriod, 1 is held at 1010, but 2 arrives in the poll at 1020 and replaces
// it before it is sent. Bank select, program changes and parameter numbers with their data entry
// depend on their order, so they pass at once.
const coalesce_case kCoalesceCases[] = {
    {"SparseValuesGoAtOnce", {{1000, {{0xB0, 7, 1}}}, {1020, {{0xB0, 7, 2}}}, {1045, {{0xB0, 7, 3}}}},
     {{1000, {{0xB0, 7, 1}}}, {1020, {{0xB0, 7, 2}}}, {1045, {{0xB0, 7, 3}}}}},
    {"HeldValueSentAtItsTime", {{1000, {{0xB0, 7, 1}}}, {1005, {{0xB0, 7, 2}}}},
     {{1000, {{0xB0, 7, 1}}}, {1020, {{0xB0, 7, 2}}}}},
    {"EachNumberOnItsOwn", {{1000, {{0xB0, 7, 1}, {0xB0, 10, 1}, {0xB1, 7, 1}}}, {1001, {{0xB0, 7, 2}}}},
     {{1000, {{0xB0, 7, 1}, {0xB0, 10, 1}, {0xB1, 7, 1}}}, {1020, {{0xB0, 7, 2}}}}},
    {"BendAndPressures", {{1000, {{0xE0, 0, 1}, {0xD0, 1, 0}, {0xA0, 60, 1}}},
                          {1002, {{0xE0, 0, 2}, {0xD0, 2, 0}, {0xA0, 60, 2}, {0xA0, 61, 2}}}},
     {{1000, {{0xE0, 0, 1}, {0xD0, 1, 0}, {0xA0, 60, 1}}}, {1002, {{0xA0, 61, 2}}},
      {1020, {{0xE0, 0, 2}, {0xD0, 2, 0}, {0xA0, 60, 2}}}}},
    {"ProgramAndBankSelectNeverHeld", {{1000, {{0xB0, 0, 1}, {0xC0, 1, 0}}}, {1001, {{0xB0, 0, 2}, {0xC0, 2, 0}}}},
     {{1000, {{0xB0, 0, 1}, {0xC0, 1, 0}}}, {1001, {{0xB0, 0, 2}, {0xC0, 2, 0}}}}},
    {"ParameterNumbersNeverHeld", {{1000, {{0xB0, 99, 1}, {0xB0, 98, 2}, {0xB0, 6, 3}}},
                                   {1001, {{0xB0, 99, 1}, {0xB0, 98, 3}, {0xB0, 6, 4}}}},
     {{1000, {{0xB0, 99, 1}, {0xB0, 98, 2}, {0xB0, 6, 3}}}, {1001, {{0xB0, 99, 1}, {0xB0, 98, 3}, {0xB0, 6, 4}}}}},
    {"SteadyStreamOncePerPeriod", {{1000, {{0xB0, 7, 0}}}, {1010, {{0xB0, 7, 1}}}, {1020, {{0xB0, 7, 2}}},
                                   {1030, {{0xB0, 7, 3}}}, {1040, {{0xB0, 7, 4}}}},
     {{1000, {{0xB0, 7, 0}}}, {1020, {{0xB0, 7, 2}}}, {1040, {{0xB0, 7, 4}}}}},
};
INSTANTIATE_TEST_SUITE_P(Values, CoalesceTable, ::testing::ValuesIn(kCoalesceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Dropping comes before coalescing. Both values count as filtered, neither takes up a held slot,
// and no due time is left that would wake the reader for nothing.
TEST_F(CoalesceIn, DroppedKindsAreNeverHeld) {
    input_filter.dropped = kind_bit(midi_kind::cc);
    EXPECT_TRUE(poll_at(1000, {{0xB0, 7, 1}, {0xB0, 7, 2}}).empty());
    EXPECT_TRUE(poll_at(1100).empty());
    EXPECT_EQ(filtered(midi_kind::cc), 2u);
    EXPECT_EQ(next_value_due(), kNothingHeld);
}

// The due time counts from the last value sent, not from the arrival of the held one: sent at 1000
// and held at 1003 gives 1020, not 1023. After the value goes out nothing is due.
TEST_F(CoalesceIn, TellsTheReaderWhenTheNextValueIsDue) {
    EXPECT_EQ(next_value_due(), kNothingHeld);
    poll_at(1000, {{0xB0, 7, 1}});
    EXPECT_EQ(next_value_due(), kNothingHeld);  // sent at once, nothing held
    poll_at(1003, {{0xB0, 7, 2}});
    EXPECT_EQ(next_value_due(), 1020);
    poll_at(1020);
    EXPECT_EQ(next_value_due(), kNothingHeld);
}

}  // namespace

namespace {

// The clock stays at 1003, well before the 1020 and 1022 at which the two values would be due, so
// they go out only because send_every_held_value() does not wait for the time. The first bend, 5,
// was already sent in the poll at 1002; 6 was held and then replaced by 7.
TEST_F(CoalesceIn, WhatIsStillHeldAtTheEndIsSent) {
    poll_at(1000, {{0xB0, 7, 1}});
    poll_at(1002, {{0xB0, 7, 2}, {0xE0, 0, 5}, {0xE0, 0, 6}});
    poll_at(1003, {{0xE0, 0, 7}});
    traced(trace, [] { send_every_held_value(); });
    // Each poll_at() has drained what it sent, so only the datagrams of the final flush are left
    // here.
    EXPECT_EQ(sent_messages(), (std::vector<midi3_t>{{0xB0, 7, 2}, {0xE0, 0, 7}}));
    EXPECT_EQ(next_value_due(), kNothingHeld);
}

}  // namespace
