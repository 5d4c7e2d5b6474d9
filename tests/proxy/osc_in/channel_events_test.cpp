/*
 * Sends OSC channel messages, in the `/5/note` form and in the `/mcmpp/key/60/1` form, through the
 * proxy and checks the MIDI that reaches a test double together with the trace lines. Tables of
 * cases feed parameterized tests. play() runs a whole packet and leaves its output in the
 * fixture's trace, while parse_for_handler() only captures the arguments, so that a handler can be
 * called directly and its result seen. Writes, trace and counters add up within one test, which
 * lets a test play a second, ordinary note and look for it after the first result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "channel_events.h"
#include "proxy_test_support.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;
using ::testing::Not;

// Has no scaled value, so argument_value() needs a result of its own for it; the last test pins
// that result.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct event_case {
    const char* name;
    bytes_t packet;
    // Compared as a whole list, so an extra write fails the case just as a missing one does. Empty
    // means that nothing may be written.
    std::vector<written_t> expected;
    // The reverse does not hold: a refused note number writes nothing and still has a [MIDI_OUT]
    // line, as KeyNumberOutsideTheRange shows.
    const char* midi_out_line;  // nullptr: no MIDI is written, so no such line
};

class ChannelEvent : public output_test, public ::testing::WithParamInterface<event_case> {};

TEST_P(ChannelEvent, WritesTheExpectedMidiAndTracesIt) {
    const event_case& c = GetParam();
    // Zero is expected for refused messages too, so the parser's result says nothing of what the
    // handler made of the message.
    EXPECT_EQ(play(c.packet), 0);
    EXPECT_EQ(pm_double::written(), c.expected);
    if (c.midi_out_line != nullptr) {
        // The newline is part of the match: a two-byte message traced with a third byte, `C2 05
        // 00` for `C2 05`, would fail.
        EXPECT_THAT(trace, HasSubstr(std::string(c.midi_out_line) + "\n"));
    } else {
        EXPECT_THAT(trace, Not(HasSubstr("[MIDI_OUT]")));
    }
    // Every message that reaches a handler is traced, MIDI or not.
    EXPECT_THAT(trace, HasSubstr("Method Arg: 0x"));
}

// The status byte is the kind plus the channel less one: `/5/note` gives 0x90 + 4 = 0x94. A float
// is scaled, then cut: 0.5 * 127 = 63.5 becomes 63 (0x3F). A bend is shifted by 8192 and sent as
// seven low bits, then seven high bits: 0 becomes 8192, sent as 00 40, and the float -1.0 becomes
// -8191 + 8192 = 1, sent as 01 00. INT32_MAX + 8192 does not fit 32 bits, so clamping only after a
// 32-bit shift would be too late.
const event_case kChannelCases[] = {
    {"NoteWithVelocity", message("/1/note", {i32(60), i32(100)}), {short_message(0x90, 0x3C, 0x64)}, "[MIDI_OUT] 90 3C 64"},
    {"NoteDefaultVelocity", message("/1/note", {i32(60)}), {short_message(0x90, 0x3C, 0x7F)}, "[MIDI_OUT] 90 3C 7F"},
    {"NoteFloatTruncated", message("/1/note", {f32(0.5f)}), {short_message(0x90, 0x3F, 0x7F)}, "[MIDI_OUT] 90 3F 7F"},
    {"NoteChannelFive", message("/5/note", {i32(60), i32(100)}), {short_message(0x94, 0x3C, 0x64)}, "[MIDI_OUT] 94 3C 64"},
    {"NoteStringTakesDefaults", message("/2/note", {str("x")}), {short_message(0x91, 0x3C, 0x7F)}, "[MIDI_OUT] 91 3C 7F"},
    {"ControllerValueClamped", message("/16/cc", {i32(7), i32(300)}), {short_message(0xBF, 0x07, 0x7F)}, "[MIDI_OUT] BF 07 7F"},
    {"ControllerNumberClamped", message("/16/cc", {i32(-5), i32(64)}), {short_message(0xBF, 0x00, 0x40)}, "[MIDI_OUT] BF 00 40"},
    {"PolyPressure", message("/4/polypressure", {i32(60), i32(30)}), {short_message(0xA3, 0x3C, 0x1E)}, "[MIDI_OUT] A3 3C 1E"},
    {"ProgramChangeTwoBytes", message("/3/programchange", {i32(5)}), {short_message(0xC2, 0x05)}, "[MIDI_OUT] C2 05"},
    {"ChannelPressureTwoBytes", message("/3/aftertouch", {i32(90)}), {short_message(0xD2, 0x5A)}, "[MIDI_OUT] D2 5A"},
    {"BendCentre", message("/1/pitchbend", {i32(0)}), {short_message(0xE0, 0x00, 0x40)}, "[MIDI_OUT] E0 00 40"},
    {"BendTop", message("/1/pitchbend", {i32(8191)}), {short_message(0xE0, 0x7F, 0x7F)}, "[MIDI_OUT] E0 7F 7F"},
    {"BendBottom", message("/1/pitchbend", {i32(-8192)}), {short_message(0xE0, 0x00, 0x00)}, "[MIDI_OUT] E0 00 00"},
    {"BendFloatMinusOne", message("/1/pitchbend", {f32(-1.0f)}), {short_message(0xE0, 0x01, 0x00)}, "[MIDI_OUT] E0 01 00"},
    {"BendFloatOne", message("/1/pitchbend", {f32(1.0f)}), {short_message(0xE0, 0x7F, 0x7F)}, "[MIDI_OUT] E0 7F 7F"},
    {"BendFlagArgumentGivesTop", message("/1/pitchbend", {flag('T')}), {short_message(0xE0, 0x7F, 0x7F)}, "[MIDI_OUT] E0 7F 7F"},
    {"BendLargestIntClamped", message("/1/pitchbend", {i32(INT32_MAX)}), {short_message(0xE0, 0x7F, 0x7F)}, "[MIDI_OUT] E0 7F 7F"},
    {"BendSmallestIntClamped", message("/1/pitchbend", {i32(INT32_MIN)}), {short_message(0xE0, 0x00, 0x00)}, "[MIDI_OUT] E0 00 00"},
    {"BendChannelSixteen", message("/16/pitchbend", {i32(0)}), {short_message(0xEF, 0x00, 0x40)}, "[MIDI_OUT] EF 00 40"},
    {"NoteWithoutArguments", message("/1/note"), {}, nullptr},
    {"BendWithoutArguments", message("/1/pitchbend"), {}, nullptr},
};
// The case name becomes part of the test name, so it must be unique in its table and made of
// letters, digits or underscores. The prefix lets other tables reuse a name such as PolyPressure
// with the same test.
INSTANTIATE_TEST_SUITE_P(Scheme, ChannelEvent, ::testing::ValuesIn(kChannelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The channel comes last in these addresses, after the note or controller number where the kind
// has one: `/mcmpp/cc/7/16` is controller 7 on channel 16, status 0xBF. A channel outside 1..16 is
// dropped without a [MIDI_OUT] line, even one too large for 32 bits, while a note number outside
// 0..127 is named in a line.
const event_case kMcmppCases[] = {
    {"KeyFloat", message("/mcmpp/key/60/1", {f32(1.0f)}), {short_message(0x90, 0x3C, 0x7F)}, "[MIDI_OUT] 90 3C 7F"},
    {"ControllerChannelSixteen", message("/mcmpp/cc/7/16", {i32(100)}), {short_message(0xBF, 0x07, 0x64)}, "[MIDI_OUT] BF 07 64"},
    {"ControllerChannelSeventeen", message("/mcmpp/cc/7/17", {i32(100)}), {}, nullptr},
    {"ControllerChannelZero", message("/mcmpp/cc/7/0", {i32(100)}), {}, nullptr},
    {"PolyPressure", message("/mcmpp/polypressure/64/3", {i32(20)}), {short_message(0xA2, 0x40, 0x14)}, "[MIDI_OUT] A2 40 14"},
    {"ProgramChange", message("/mcmpp/programchange/1", {i32(5)}), {short_message(0xC0, 0x05)}, "[MIDI_OUT] C0 05"},
    {"ChannelPressure", message("/mcmpp/aftertouch/10", {i32(300)}), {short_message(0xD9, 0x7F)}, "[MIDI_OUT] D9 7F"},
    {"Pitch", message("/mcmpp/pitch/2", {i32(0)}), {short_message(0xE1, 0x00, 0x40)}, "[MIDI_OUT] E1 00 40"},
    {"KeyNumberOutsideTheRange", message("/mcmpp/key/200/1", {i32(64)}), {}, "[MIDI_OUT] Note number 200 is outside 0..127, not played."},
    {"KeyWithoutChannel", message("/mcmpp/key/60", {i32(64)}), {}, nullptr},
    {"KeyWithoutArguments", message("/mcmpp/key/60/1"), {}, nullptr},
    {"KeyHugeChannel", message("/mcmpp/key/60/99999999999", {i32(5)}), {}, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Mcmpp, ChannelEvent, ::testing::ValuesIn(kMcmppCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An /mcmpp note or controller number is a data byte of its own: outside 0..127 it is not played
// (clamping it would play another note); the value argument is still clamped.
struct number_case {
    const char* name;
    const char* address;
    int32_t value;
    // What this message alone writes; the test appends its follow-up note.
    std::vector<written_t> expected;
    const char* refused;  // the "not played" line, or nullptr
};

class McmppNumber : public output_test, public ::testing::WithParamInterface<number_case> {};

// Plays the case and then a plain note on channel 1, so that a refusal which upset the next
// message would show.
TEST_P(McmppNumber, IsPlayedOnlyAsADataByte) {
    const number_case& c = GetParam();
    play(message(c.address, {i32(c.value)}));
    play(message("/mcmpp/key/62/1", {i32(100)}));
    std::vector<written_t> expected = c.expected;
    expected.push_back(short_message(0x90, 0x3E, 0x64));
    EXPECT_EQ(pm_double::written(), expected);
    if (c.refused != nullptr) {
        EXPECT_THAT(trace, HasSubstr(std::string("[MIDI_OUT] ") + c.refused + "\n"));
        // One line for the refusal and one for the follow-up note; a third would mean that the
        // refused message was traced as played as well.
        EXPECT_EQ(count_of(trace, "[MIDI_OUT]"), 2);
    } else {
        EXPECT_THAT(trace, Not(HasSubstr("not played")));
    }
    // The follow-up note is played, so a count of 1 can only come from the case itself.
    EXPECT_EQ(totals.messages_dropped.load(), c.refused != nullptr ? 1u : 0u);
}

// 127 and 128 test the limit from both sides. Cut to a byte, 256 would turn into controller 0, and
// cut to seven bits, 128 would turn into note 0. A minus sign makes the element no number at all,
// hence the other wording, and a number too large for 32 bits is reported as 2147483647.
const number_case kNumberCases[] = {
    {"KeyZero", "/mcmpp/key/0/1", 100, {short_message(0x90, 0x00, 0x64)}, nullptr},
    {"KeyTop", "/mcmpp/key/127/16", 100, {short_message(0x9F, 0x7F, 0x64)}, nullptr},
    {"KeyValueStillClamped", "/mcmpp/key/60/1", 300, {short_message(0x90, 0x3C, 0x7F)}, nullptr},
    {"Key200", "/mcmpp/key/200/1", 100, {}, "Note number 200 is outside 0..127, not played."},
    {"Key128", "/mcmpp/key/128/1", 100, {}, "Note number 128 is outside 0..127, not played."},
    {"KeyMinusOne", "/mcmpp/key/-1/1", 100, {}, "Note number '-1' is no decimal number, not played."},
    {"KeyHuge", "/mcmpp/key/99999999999/1", 100, {}, "Note number 2147483647 is outside 0..127, not played."},
    {"PolyPressure128", "/mcmpp/polypressure/128/2", 5, {}, "Note number 128 is outside 0..127, not played."},
    {"PolyPressureTop", "/mcmpp/polypressure/127/2", 5, {short_message(0xA1, 0x7F, 0x05)}, nullptr},
    {"Controller128", "/mcmpp/cc/128/3", 5, {}, "Controller number 128 is outside 0..127, not played."},
    {"Controller256", "/mcmpp/cc/256/3", 5, {}, "Controller number 256 is outside 0..127, not played."},
    {"ControllerMinusFive", "/mcmpp/cc/-5/3", 5, {}, "Controller number '-5' is no decimal number, not played."},
    {"ControllerTop", "/mcmpp/cc/127/3", 5, {short_message(0xB2, 0x7F, 0x05)}, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Mcmpp, McmppNumber, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A float that is infinite or scales outside the 32-bit range is caught before its conversion and
// lands on the end of the value's range on its own side. (NaN is refused: hostile_input_test.)
const event_case kFloatRangeCases[] = {
    {"NoteHuge", message("/1/note", {f32(1e30f)}), {short_message(0x90, 0x7F, 0x7F)}, "[MIDI_OUT] 90 7F 7F"},
    {"ControllerValueInfinite", message("/1/cc", {i32(7), f32(kInf)}), {short_message(0xB0, 0x07, 0x7F)}, "[MIDI_OUT] B0 07 7F"},
    {"NoteMinusInfinite", message("/1/note", {f32(-kInf)}), {short_message(0x90, 0x00, 0x7F)}, "[MIDI_OUT] 90 00 7F"},
    {"JustOutOfRange", message("/1/note", {f32(16909322.0f)}), {short_message(0x90, 0x7F, 0x7F)}, "[MIDI_OUT] 90 7F 7F"},
    {"JustInRange", message("/1/note", {f32(16909320.0f)}), {short_message(0x90, 0x7F, 0x7F)}, "[MIDI_OUT] 90 7F 7F"},
    {"JustOutOfRangeBelow", message("/1/note", {i32(60), f32(-16909322.0f)}), {short_message(0x90, 0x3C, 0x00)}, "[MIDI_OUT] 90 3C 00"},
    {"BendHuge", message("/1/pitchbend", {f32(3e38f)}), {short_message(0xE0, 0x7F, 0x7F)}, "[MIDI_OUT] E0 7F 7F"},
    {"McmppPitchHuge", message("/mcmpp/pitch/1", {f32(-3e38f)}), {short_message(0xE0, 0x00, 0x00)}, "[MIDI_OUT] E0 00 00"},
};
// The two Just cases are neighbouring floats, as floats of this size are 2 apart: 16909320 * 127 =
// 2147483640 still fits 32 bits, 16909322 * 127 = 2147483894 does not. Both must give 7F, so the
// change from converting to catching cannot be heard.
INSTANTIATE_TEST_SUITE_P(FloatRange, ChannelEvent, ::testing::ValuesIn(kFloatRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The handlers' own results, which the dispatcher drops.
struct result_case {
    const char* name;
    bytes_t packet;
    osc_method_t handler;
    // The status byte given to the handler. In the /mcmpp cases its channel bits are zero, because
    // the channel stands in the address.
    uint32_t method_arg;
    int32_t result;
    size_t writes;
};

class HandlerResult : public output_test, public ::testing::WithParamInterface<result_case> {};

// Calls the handler itself, since play() returns the parser's result and not the handler's.
TEST_P(HandlerResult, IsNegativeExactlyWhenNothingIsWritten) {
    const result_case& c = GetParam();
    osc_method_args_t captured{};
    ASSERT_TRUE(parse_for_handler(c.packet, &captured));
    ::testing::internal::CaptureStdout();
    // The output is captured around this call just to keep the handler's trace out of the test's
    // own output; the text is thrown away.
    const int32_t result = c.handler(&captured, c.method_arg);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(pm_double::written().size(), c.writes);
}

// The number tells the reason: -1 for no argument, -2 for an address that ends too early, -3 for a
// channel outside 1..16, -4 for a note number outside 0..127. `/mcmpp/key/60` gives -2 because its
// one element is the note, which leaves no channel.
const result_case kResultCases[] = {
    {"EventWritten", message("/1/note", {i32(60)}), OSC_SERVER_Method_Event, 0x90, 0, 1},
    {"EventWithoutArguments", message("/1/note"), OSC_SERVER_Method_Event, 0x90, -1, 0},
    {"BendWritten", message("/1/pitchbend", {i32(1)}), OSC_SERVER_Method_EventPB, 0xE0, 0, 1},
    {"BendWithoutArguments", message("/1/pitchbend"), OSC_SERVER_Method_EventPB, 0xE0, -1, 0},
    {"McmppWritten", message("/mcmpp/key/60/1", {i32(1)}), OSC_SERVER_Method_MCMPP, 0x90, 0, 1},
    {"McmppWithoutArguments", message("/mcmpp/key/60/1"), OSC_SERVER_Method_MCMPP, 0x90, -1, 0},
    {"McmppKindOnly", message("/mcmpp/key", {i32(1)}), OSC_SERVER_Method_MCMPP, 0x90, -2, 0},
    {"McmppNoChannelPart", message("/mcmpp/key/60", {i32(1)}), OSC_SERVER_Method_MCMPP, 0x90, -2, 0},
    {"McmppChannelTooHigh", message("/mcmpp/cc/7/17", {i32(1)}), OSC_SERVER_Method_MCMPP, 0xB0, -3, 0},
    {"McmppChannelZero", message("/mcmpp/cc/7/0", {i32(1)}), OSC_SERVER_Method_MCMPP, 0xB0, -3, 0},
    {"McmppNumberOutsideTheRange", message("/mcmpp/key/128/1", {i32(1)}), OSC_SERVER_Method_MCMPP, 0x90, -4, 0},
    {"McmppPitchWithoutChannel", message("/mcmpp/pitch", {i32(1)}), OSC_SERVER_Method_MCMPP, 0xE0, -2, 0},
};
INSTANTIATE_TEST_SUITE_P(Handlers, HandlerResult, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(output_test, McmppTracesTheReceivedAddressAndItsRemainder) {
    play(message("/mcmpp/key/60/1", {f32(1.0f)}));
    EXPECT_THAT(trace, HasSubstr("[/mcmpp/key/*] timetag 0.1 (1 args), Method Arg: 0x00000090\n"));
    EXPECT_THAT(trace, HasSubstr("Original Path: /mcmpp/key/60/1\n>>>60/1\n[MIDI_OUT] 90 3C 7F\n"));
}

// The address is traced before the arguments are checked and the remainder after that, so this
// message shows the first line without the second.
TEST_F(output_test, McmppWithoutArgumentsStillTracesTheReceivedAddress) {
    play(message("/mcmpp/cc/7/3"));
    EXPECT_THAT(trace, HasSubstr("Original Path: /mcmpp/cc/7/3\n"));
    EXPECT_THAT(trace, Not(HasSubstr(">>>")));
    EXPECT_TRUE(pm_double::written().empty());
}

// Compares the complete trace, which fixes the order of the lines as well as their text: header,
// arguments by index, then the MIDI.
TEST_F(output_test, ChannelEventTraceComesBeforeTheMidiLine) {
    play(message("/5/note", {i32(60), i32(100)}));
    EXPECT_EQ(trace,
              "[/5/note] timetag 0.1 (2 args), Method Arg: 0x00000094\n"
              "[/5/note] 0: 60 (int32)\n"
              "[/5/note] 1: 100 (int32)\n"
              "[MIDI_OUT] 94 3C 64\n");
}

// Covers the step before clamping: the int -7 comes back unchanged although no MIDI data byte can
// hold it, so keeping to the range is left to the caller.
TEST(ArgumentValue, ScalesFloatsAndPassesIntsAndFallsBackOtherwise) {
    const bytes_t packet = message("/x", {i32(-7), f32(0.5f), str("s"), f32(kNaN)});
    osc_method_args_t captured{};
    ASSERT_TRUE(parse_for_handler(packet, &captured));
    EXPECT_EQ(argument_value(&captured, 0, 127.0, 60), -7);
    // 0.5 * 8191 = 4095.5, cut to 4095 rather than rounded.
    EXPECT_EQ(argument_value(&captured, 1, 8191.0, 60), 4095);
    EXPECT_EQ(argument_value(&captured, 2, 127.0, 60), 60);
    // The int INT32_MIN is itself a playable bend (BendSmallestIntClamped), so a caller cannot
    // recognise a NaN by this number alone.
    EXPECT_EQ(argument_value(&captured, 3, 127.0, 60), INT32_MIN);
}

}  // namespace
