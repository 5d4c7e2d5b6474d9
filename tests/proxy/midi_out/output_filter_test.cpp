#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "midi_filter.h"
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
    uint64_t count;
};

class FilterOut : public output_test, public ::testing::WithParamInterface<output_filter_case> {
protected:
    void TearDown() override {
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
    output_filter.dropped_by_one_way = output_filter.dropped;
    output_filter.one_way_option = "--drop-out";
    for (const bytes_t& packet : c.packets) play(packet);
    EXPECT_EQ(pm_double::written(), c.written);
    EXPECT_EQ(filter_totals.filtered[1][static_cast<size_t>(c.counted)].load(), c.count);
    const std::string name(kind_name(c.counted));
    EXPECT_EQ(count_of(trace, "[MIDI_OUT] " + name + " filtered ("), c.count != 0 ? 1 : 0) << trace;
    EXPECT_EQ(count_of(trace, "[MIDI_OUT] "), static_cast<int>(c.written.size() + (c.count != 0 ? 1 : 0))) << trace;
    EXPECT_EQ(totals.messages_played.load() + totals.sysex_played.load(), c.written.size());
}

bytes_t raw(uint8_t status, uint8_t data1 = 0, uint8_t data2 = 0) {
    return message("/midi", {midi(status, data1, data2)});
}

const bytes_t kNote = message("/1/note", {i32(60), i32(100)});
const written_t kNotePlayed = short_message(0x90, 0x3C, 0x64);
const bytes_t kSysexBlob = message("/midi", {blob({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})});
const bytes_t kFullFrame = message("/midi", {blob({0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x20, 0x00, 0x00, 0x00, 0xF7})});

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
INSTANTIATE_TEST_SUITE_P(Kinds, FilterOut, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
