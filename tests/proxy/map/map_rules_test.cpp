/*
 * Runs map texts through the parser and compares what comes of them: the rules, the error of a map
 * that is refused, the OSC messages that MIDI messages lead to, and the line that learning
 * proposes. Errors, MIDI to OSC and learning are tables of cases, each run by one parameterised
 * test. Every case parses its own map, so what a rule set remembers, such as the first half of a
 * 14-bit value, does not reach the next case. Where a case sends several MIDI messages, their
 * order matters, as the later ones complete or repeat what the earlier ones left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "map_rules.h"
#include "map_test_support.h"

namespace {

using namespace map_test;
using ::testing::HasSubstr;

// Every example line of the map's description, as users will copy them.
constexpr const char* kExampleMap = R"(# a comment; blank lines are ignored
# OSC address   argument types and ranges   direction   MIDI side (one target per argument, comma-separated)
/1/fader1       f 0..1                      <->         cc 1 7
/1/fader{n}     f                           <->         cc 1 {n}
/1/toggle1      f                           <->         note 1 60
/3/xy           f f                         <->         cc 2 1, cc 2 2
/pitch          f -1..1                     <->         bend 1
/vol            i 0..16383                  <->         cc14 1 7
/param/{p}      f                           <->         nrpn 1 {p}
/prog           i                           ->          program 1
/synth/{c}/at   f                           <->         pressure {c}
/go                                         ->          note 10 36 127
/sx             i                           ->          sysex F0 43 10 4C 00 00 7E $1 F7
)";


TEST(MapFile, EveryExampleLineLoads) {
    const auto set = parsed(kExampleMap);
    // Fatal rather than an expectation, since a map that fails to load is a null pointer and the
    // lines below read through it.
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->rules.size(), 11u);
    EXPECT_EQ(set->rules[0].line, 3u);
    EXPECT_EQ(set->rules[10].line, 13u);
    // The fourth rule is /3/xy, whose two arguments need a target each.
    EXPECT_EQ(set->rules[3].num_targets, 2u);
    EXPECT_EQ(set->rules[7].direction, kMapToMidi);
    // The direction is a set of bits, so <-> holds both where -> holds one.
    EXPECT_EQ(set->rules[0].direction, kMapToMidi | kMapToOsc);
}

struct error_case {
    // Becomes the test's name in GoogleTest, so it must be unique in its table and hold letters,
    // digits or underscores only.
    const char* name;
    const char* text;
    // Counted from 1 within the text, blank and comment lines included.
    uint32_t line;
    const char* says;  // part of the message, naming the word
};

class MapFileError : public ::testing::TestWithParam<error_case> {};

TEST_P(MapFileError, NamesTheLineAndTheWord) {
    const error_case& c = GetParam();
    map_error_t error{};
    EXPECT_EQ(parse_map("bad.map", c.text, &error), nullptr);
    EXPECT_EQ(error.line, c.line);
    // Only a part is compared, so the wording around it may change, while the offending word has
    // to stay in the message.
    EXPECT_THAT(error.what, HasSubstr(c.says));
    EXPECT_EQ(map_error_text("bad.map", error), "ERROR: bad.map:" + std::to_string(c.line) + ": " + error.what);
}

const error_case kErrorCases[] = {
    {"NoDirection", "/a f cc 1 7", 1, "no direction after '/a'"},
    {"AddressWithoutSlash", "# x\nfader f -> cc 1 7", 2, "address 'fader' does not start with /"},
    {"EmptyElement", "/a//b f -> cc 1 7", 1, "empty element"},
    {"PatternCharacter", "/a* f -> cc 1 7", 1, "holds '*'"},
    {"CaptureNotAtTheEnd", "/a{n}b f -> cc 1 {n}", 1, "'a{n}b' must end its element"},
    {"CaptureWithoutName", "/a{} f -> cc 1 7", 1, "needs a name"},
    {"CaptureTwice", "/{n}/{n} f -> cc 1 {n}", 1, "capture {n} is given twice"},
    {"UnknownType", "/a x -> cc 1 7", 1, "'x' is no type (f or i) and no range"},
    {"RangeFirst", "/a 0..1 -> cc 1 7", 1, "range '0..1' comes before any type"},
    {"EmptyRange", "/a f 1..1 -> cc 1 7", 1, "range '1..1' is empty"},
    {"BadRange", "/a f 0..x -> cc 1 7", 1, "'0..x' is no type"},
    {"SecondRange", "/a f 0..1 0..2 -> cc 1 7", 1, "second range '0..2'"},
    {"NineArguments", "/a f f f f f f f f f -> cc 1 7", 1, "more than 8 arguments"},
    {"UnknownTarget", "\n\n/a f -> ccc 1 7", 3, "'ccc' is no MIDI target"},
    {"NoMidiSide", "/a f ->", 1, "no MIDI side"},
    {"EmptyTargetAfterComma", "/a f f -> cc 1 1,", 1, "empty target after ','"},
    {"ChannelZero", "/a f -> cc 0 7", 1, "channel '0' is not 1..16"},
    {"ChannelSeventeen", "/a f -> note 17 60", 1, "channel '17' is not 1..16"},
    {"ChannelMissing", "/a f -> cc", 1, "'cc' needs a channel"},
    {"ControllerMissing", "/a f -> cc 1", 1, "'cc' needs a controller number"},
    {"ControllerTooLarge", "/a f -> cc 1 128", 1, "controller '128' is not 0..127"},
    {"NoteNotANumber", "/a f -> note 1 C4", 1, "note 'C4' is not 0..127"},
    {"Cc14AboveThirtyOne", "/a i -> cc14 1 32", 1, "controller '32' is not 0..31"},
    {"NrpnTooLarge", "/a f -> nrpn 1 16384", 1, "parameter '16384' is not 0..16383"},
    {"ValueTooLarge", "/a -> cc 1 7 128", 1, "value '128' is not 0..127"},
    {"WordTooMany", "/a f -> cc 1 7 64 1", 1, "'1' is one word too many for 'cc'"},
    {"ProgramWordTooMany", "/a i -> program 1 5 6", 1, "'6' is one word too many for 'program'"},
    {"UnknownCapture", "/a/{n} f -> cc 1 {m}", 1, "capture {m} is not in the address '/a/{n}'"},
    {"TargetWithoutArgument", "/go -> note 10 36", 1, "'note 10 36' has no argument to take its value from"},
    {"SecondTargetWithoutArgument", "/a f <-> cc 1 1, cc 1 2", 1, "'cc 1 2' has no argument"},
    {"SysexNotHex", "/sx i -> sysex F0 GG F7", 1, "sysex byte 'GG' is no hex byte"},
    {"SysexWithoutStart", "/sx i -> sysex 43 $1 F7", 1, "sysex must start with F0, not '43'"},
    {"SysexWithoutEnd", "/sx i -> sysex F0 43 $1", 1, "sysex must end with F7, not '$1'"},
    {"SysexStatusInside", "/sx i -> sysex F0 90 $1 F7", 1, "sysex byte '90' is a status byte"},
    {"SysexArgumentMissing", "/sx i -> sysex F0 $2 F7", 1, "'$2' but the rule has 1 argument"},
    {"SysexBackwards", "/sx i <-> sysex F0 $1 F7", 1, "sysex goes from OSC to MIDI only: use ->"},
    {"CaptureNotOnTheMidiSide", "/a/{n} f <-> cc 1 7", 1, "capture {n} is not on the MIDI side of target 1"},
    {"NineTargets", "/a -> cc 1 1 0, cc 1 2 0, cc 1 3 0, cc 1 4 0, cc 1 5 0, cc 1 6 0, cc 1 7 0, cc 1 8 0, cc 1 9 0",
     1, "more than 8 targets"},
    {"AddressTooLong", "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa f -> cc 1 7",
     1, "is longer than 100 characters"},
    {"SecondRuleBad", "/a f -> cc 1 7\n/b f -> cc 1 200\n", 2, "controller '200'"},
};
INSTANTIATE_TEST_SUITE_P(Lines, MapFileError, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MapFile, AFileThatCannotBeReadIsAnErrorOfTheFile) {
    map_error_t error{};
    EXPECT_EQ(load_map_file("/nonexistent/x.map", &error), nullptr);
    EXPECT_EQ(error.line, 0u);
    EXPECT_EQ(map_error_text("/nonexistent/x.map", error), "ERROR: /nonexistent/x.map: cannot be read: No such file or directory");
}

TEST(MapFile, CommentsAfterABlankAndBlankLinesAreIgnored) {
    // The rule is the fourth line, after an empty one, one of blanks and a comment. Its own
    // comment has to be cut before the words are read, or '#' would land where the fixed value of
    // a cc target goes.
    const auto set = parsed("\n   \n# only a comment\n/a f -> cc 1 7   # the volume\n\t\n");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->rules.size(), 1u);
    EXPECT_EQ(set->rules[0].line, 4u);
    EXPECT_EQ(set->rules[0].address, "/a");
}

// --- MIDI to OSC ------------------------------------------------------------------------------

struct back_case {
    const char* name;
    const char* map;
    // Status and two data bytes, with 0 filling the unused last byte of program changes and
    // channel pressure.
    std::vector<std::array<uint8_t, 3>> midi;
    std::vector<sent_t> expected;
    bool taken;  // whether the last message was the map's
};

class MapToOsc : public ::testing::TestWithParam<back_case> {};

TEST_P(MapToOsc, SendsTheRulesMessages) {
    const back_case& c = GetParam();
    // A fresh set has no remembered values, which OtherArgumentZeroBeforeAny relies on when it
    // expects 0 for the argument not yet heard.
    const auto set = parsed(c.map);
    ASSERT_NE(set, nullptr);
    std::vector<sent_t> sent;
    bool taken = false;
    // All messages go through the same set, and the result is overwritten each time, so only the
    // last message's answer is checked.
    for (const auto& m : c.midi) taken = map_midi_message(*set, m[0], m[1], m[2], keep_sent, &sent);
    // Must hold before the loop, which indexes both lists by the same number.
    ASSERT_EQ(sent.size(), c.expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].address, c.expected[i].address);
        EXPECT_EQ(sent[i].types, c.expected[i].types);
        ASSERT_EQ(sent[i].values.size(), c.expected[i].values.size());
        for (std::size_t v = 0; v < sent[i].values.size(); ++v) {
            // An OSC f has 32 bits and cannot hold 0.2 or 64/127 exactly, so the values are
            // compared within a tolerance.
            EXPECT_NEAR(sent[i].values[v], c.expected[i].values[v], 1e-6) << i << "/" << v;
        }
    }
    // Taken does not mean sent: the first half of a cc14 value, or an NRPN message for another
    // parameter, belongs to the map although no OSC message follows.
    EXPECT_EQ(taken, c.taken);
}

// Worked values: 64 on a range of 0..10 is 64 / 127 * 10 = 5.04, sent as 5. A cc14 on controller 7
// has its low half on 7 + 32 = 39, so 10 then 5 give 10 * 128 + 5 = 1285. NRPN 99 and 98 with 2
// and 44 name parameter 2 * 128 + 44 = 300. The bend centre 8192 must give 0 exactly: a straight
// line from 0 to 16383 would give about 0.00006, outside the tolerance.
const back_case kBackCases[] = {
    {"ControllerTop", "/1/fader1 f 0..1 <-> cc 1 7", {{0xB0, 7, 127}}, {{"/1/fader1", "f", {1.0}}}, true},
    {"ControllerBottom", "/1/fader1 f 0..1 <-> cc 1 7", {{0xB0, 7, 0}}, {{"/1/fader1", "f", {0.0}}}, true},
    {"ControllerMiddle", "/1/fader1 f 0..1 <-> cc 1 7", {{0xB0, 7, 64}}, {{"/1/fader1", "f", {64.0 / 127}}}, true},
    {"OtherChannelNotTaken", "/1/fader1 f <-> cc 1 7", {{0xB1, 7, 64}}, {}, false},
    {"OtherControllerNotTaken", "/1/fader1 f <-> cc 1 7", {{0xB0, 8, 64}}, {}, false},
    {"ToMidiOnlyRuleNotTaken", "/1/fader1 f -> cc 1 7", {{0xB0, 7, 64}}, {}, false},
    {"CaptureFilledFromTheController", "/1/fader{n} f <-> cc 1 {n}", {{0xB0, 9, 127}}, {{"/1/fader9", "f", {1.0}}}, true},
    {"CaptureFilledFromTheChannel", "/synth/{c}/at f <-> pressure {c}", {{0xD2, 127, 0}}, {{"/synth/3/at", "f", {1.0}}}, true},
    {"IntRuleRounded", "/v i 0..10 <-> cc 1 7", {{0xB0, 7, 64}}, {{"/v", "i", {5.0}}}, true},
    {"IntRuleOwnRange", "/v i <-> cc 1 7", {{0xB0, 7, 99}}, {{"/v", "i", {99.0}}}, true},
    {"NoteOnVelocity", "/1/toggle1 f <-> note 1 60", {{0x90, 60, 127}}, {{"/1/toggle1", "f", {1.0}}}, true},
    {"NoteOffIsTheBottom", "/t f 0.2..1 <-> note 1 60", {{0x80, 60, 64}}, {{"/t", "f", {0.2}}}, true},
    {"NoteOnVelocityZeroIsTheBottom", "/t f 0.2..1 <-> note 1 60", {{0x90, 60, 0}}, {{"/t", "f", {0.2}}}, true},
    {"RemembersTheOtherArgument", "/3/xy f f <-> cc 2 1, cc 2 2", {{0xB1, 1, 127}, {0xB1, 2, 0}},
     {{"/3/xy", "ff", {1.0, 0.0}}, {"/3/xy", "ff", {1.0, 0.0}}}, true},
    {"OtherArgumentZeroBeforeAny", "/3/xy f f <-> cc 2 1, cc 2 2", {{0xB1, 2, 127}}, {{"/3/xy", "ff", {0.0, 1.0}}}, true},
    {"BendCentreIsTheMiddle", "/pitch f -1..1 <-> bend 1", {{0xE0, 0x00, 0x40}}, {{"/pitch", "f", {0.0}}}, true},
    {"BendBottom", "/pitch f -1..1 <-> bend 1", {{0xE0, 0, 0}}, {{"/pitch", "f", {-1.0}}}, true},
    {"BendTop", "/pitch f -1..1 <-> bend 1", {{0xE0, 0x7F, 0x7F}}, {{"/pitch", "f", {1.0}}}, true},
    {"Cc14MsbAloneSendsNothing", "/vol i 0..16383 <-> cc14 1 7", {{0xB0, 7, 10}}, {}, true},
    {"Cc14SentWithItsLsb", "/vol i 0..16383 <-> cc14 1 7", {{0xB0, 7, 10}, {0xB0, 39, 5}}, {{"/vol", "i", {10 * 128 + 5}}}, true},
    {"Cc14KeepsTheMsb", "/vol i 0..16383 <-> cc14 1 7", {{0xB0, 7, 10}, {0xB0, 39, 5}, {0xB0, 39, 6}},
     {{"/vol", "i", {1285}}, {"/vol", "i", {1286}}}, true},
    {"Cc14MsbPerChannel", "/vol/{c} i 0..16383 <-> cc14 {c} 7", {{0xB0, 7, 1}, {0xB1, 7, 2}, {0xB0, 39, 0}},
     {{"/vol/1", "i", {128}}}, true},
    {"NrpnSentWithItsLsb", "/param/{p} f <-> nrpn 1 {p}", {{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB0, 6, 127}, {0xB0, 38, 127}},
     {{"/param/300", "f", {1.0}}}, true},
    {"NrpnPartsAloneSendNothing", "/param/{p} f <-> nrpn 1 {p}", {{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB0, 6, 127}}, {}, true},
    {"NrpnOtherParameterNotSent", "/p f <-> nrpn 1 5", {{0xB0, 99, 0}, {0xB0, 98, 6}, {0xB0, 6, 127}, {0xB0, 38, 127}}, {}, true},
    {"ProgramValue", "/prog i <- program 1", {{0xC0, 5, 0}}, {{"/prog", "i", {5}}}, true},
    {"EveryRuleInFileOrder", "/a f <- cc 1 7\n/b f <-> cc 1 7", {{0xB0, 7, 127}}, {{"/a", "f", {1.0}}, {"/b", "f", {1.0}}}, true},
    {"SysexStatusNotTaken", "/a f <- cc 1 7", {{0xF8, 0, 0}}, {}, false},
};
INSTANTIATE_TEST_SUITE_P(Rules, MapToOsc, ::testing::ValuesIn(kBackCases),
                         [](const auto& info) { return std::string(info.param.name); });
// --- learning ---------------------------------------------------------------------------------

struct learn_case {
    const char* name;
    const char* map;
    const char* address;
    // OSC type tags, one letter per argument; the learned line writes h as i and d as f.
    const char* types;
    // 1..16 as written in a map, not the 0..15 of a status byte.
    int32_t channel;
    const char* line;  // "" when nothing can be learned
};

class MapLearn : public ::testing::TestWithParam<learn_case> {};

TEST_P(MapLearn, GivesTheLowestFreeControllers) {
    const learn_case& c = GetParam();
    // An empty text is a valid map without rules, so the cases starting from nothing also get a
    // set.
    const auto set = parsed(c.map);
    ASSERT_NE(set, nullptr);
    const std::string line = map_learned_line(set.get(), c.address, c.types, c.channel);
    EXPECT_EQ(line, c.line);
    // What learning proposes must itself load as a map. An empty answer is left out, because an
    // empty text parses and would prove nothing.
    if (!line.empty()) {
        EXPECT_NE(parsed(line), nullptr);
    }
}

// With 1 to 5 in use, the next two are 7 and 8, as 6 is Data Entry. Use on channel 2 leaves the
// same number free on channel 1. The last two addresses give no line because the map's syntax
// would read them differently: {b} as a capture, and a blank as the end of the address.
const learn_case kLearnCases[] = {
    {"FirstIsOne", "", "/1/fader1", "f", 1, "/1/fader1 f <-> cc 1 1"},
    {"OnePerArgument", "", "/3/xy", "ff", 1, "/3/xy f f <-> cc 1 1, cc 1 2"},
    {"IntsStayInts", "", "/n", "ih", 1, "/n i i <-> cc 1 1, cc 1 2"},
    {"DoubleIsAFloat", "", "/n", "d", 1, "/n f <-> cc 1 1"},
    {"SkipsUsedAndDataEntry", "/a f <-> cc 1 1\n/b f <-> cc 1 2\n/c f <-> cc 1 3\n/d f <-> cc 1 4\n/e f <-> cc 1 5",
     "/x", "ff", 1, "/x f f <-> cc 1 7, cc 1 8"},
    {"Cc14TakesItsLsbToo", "/v i <-> cc14 1 1", "/x", "f", 1, "/x f <-> cc 1 2"},
    {"OtherChannelsDoNotCount", "/a f <-> cc 2 1", "/x", "f", 1, "/x f <-> cc 1 1"},
    {"LearnChannel", "", "/x", "f", 16, "/x f <-> cc 16 1"},
    {"AddressTheMapCannotHold", "", "/a{b}", "f", 1, ""},
    {"AddressWithABlank", "", "/a b", "f", 1, ""},
};
INSTANTIATE_TEST_SUITE_P(Lines, MapLearn, ::testing::ValuesIn(kLearnCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MapLearnReserved, NeverGivesANumberOfFixedMeaning) {
    std::string map;
    std::string types;
    // Ask for every controller at once: the line must leave out exactly the reserved numbers.
    for (int i = 0; i < 8; ++i) types += 'f';
    std::vector<int> given;
    // Twenty rounds of 8 ask for 160 controllers, more than the 128 there are, so the loop ends by
    // running out and not by its limit.
    for (int round = 0; round < 20; ++round) {
        // Parsed again each round with the lines learned so far, which is how the controllers
        // already given count as used.
        const auto set = parsed(map);
        const std::string line = map_learned_line(set.get(), ("/r" + std::to_string(round)).c_str(), types, 1);
        // A line covers all its arguments or is not given: after 13 rounds 110 - 104 = 6 free
        // controllers remain, too few for 8, and the answer is empty.
        if (line.empty()) break;
        map += line + "\n";
        // Each target reads "cc 1 N", so the number starts 5 characters after the match, and the
        // conversion stops at the comma behind it.
        for (std::size_t at = line.find("cc 1 "); at != std::string::npos; at = line.find("cc 1 ", at + 1)) {
            given.push_back(std::stoi(line.substr(at + 5)));
        }
    }
    std::vector<int> expected;
    for (int n = 0; n < 128; ++n) {
        if (!controller_reserved(n)) expected.push_back(n);
    }
    // Cut to the count given, so that the comparison demands the lowest free numbers in rising
    // order with no gap. If too many were given, the list stays whole and the comparison fails.
    expected.resize(given.size() <= expected.size() ? given.size() : expected.size());
    EXPECT_EQ(given, expected);
    EXPECT_EQ(given.size(), 104u);  // 128 less the 18 of fixed meaning: 13 whole rounds of 8
}

}  // namespace
