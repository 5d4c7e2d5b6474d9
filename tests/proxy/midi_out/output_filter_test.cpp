/*
 * Plays OSC packets through the output side under one filter setting at a time, then compares the
 * writes recorded by the PortMidi double, the trace and the totals with the row of a table. The
 * first half parses kind and channel lists into the global output_filter, plays a row's packets
 * and checks what passed and what was counted. The second sets a 20 ms coalescing window and steps
 * a hand-moved clock, calling play_due_values after each step's packets as the receive loop would.
 * The filter, the clock and the totals outlive a test, so each fixture puts them back in TearDown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "midi_filter.h"
#include "midi_output.h"
#include "proxy_test_support.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;
using ::testing::Not;

// What OSC asks for, with --drop-out or --channels-out: the output gets the rest.
struct output_filter_case {
    const char* name;
    const char* kinds;     // --drop-out's list, or null
    const char* channels;  // --channels-out's, or null
    std::vector<bytes_t> packets;
    std::vector<written_t> written;
    midi_kind counted;     // the kind dropped
    // Zero also tells the test to expect no "filtered" line in the trace, as in
    // NothingGivenPlaysAll.
    uint64_t count;
};

class FilterOut : public output_test, public ::testing::WithParamInterface<output_filter_case> {
protected:
    void TearDown() override {
        // The filter is global: left set, it would go on dropping messages in the tests that run
        // after this one.
        output_filter = midi_filter_t{};
        reset_totals();
        output_test::TearDown();
    }
};

TEST_P(FilterOut, KeepsTheDroppedOffTheOutputAndCountsThem) {
    const output_filter_case& c = GetParam();
    std::string_view bad;
    if (c.kinds != nullptr) {
        ASSERT_EQ(parse_kind_list(c.kinds, &output_filter.dropped, &bad), 0);
    }
    if (c.channels != nullptr) {
        ASSERT_EQ(parse_channel_list(c.channels, &output_filter.channels, &bad), 0);
    }
    // The parser fills only the set it is handed, so this copy has to come after it. In the rows
    // with channels alone, it copies the default set.
    output_filter.dropped_by_one_way = output_filter.dropped;
    output_filter.one_way_option = "--drop-out";
    for (const bytes_t& packet : c.packets) play(packet);
    EXPECT_EQ(pm_double::written(), c.written);
    EXPECT_EQ(filter_totals.filtered[1][static_cast<size_t>(c.counted)].load(), c.count);
    const std::string name(kind_name(c.counted));
    // The line comes once per kind, not once per message: the Clock row drops two and still
    // expects one line.
    EXPECT_EQ(count_of(trace, "[MIDI_OUT] " + name + " filtered ("), c.count != 0 ? 1 : 0) << trace;
    // Counts every output line, so a dropped message that was also traced as played would show.
    // For Clock that is one write plus one "filtered" line, 2 in all.
    EXPECT_EQ(count_of(trace, "[MIDI_OUT] "), static_cast<int>(c.written.size() + (c.count != 0 ? 1 : 0))) << trace;
    EXPECT_EQ(totals.messages_played.load() + totals.sysex_played.load(), c.written.size());
}

// The data bytes default to 0 so that one-byte system messages such as 0xF8 need only their
// status.
bytes_t raw(uint8_t status, uint8_t data1 = 0, uint8_t data2 = 0) {
    return message("/midi", {midi(status, data1, data2)});
}

// Channel 1, note 60, velocity 100 comes out as 90 3C 64. Most rows end with this note to prove
// that the filter lets other kinds through. These constants are built in the order written, so
// they must stay above the table that copies them.
const bytes_t kNote = message("/1/note", {i32(60), i32(100)});
const written_t kNotePlayed = short_message(0x90, 0x3C, 0x64);
const bytes_t kSysexBlob = message("/midi", {blob({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})});
// Framed as a SysEx but counted as mtc: the FullFrame row drops this one and still expects
// kSysexBlob to be written.
const bytes_t kFullFrame = message("/midi", {blob({0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x20, 0x00, 0x00, 0x00, 0xF7})});

// A message dropped for its channel is counted under its own kind: with "1-2", the note on channel
// 3 adds one to note, while the controller on channel 2 passes as B1. System messages carry no
// channel, so 0xF8 passes even when only channel 16 is let through.
const output_filter_case kOutputCases[] = {
    {"Clock", "clock", nullptr, {raw(0xF8), raw(0xF8), kNote}, {kNotePlayed}, midi_kind::clock, 2},
    {"Transport", "transport", nullptr, {raw(0xFA), raw(0xFC), kNote}, {kNotePlayed}, midi_kind::transport, 2},
    {"ActiveSensing", "active-sensing", nullptr, {raw(0xFE), kNote}, {kNotePlayed}, midi_kind::active_sensing, 1},
    {"RealtimeTakesTheRest", "realtime", nullptr, {raw(0xFF), kNote}, {kNotePlayed}, midi_kind::realtime, 1},
    {"Note", "note", nullptr, {kNote, message("/1/cc", {i32(7), i32(1)})}, {short_message(0xB0, 7, 1)},
     midi_kind::note, 1},
    {"PolyPressure", "polypressure", nullptr, {message("/1/polypressure", {i32(60), i32(1)}), kNote}, {kNotePlayed},
     midi_kind::polypressure, 1},
    {"Cc", "cc", nullptr, {message("/mcmpp/cc/7/1", {i32(1)}), kNote}, {kNotePlayed}, midi_kind::cc, 1},
    {"Program", "program", nullptr, {message("/1/programchange", {i32(5)}), kNote}, {kNotePlayed},
     midi_kind::program, 1},
    {"Pressure", "pressure", nullptr, {message("/1/aftertouch", {i32(5)}), kNote}, {kNotePlayed},
     midi_kind::pressure, 1},
    {"Bend", "bend", nullptr, {message("/1/pitchbend", {i32(0)}), kNote}, {kNotePlayed}, midi_kind::bend, 1},
    {"QuarterFrame", "mtc", nullptr, {raw(0xF1, 0x10), kNote}, {kNotePlayed}, midi_kind::mtc, 1},
    {"FullFrame", "mtc", nullptr, {kFullFrame, kSysexBlob},
     {sysex({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})}, midi_kind::mtc, 1},
    {"Song", "song", nullptr, {raw(0xF2, 1, 2), raw(0xF3, 1), kNote}, {kNotePlayed}, midi_kind::song, 2},
    {"Sysex", "sysex", nullptr, {kSysexBlob, kNote}, {kNotePlayed}, midi_kind::sysex, 1},
    {"ChannelsOut", nullptr, "1-2", {kNote, message("/3/note", {i32(60), i32(100)}), message("/2/cc", {i32(1), i32(2)})},
     {kNotePlayed, short_message(0xB1, 1, 2)}, midi_kind::note, 1},
    {"ChannelsLetSystemPass", nullptr, "16", {raw(0xF8), kNote}, {short_message(0xF8, 0)}, midi_kind::note, 1},
    {"NothingGivenPlaysAll", nullptr, nullptr, {raw(0xF8), kNote, kSysexBlob},
     {short_message(0xF8, 0), kNotePlayed, sysex({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})}, midi_kind::clock, 0},
};
// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, FilterOut, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

int32_t fake_now = 0;
int32_t fake_clock() { return fake_now; }

// --coalesce-out 20 on a clock of the test's own: what OSC plays at each time, and what the output
// gets then (the receive loop plays what is due after each wake-up).
struct coalesce_out_case {
    const char* name;
    // Times must lie within 1000 to 1100, the range the test steps through; packets at any other
    // time would not be played.
    std::vector<std::pair<int32_t, std::vector<bytes_t>>> played;
    std::vector<std::pair<int32_t, std::vector<written_t>>> written;
    uint64_t coalesced;  // values replaced
};

class CoalesceOut : public output_test, public ::testing::WithParamInterface<coalesce_out_case> {
protected:
    void SetUp() override {
        output_test::SetUp();
        // Time starts at 1000 again in each test, before the point where the last one ended, so
        // nothing held earlier may remain.
        forget_held_output_values();
        output_filter.coalesce_ms = 20;
        output_coalesce_clock = fake_clock;
    }
    void TearDown() override {
        output_filter = midi_filter_t{};
        output_coalesce_clock = saved_clock;
        forget_held_output_values();
        reset_totals();
        output_test::TearDown();
    }
    // Initialised when the fixture is constructed, which GoogleTest does before SetUp, so it still
    // gets the clock that SetUp then replaces.
    int32_t (*const saved_clock)() = output_coalesce_clock;
};

// A suite of its own for the plain TEST_F below, which has no row to read and must not call
// GetParam.
class CoalesceOutEnd : public CoalesceOut {};

TEST_P(CoalesceOut, WritesTheFirstAtOnceAndTheLastWhenItsTimeComes) {
    const coalesce_out_case& c = GetParam();
    std::vector<std::pair<int32_t, std::vector<written_t>>> got;
    size_t seen = 0;
    for (int32_t time = 1000; time <= 1100; ++time) {
        fake_now = time;
        for (const auto& [at, packets] : c.played) {
            if (at != time) continue;
            for (const bytes_t& packet : packets) play(packet);
        }
        // Runs after this millisecond's packets, so a value arriving exactly when a held one falls
        // due is played first.
        traced(trace, [] { play_due_values(); });
        const std::vector<written_t> all = pm_double::written();
        // The double's record only grows, so the part past `seen` is what this millisecond wrote.
        // A millisecond without writes adds no entry.
        if (all.size() > seen) got.emplace_back(time, std::vector<written_t>(all.begin() + seen, all.end()));
        seen = all.size();
    }
    EXPECT_EQ(got, c.written);
    uint64_t coalesced = 0;
    for (const auto& total : filter_totals.coalesced[1]) coalesced += total.load();
    EXPECT_EQ(coalesced, c.coalesced);
    EXPECT_EQ(output_value_wait_ms(), -1);  // nothing left held
}

// The value comes first here, though OSC sends the controller first: cc(2, 0) is controller 0 with
// value 2.
bytes_t cc(int value, int controller = 7) { return message("/1/cc", {i32(controller), i32(value)}); }

// Only a held value that gets replaced counts. In BurstSendsFirstAndLast, 1 goes out at once, 2 is
// held, 3 replaces it and 4 replaces 3, so the count is 2 and 4 is written at 1020, 20 ms after
// the first. In BendsAndPressures each kind holds its own value, so nothing is replaced. Bend 100
// is 8292 from the bottom of the range, 64 * 128 + 100, hence the data bytes 100 and 0x40.
const coalesce_out_case kCoalesceOutCases[] = {
    {"BurstSendsFirstAndLast", {{1000, {cc(1), cc(2), cc(3)}}, {1005, {cc(4)}}},
     {{1000, {short_message(0xB0, 7, 1)}}, {1020, {short_message(0xB0, 7, 4)}}}, 2},
    {"NotesNeverHeld", {{1000, {cc(1), cc(2), kNote}}, {1001, {message("/1/note", {i32(61), i32(1)})}}},
     {{1000, {short_message(0xB0, 7, 1), kNotePlayed}}, {1001, {short_message(0x90, 61, 1)}},
      {1020, {short_message(0xB0, 7, 2)}}}, 0},
    {"SparseValuesAtOnce", {{1000, {cc(1)}}, {1030, {cc(2)}}},
     {{1000, {short_message(0xB0, 7, 1)}}, {1030, {short_message(0xB0, 7, 2)}}}, 0},
    {"BendsAndPressures", {{1000, {message("/1/pitchbend", {i32(0)}), message("/1/aftertouch", {i32(1)})}},
                           {1002, {message("/1/pitchbend", {i32(100)}), message("/1/aftertouch", {i32(2)})}}},
     {{1000, {short_message(0xE0, 0x00, 0x40), short_message(0xD0, 1)}},
      {1020, {short_message(0xE0, 100, 0x40), short_message(0xD0, 2)}}}, 0},
    {"BankSelectNeverHeld", {{1000, {cc(1, 0), cc(2, 0)}}}, {{1000, {short_message(0xB0, 0, 1), short_message(0xB0, 0, 2)}}},
     0},
};
TEST_F(CoalesceOutEnd, WhatIsStillHeldAtTheEndIsPlayed) {
    fake_now = 1000;
    play(cc(1));
    play(cc(2));
    play(cc(3));
    // The clock still reads 1000, so the held 3 is not due: it gets written only because this call
    // does not wait for its time.
    traced(trace, [] { play_every_held_value(); });
    EXPECT_EQ(pm_double::written(), (std::vector<written_t>{short_message(0xB0, 7, 1), short_message(0xB0, 7, 3)}));
    EXPECT_EQ(output_value_wait_ms(), -1);
}

INSTANTIATE_TEST_SUITE_P(Values, CoalesceOut, ::testing::ValuesIn(kCoalesceOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
