/*
 * Tests the MIDI filter from its parts up to its report: sorting messages into kinds, reading the
 * lists of kinds and channels and the coalescing time, deciding whether a filter stops a message,
 * and printing the counts. The first parts are tables of cases run through one test body each.
 * Kinds and channels travel as bit masks from the parsers to the verdict. The last part works on
 * global counters, which are reset around each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "midi_filter.h"
#include "totals.h"
#include "totals_testing.h"

namespace {

// --- The kind of every status byte, and of a SysEx by its first bytes ------------------------

struct kind_case {
    const char* name;
    uint8_t first;  // the first status byte of the range
    // Included in the range; equal to first for a single status byte.
    uint8_t last;
    midi_kind kind;
};

class StatusKind : public ::testing::TestWithParam<kind_case> {};

TEST_P(StatusKind, IsTheKindItsListWordNames) {
    // The counter is wider than a byte because the last range ends at 0xFF: a uint8_t would wrap
    // to 0 and the loop would never end.
    for (unsigned status = GetParam().first; status <= GetParam().last; ++status) {
        EXPECT_EQ(classify_status(static_cast<uint8_t>(status)), GetParam().kind) << std::hex << status;
    }
}

// The ranges join without gap or overlap from 0x00 to 0xFF, so each byte value is tested once.
// Keep it so when a range is split.
const kind_case kKinds[] = {
    {"DataBytes", 0x00, 0x7F, midi_kind::other},        {"NoteOff", 0x80, 0x8F, midi_kind::note},
    {"NoteOn", 0x90, 0x9F, midi_kind::note},            {"PolyPressure", 0xA0, 0xAF, midi_kind::polypressure},
    {"ControlChange", 0xB0, 0xBF, midi_kind::cc},       {"ProgramChange", 0xC0, 0xCF, midi_kind::program},
    {"ChannelPressure", 0xD0, 0xDF, midi_kind::pressure}, {"PitchBend", 0xE0, 0xEF, midi_kind::bend},
    {"SysexStart", 0xF0, 0xF0, midi_kind::sysex},       {"QuarterFrame", 0xF1, 0xF1, midi_kind::mtc},
    {"SongPositionAndSelect", 0xF2, 0xF3, midi_kind::song}, {"UndefinedAndTuneRequest", 0xF4, 0xF6, midi_kind::other},
    {"SysexEnd", 0xF7, 0xF7, midi_kind::sysex},         {"Clock", 0xF8, 0xF8, midi_kind::clock},
    {"Tick", 0xF9, 0xF9, midi_kind::realtime},          {"StartContinueStop", 0xFA, 0xFC, midi_kind::transport},
    {"UndefinedRealtime", 0xFD, 0xFD, midi_kind::realtime}, {"ActiveSensing", 0xFE, 0xFE, midi_kind::active_sensing},
    {"Reset", 0xFF, 0xFF, midi_kind::realtime},
};
INSTANTIATE_TEST_SUITE_P(Bytes, StatusKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

struct sysex_kind_case {
    const char* name;
    std::vector<uint8_t> bytes;
    midi_kind kind;
};

class SysexKind : public ::testing::TestWithParam<sysex_kind_case> {};

TEST_P(SysexKind, IsMtcOnlyForAFullFrame) {
    EXPECT_EQ(classify_sysex(GetParam().bytes), GetParam().kind);
}

// A full frame is F0 7F, any device byte, then 01 01. Each of the other cases breaks one part of
// that: UserBits has 02 as its fifth byte, the next two differ in the second byte, and TooShort
// ends before the fifth byte is there to be read.
const sysex_kind_case kSysexKinds[] = {
    {"FullFrame", {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7}, midi_kind::mtc},
    {"FullFrameToOneDevice", {0xF0, 0x7F, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF7}, midi_kind::mtc},
    {"UserBits", {0xF0, 0x7F, 0x7F, 0x01, 0x02, 0x00, 0xF7}, midi_kind::sysex},
    {"NonRealtimeIdentity", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, midi_kind::sysex},
    {"ManufacturerWithSameBytes", {0xF0, 0x43, 0x7F, 0x01, 0x01, 0xF7}, midi_kind::sysex},
    {"TooShort", {0xF0, 0x7F, 0x7F, 0xF7}, midi_kind::sysex},
};
INSTANTIATE_TEST_SUITE_P(Sysex, SysexKind, ::testing::ValuesIn(kSysexKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Lists ----------------------------------------------------------------------------------

uint16_t bits(std::initializer_list<midi_kind> kinds) {
    // Kinds are joined by OR, so naming one twice changes nothing.
    uint16_t all = 0;
    for (const midi_kind kind : kinds) all |= kind_bit(kind);
    return all;
}

struct kind_list_case {
    const char* name;
    const char* text;
    int32_t status;
    uint16_t kinds;   // when read
    const char* bad;  // when not
};

class KindList : public ::testing::TestWithParam<kind_list_case> {};

TEST_P(KindList, IsReadOrNamesItsBadWord) {
    const kind_list_case& c = GetParam();
    // Both outputs start with values no case expects, so that a write on failure, or a bad word
    // left unset, shows up.
    uint16_t kinds = 0xABCD;
    std::string_view bad = "untouched";
    EXPECT_EQ(parse_kind_list(c.text, &kinds, &bad), c.status);
    if (c.status == 0) {
        EXPECT_EQ(kinds, c.kinds);
    } else {
        // Compares the characters, since one side is a string_view.
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(kinds, 0xABCD);  // left as it was
    }
}

// The word "realtime" stands for four kinds, not just the one of that name. EveryWord expects
// 0x3FFF, the fourteen kind bits, without the one for other, which has no word. Words are matched
// exactly: case counts, blanks aren't trimmed, and a comma with nothing after it is an error.
const kind_list_case kKindLists[] = {
    {"One", "clock", 0, bits({midi_kind::clock}), nullptr},
    {"Two", "clock,active-sensing", 0, bits({midi_kind::clock, midi_kind::active_sensing}), nullptr},
    {"RealtimeIsEveryRealtimeByte", "realtime", 0,
     bits({midi_kind::clock, midi_kind::transport, midi_kind::active_sensing, midi_kind::realtime}), nullptr},
    {"EveryWord", "clock,transport,active-sensing,realtime,sysex,note,polypressure,cc,program,pressure,bend,mtc,song",
     0, static_cast<uint16_t>(~kind_bit(midi_kind::other) & 0x3FFF), nullptr},
    {"Repeated", "cc,cc", 0, bits({midi_kind::cc}), nullptr},
    {"Misspelt", "clok", -1, 0, "clok"},
    {"MisspeltSecond", "clock,activesensing", -1, 0, "activesensing"},
    {"Empty", "", -1, 0, ""},
    {"EmptyWordBetween", "clock,,note", -1, 0, ""},
    {"TrailingComma", "clock,", -1, 0, ""},
    {"UpperCase", "Clock", -1, 0, "Clock"},
    {"OtherIsNoWord", "other", -1, 0, "other"},
    {"Blank", "clock, note", -1, 0, " note"},
};
INSTANTIATE_TEST_SUITE_P(Lists, KindList, ::testing::ValuesIn(kKindLists),
                         [](const auto& info) { return std::string(info.param.name); });

struct channel_list_case {
    const char* name;
    const char* text;
    int32_t status;
    uint16_t channels;
    const char* bad;
};

class ChannelList : public ::testing::TestWithParam<channel_list_case> {};

// Follows the same contract as the kind list: on failure the mask keeps its old value and the
// offending word is handed back.
TEST_P(ChannelList, IsReadOrNamesItsBadWord) {
    const channel_list_case& c = GetParam();
    uint16_t channels = 0xABCD;
    std::string_view bad = "untouched";
    EXPECT_EQ(parse_channel_list(c.text, &channels, &bad), c.status);
    if (c.status == 0) {
        EXPECT_EQ(channels, c.channels);
    } else {
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(channels, 0xABCD);
    }
}

// Channel n is bit n - 1. "1-4,10" gives 0x000F for the range and 0x0200 for channel 10, together
// 0x020F. A bad range is named whole, as "1-17", not by the end that is wrong.
const channel_list_case kChannelLists[] = {
    {"One", "10", 0, 1u << 9, nullptr},
    {"RangeAndOne", "1-4,10", 0, 0x020F, nullptr},
    {"Every", "1-16", 0, 0xFFFF, nullptr},
    {"RangeOfOne", "16-16", 0, 0x8000, nullptr},
    {"Zero", "0", -1, 0, "0"},
    {"Seventeen", "17", -1, 0, "17"},
    {"RangeToSeventeen", "1-17", -1, 0, "1-17"},
    {"Backwards", "4-1", -1, 0, "4-1"},
    {"NotANumber", "1,x", -1, 0, "x"},
    {"Signed", "+3", -1, 0, "+3"},
    {"OpenRange", "3-", -1, 0, "3-"},
    {"Empty", "", -1, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Lists, ChannelList, ::testing::ValuesIn(kChannelLists),
                         [](const auto& info) { return std::string(info.param.name); });

struct coalesce_case {
    const char* name;
    const char* text;
    int32_t status;
    uint32_t ms;
};

class CoalesceTime : public ::testing::TestWithParam<coalesce_case> {};

// 77 is the value beforehand, so failing cases expect it back: a refused time must leave the
// setting alone.
TEST_P(CoalesceTime, IsOneToAThousandMilliseconds) {
    uint32_t ms = 77;
    EXPECT_EQ(parse_coalesce_ms(GetParam().text, &ms), GetParam().status);
    EXPECT_EQ(ms, GetParam().ms);
}

// Both limits are tested with their neighbours, 0 and 1001. Huge doesn't fit in 32 bits and must
// be refused, not wrapped into some smaller number.
const coalesce_case kCoalesceTimes[] = {
    {"One", "1", 0, 1},          {"Twenty", "20", 0, 20},      {"Thousand", "1000", 0, 1000},
    {"Zero", "0", -1, 77},       {"TooLong", "1001", -1, 77},  {"Negative", "-5", -1, 77},
    {"Unit", "20ms", -1, 77},    {"Empty", "", -1, 77},        {"Huge", "99999999999", -1, 77},
};
INSTANTIATE_TEST_SUITE_P(Times, CoalesceTime, ::testing::ValuesIn(kCoalesceTimes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- What a filter lets through ---------------------------------------------------------------

struct verdict_case {
    const char* name;
    // A bit set here stops that kind, whereas a bit set in channels lets that channel through.
    uint16_t dropped;
    uint16_t channels;
    uint8_t status;
    filtered_by by;
};

class Verdict : public ::testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, NamesWhatFiltersTheMessage) {
    const verdict_case& c = GetParam();
    // Fields not set by the case start at zero.
    midi_filter_t filter{};
    filter.dropped = c.dropped;
    filter.channels = c.channels;
    EXPECT_EQ(filter_of(filter, classify_status(c.status), c.status), c.by);
}

// 0x91 is a note on channel 2, so mask 0x0001 stops it and 0x0002 lets it pass. 0xF8 carries no
// channel, and its low digit must not be taken for one. 0xB5 fails on both counts, and the kind is
// the reason given.
const verdict_case kVerdicts[] = {
    {"NothingGiven", 0, kEveryChannel, 0x90, filtered_by::nothing},
    {"KindDropped", kind_bit(midi_kind::note), kEveryChannel, 0x93, filtered_by::kind},
    {"OtherKindPasses", kind_bit(midi_kind::note), kEveryChannel, 0xB3, filtered_by::nothing},
    {"ChannelOutside", 0, 0x0001, 0x91, filtered_by::channel},
    {"ChannelInside", 0, 0x0002, 0x91, filtered_by::nothing},
    {"SystemPassesChannels", 0, 0x0001, 0xF8, filtered_by::nothing},
    {"KindBeforeChannel", kind_bit(midi_kind::cc), 0x0001, 0xB5, filtered_by::kind},
};
INSTANTIATE_TEST_SUITE_P(Filters, Verdict, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Counted in the totals --------------------------------------------------------------------

class FilterTotals : public ::testing::Test {
protected:
    // The totals are global, so they are cleared before the test and again after it, to leave
    // nothing for other tests.
    void SetUp() override { reset_totals(); }
    void TearDown() override { reset_totals(); }

    static std::string line() {
        char text[kTotalsTextSize];
        const int length = format_totals(text);
        // The length must leave room for the closing zero; a length at or over the buffer size
        // would mean the text was cut.
        EXPECT_LT(static_cast<size_t>(length), sizeof text);
        return text;
    }
};

TEST_F(FilterTotals, NothingFilteredLeavesTheLineAsItWas) {
    EXPECT_EQ(line(), "Totals: received 0 datagrams (ignored 0, invalid 0); played 0 MIDI messages, 0 SysEx; "
                      "forwarded 0 MIDI messages, 0 SysEx; dropped 0 messages, 0 SysEx; failed 0 writes, 0 sends\n");
}

// The first index is the way: 0 prints as "filtered" and "coalesced", 1 adds "out". Kinds with a
// zero count are left out, and so is a whole section with none.
TEST_F(FilterTotals, NameEachKindWithItsCountEachWay) {
    count(filter_totals.filtered[0][static_cast<size_t>(midi_kind::clock)], 1000);
    count(filter_totals.filtered[0][static_cast<size_t>(midi_kind::active_sensing)], 3);
    count(filter_totals.filtered[1][static_cast<size_t>(midi_kind::note)], 2);
    count(filter_totals.coalesced[0][static_cast<size_t>(midi_kind::cc)], 98);
    count(filter_totals.coalesced[1][static_cast<size_t>(midi_kind::bend)], 5);
    EXPECT_EQ(line(), "Totals: received 0 datagrams (ignored 0, invalid 0); played 0 MIDI messages, 0 SysEx; "
                      "forwarded 0 MIDI messages, 0 SysEx; dropped 0 messages, 0 SysEx; failed 0 writes, 0 sends"
                      "; filtered 1000 clock, 3 active-sensing; filtered out 2 note; coalesced 98 cc"
                      "; coalesced out 5 bend\n");
}

// Guards the buffer size: with each count at its longest, 20 digits, the line must still fit. A
// new kind or a longer word makes the line grow, and this test tells whether kTotalsTextSize has
// to grow too.
TEST_F(FilterTotals, HoldTheLargestCountsOfEveryKindWhole) {
    for (auto& way : filter_totals.filtered) {
        for (filter_count_t& total : way) total.store(UINT64_MAX);
    }
    for (auto& way : filter_totals.coalesced) {
        for (filter_count_t& total : way) total.store(UINT64_MAX);
    }
    const std::string text = line();
    // The newline is written last, so finding it at the end shows that nothing was cut off.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("coalesced out 18446744073709551615 clock"), std::string::npos);
    EXPECT_NE(text.find(", 18446744073709551615 song, 18446744073709551615 other\n"), std::string::npos);
}

}  // namespace
