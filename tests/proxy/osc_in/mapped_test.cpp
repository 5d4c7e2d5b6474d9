/*
 * Runs OSC packets through rules written as map text and compares the MIDI that reaches the output
 * double, then checks the way back from MIDI to OSC. A case's text is parsed, published as the
 * current map and switched on for dispatch, and only then is its packet parsed from the dispatch
 * root. The map, the dispatch switch, map_only and the record of reported addresses outlive a
 * test, so the fixture resets them around each one. The last test sends OSC first and MIDI second,
 * because what goes back depends on the values received before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "map_current.h"
#include "map_test_support.h"
#include "mapped.h"
#include "mapped_testing.h"
#include "proxy_test_support.h"

namespace {

using namespace map_test;
using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;

// --- OSC to MIDI, on the double's output ----------------------------------------------------

arg_t f64(double v) {
    arg_t a{'d', {}};
    // Takes the bits of the double unchanged; a conversion to an integer would round the value.
    // OSC sends the high word first.
    const auto bits = std::bit_cast<uint64_t>(v);
    put_word(a.data, static_cast<uint32_t>(bits >> 32));
    put_word(a.data, static_cast<uint32_t>(bits));
    return a;
}

// Builds the 64-bit integer argument from two words, high word first. The value is made unsigned
// before it is shifted, so a negative one keeps its bit pattern: 5 gives 0 and 5, and -1 gives
// FFFFFFFF twice.
arg_t i64(int64_t v) {
    arg_t a{'h', {}};
    put_word(a.data, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    put_word(a.data, static_cast<uint32_t>(v));
    return a;
}

struct play_case {
    const char* name;
    // One rule per line. All rules that match play, in the order of the text, and a rule with <-
    // alone takes no part in this direction.
    const char* map;
    bytes_t packet;
    // In the order written, which matters where one target needs several messages. cc14 sends 1000
    // as 7 on controller 7 and 104 on controller 39, since 7 * 128 + 104 = 1000. nrpn 300 selects
    // its parameter first, 2 on controller 99 and 44 on 98, and then sends the value on 6 and 38.
    std::vector<written_t> expected;
    const char* trace;  // a line the trace must hold, or null
};

class MapToMidi : public output_test, public ::testing::WithParamInterface<play_case> {
protected:
    void SetUp() override {
        output_test::SetUp();
        // An unmapped address is reported once, so without this the lines a test sees would depend
        // on which addresses earlier tests had used.
        forget_unmapped_addresses();
    }

    void TearDown() override {
        // Withdraws the map and both switches, so that a test that follows without a map gets the
        // built-in namespace again.
        publish_map(nullptr);
        use_map_dispatch(false);
        map_only = false;
        output_test::TearDown();
    }

    // The root is asked for anew with every packet, so the switch must be set before the call, not
    // before the packet is built.
    void play_through_map(const bytes_t& packet) {
        traced(trace, [&] {
            return KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), dispatch_root());
        });
    }
};

TEST_P(MapToMidi, PlaysTheRulesTargets) {
    const play_case& c = GetParam();
    auto set = parsed(c.map);
    // Stops when the rule text is refused, before the empty result is published. The set is moved
    // away in the next step and must not be used after it.
    ASSERT_NE(set, nullptr);
    publish_map(std::move(set));
    use_map_dispatch(true);
    play_through_map(c.packet);
    EXPECT_EQ(pm_double::written(), c.expected);
    if (c.trace != nullptr) {
        EXPECT_THAT(trace, HasSubstr(c.trace));
    }
}

const play_case kPlayCases[] = {
    {"FaderHalfRoundsUp", "/1/fader1 f 0..1 <-> cc 1 7", message("/1/fader1", {f32(0.5f)}), {short_message(0xB0, 7, 64)},
     "[MAP test.map:1] /1/fader1: cc 1 7 = 64\n"},
    {"FaderBottom", "/1/fader1 f 0..1 <-> cc 1 7", message("/1/fader1", {f32(0.0f)}), {short_message(0xB0, 7, 0)}, nullptr},
    {"FaderTop", "/1/fader1 f 0..1 <-> cc 1 7", message("/1/fader1", {f32(1.0f)}), {short_message(0xB0, 7, 127)}, nullptr},
    {"FaderAboveTopClamped", "/1/fader1 f <-> cc 1 7", message("/1/fader1", {f32(1.5f)}), {short_message(0xB0, 7, 127)},
     "cc 1 7 = 127, clamped\n"},
    {"FaderBelowBottomClamped", "/1/fader1 f <-> cc 1 7", message("/1/fader1", {f32(-0.2f)}), {short_message(0xB0, 7, 0)},
     ", clamped\n"},
    {"IntTakenByValueOnAFloatRule", "/a f 0..127 -> cc 1 7", message("/a", {i32(100)}), {short_message(0xB0, 7, 100)}, nullptr},
    {"IntRuleDefaultsToTheMidiRange", "/a i -> cc 1 7", message("/a", {i32(99)}), {short_message(0xB0, 7, 99)}, nullptr},
    {"DoubleTakenByValue", "/a f -> cc 1 7", message("/a", {f64(0.25)}), {short_message(0xB0, 7, 32)}, nullptr},
    {"Int64TakenByValue", "/a i -> cc 1 7", message("/a", {i64(5)}), {short_message(0xB0, 7, 5)}, nullptr},
    {"TrueIsTheTop", "/a f -> cc 1 7", message("/a", {flag('T')}), {short_message(0xB0, 7, 127)}, nullptr},
    {"FalseIsTheBottom", "/a f -> cc 1 7", message("/a", {flag('F')}), {short_message(0xB0, 7, 0)}, nullptr},
    {"StringIsNotPlayed", "/a f -> cc 1 7", message("/a", {str("x")}), {}, "not played, its argument is missing or no number"},
    {"MissingArgumentIsNotPlayed", "/a f -> cc 1 7", message("/a"), {}, "not played"},
    {"NaNIsNotPlayed", "/a f -> cc 1 7", message("/a", {f32(std::nanf(""))}), {}, "not played"},
    {"CaptureGivesTheController", "/1/fader{n} f <-> cc 1 {n}", message("/1/fader9", {f32(1.0f)}),
     {short_message(0xB0, 9, 127)}, "[MAP test.map:1] /1/fader9: cc 1 9 = 127\n"},
    {"CaptureNeedsDigits", "/1/fader{n} f <-> cc 1 {n}", message("/1/faderx", {f32(1.0f)}), {}, nullptr},
    {"CaptureNeedsSomeDigits", "/1/fader{n} f <-> cc 1 {n}", message("/1/fader", {f32(1.0f)}), {}, nullptr},
    {"CaptureTooLargeForAController", "/1/fader{n} f <-> cc 1 {n}", message("/1/fader128", {f32(1.0f)}), {},
     "not played, the number a capture gives is too large"},
    {"CaptureAsChannel", "/synth/{c}/at f <-> pressure {c}", message("/synth/3/at", {f32(1.0f)}),
     {short_message(0xD2, 127)}, "pressure 3 = 127"},
    {"CaptureChannelZeroRefused", "/synth/{c}/at f <-> pressure {c}", message("/synth/0/at", {f32(1.0f)}), {},
     "the channel a capture gives is not 1..16"},
    {"ToggleOnIsANoteOn", "/1/toggle1 f <-> note 1 60", message("/1/toggle1", {f32(1.0f)}), {short_message(0x90, 60, 127)}, nullptr},
    {"ToggleOffIsANoteOff", "/1/toggle1 f <-> note 1 60", message("/1/toggle1", {f32(0.0f)}), {short_message(0x80, 60, 0)},
     "note 1 60 off"},
    {"NoteJustAboveTheBottomHasVelocityOne", "/n f <-> note 1 60", message("/n", {f32(0.001f)}), {short_message(0x90, 60, 1)}, nullptr},
    {"TwoTargetsTwoArguments", "/3/xy f f <-> cc 2 1, cc 2 2", message("/3/xy", {f32(0.2f), f32(0.8f)}),
     {short_message(0xB1, 1, 25), short_message(0xB1, 2, 102)}, nullptr},
    {"BendCentre", "/pitch f -1..1 <-> bend 1", message("/pitch", {f32(0.0f)}), {short_message(0xE0, 0x00, 0x40)}, nullptr},
    {"BendBottom", "/pitch f -1..1 <-> bend 1", message("/pitch", {f32(-1.0f)}), {short_message(0xE0, 0, 0)}, nullptr},
    {"BendTop", "/pitch f -1..1 <-> bend 1", message("/pitch", {f32(1.0f)}), {short_message(0xE0, 0x7F, 0x7F)}, nullptr},
    {"BendHalfUp", "/pitch f -1..1 <-> bend 1", message("/pitch", {f32(0.5f)}), {short_message(0xE0, 0x00, 0x60)}, nullptr},
    {"Cc14MsbThenLsb", "/vol i 0..16383 <-> cc14 1 7", message("/vol", {i32(1000)}),
     {short_message(0xB0, 7, 1000 >> 7), short_message(0xB0, 39, 1000 & 127)}, nullptr},
    {"NrpnInItsOrder", "/param/{p} f <-> nrpn 1 {p}", message("/param/300", {f32(1.0f)}),
     {short_message(0xB0, 99, 2), short_message(0xB0, 98, 44), short_message(0xB0, 6, 127), short_message(0xB0, 38, 127)},
     "nrpn 1 300 = 16383"},
    {"ProgramTwoBytes", "/prog i -> program 1", message("/prog", {i32(5)}), {short_message(0xC0, 5)}, nullptr},
    {"PolyPressure", "/pp f -> polypressure 2 64", message("/pp", {f32(1.0f)}), {short_message(0xA1, 64, 127)}, nullptr},
    {"NoArgumentsFixedVelocity", "/go -> note 10 36 127", message("/go"), {short_message(0x99, 36, 127)}, nullptr},
    {"FixedValueLeavesTheArgumentUnused", "/a f -> cc 1 7 100", message("/a", {f32(0.0f)}), {short_message(0xB0, 7, 100)}, nullptr},
    {"SysexScaledArgument", "/sx i -> sysex F0 43 10 4C 00 00 7E $1 F7", message("/sx", {i32(64)}),
     {sysex({0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x40, 0xF7})}, "sysex of 9 bytes"},
    {"SysexCaptureByte", "/part/{p} -> sysex F0 7D {p} F7", message("/part/5"), {sysex({0xF0, 0x7D, 0x05, 0xF7})}, nullptr},
    {"EveryMatchingRuleInFileOrder", "/1/fader{n} f -> cc 1 {n}\n/1/fader3 f -> cc 2 3\n/1/fader{k} f -> cc 3 {k}",
     message("/1/fader3", {f32(1.0f)}),
     {short_message(0xB0, 3, 127), short_message(0xB1, 3, 127), short_message(0xB2, 3, 127)}, nullptr},
    {"BuiltInNamespaceWhenNoRule", "/1/fader1 f -> cc 1 7", message("/1/cc", {i32(7), i32(100)}), {short_message(0xB0, 7, 100)},
     "Method Arg: 0x"},
    {"BackOnlyRuleDoesNotPlay", "/1/cc f <- cc 1 7", message("/1/cc", {i32(8), i32(1)}), {short_message(0xB0, 8, 1)}, nullptr},
    {"RuleBeforeTheBuiltIn", "/1/cc i i -> cc 5 5", message("/1/cc", {i32(8), i32(1)}), {short_message(0xB4, 5, 8)}, nullptr},
    {"InABundle", "/a f -> cc 1 7", bundle({message("/a", {f32(1.0f)}), message("/1/note", {i32(60)})}),
     {short_message(0xB0, 7, 127), short_message(0x90, 60, 127)}, nullptr},
};
// The names become parts of test names, so they must be unique in the table and hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Rules, MapToMidi, ::testing::ValuesIn(kPlayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses the fixture of the table without a parameter, so GetParam() must not be called here. With
// map_only off, /1/cc would be played by the built-in namespace.
TEST_F(MapToMidi, MapOnlyDropsWhatNoRuleTakesAndSaysItOncePerAddress) {
    publish_map(parsed("/a f -> cc 1 7"));
    use_map_dispatch(true);
    map_only = true;
    for (int i = 0; i < 3; ++i) play_through_map(message("/1/cc", {i32(7), i32(100)}));
    play_through_map(message("/b", {i32(1)}));
    EXPECT_TRUE(pm_double::written().empty());
    EXPECT_EQ(count_of(trace, "[MAP] No rule for /1/cc - dropped"), 1);
    EXPECT_EQ(count_of(trace, "[MAP] No rule for /b - dropped"), 1);
    // Counts messages, not lines: three for /1/cc and one for /b, though each address is reported
    // once.
    EXPECT_EQ(totals.unmapped_dropped.load(), 4u);
}


TEST_F(MapToMidi, TheWayBackSendsTheLastValuesReceivedForTheOtherArguments) {
    publish_map(parsed("/3/xy f f <-> cc 2 1, cc 2 2\n/t f -1..1 f <-> cc 3 1, cc 3 2"));
    use_map_dispatch(true);
    // 0.25 and 0.75 are exact in binary, so they survive the step from float to double and can be
    // compared for equality below.
    play_through_map(message("/3/xy", {f32(0.25f), f32(0.75f)}));
    play_through_map(message("/t", {f32(5.0f), f32(0.0f)}));  // clamped: what goes back is the range's top
    std::vector<sent_t> sent;
    // Controller 1 on channel 2 is the first target of the first rule. 127 becomes 1.0 for the
    // first argument, and the second is filled with the 0.75 last received.
    map_midi_message(*current_map(), 0xB1, 1, 127, keep_sent, &sent);
    // Here the second argument comes from MIDI and the first from memory: the 5.0 received was
    // limited to the range -1..1, so 1.0 goes back.
    map_midi_message(*current_map(), 0xB2, 2, 127, keep_sent, &sent);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].values, (std::vector<double>{1.0, 0.75}));
    EXPECT_EQ(sent[1].values, (std::vector<double>{1.0, 1.0}));
    std::vector<sent_t> unchanged;
    // The MIDI value sent above has replaced the 0.25 received over OSC, so the memory follows
    // both directions and the later value wins.
    map_midi_message(*current_map(), 0xB1, 2, 0, keep_sent, &unchanged);
    EXPECT_EQ(unchanged[0].values, (std::vector<double>{1.0, 0.0}));  // the first as MIDI last sent it
}

}  // namespace
