// Hostile and unusual input on the OSC side: received text is traced escaped, nothing is played
// that was not meant (an /mcmpp element that is no number, a NaN), values beyond the range land on
// their own side, every datagram UDP carries is received whole, and a SysEx past the store is
// dropped with a line. The message after each refused one plays as it is.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "channel_events.h"
#include "midi_validation.h"
#include "proxy_test_support.h"
#include "receive_loop_testing.h"
#include "trace.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;

// The sign bit of this NaN is not part of any expectation: the ControllerValue case sends it
// negated and expects the same refusal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// --- received text in the proxy's own lines --------------------------------------------------------

struct address_case {
    const char* name;
    // Held as a std::string because the cases put control bytes and newlines in it, and the test
    // hands it whole to the packet builder.
    std::string address;  // an /mcmpp address with one int argument, 100
    const char* trace;    // the whole trace of the message
};

// Each case is one /mcmpp message whose bad element carries bytes that could act on a terminal or
// imitate a line of the trace.
class HostileAddress : public output_test, public ::testing::WithParamInterface<address_case> {};

TEST_P(HostileAddress, IsTracedEscapedAndNotPlayed) {
    const address_case& c = GetParam();
    play(message(c.address, {i32(100)}));
    // The whole trace is compared, not a part of it, so a raw byte, an extra line or a second
    // refusal fails the case as surely as a missing line does.
    EXPECT_EQ(trace, c.trace);
    EXPECT_TRUE(pm_double::written().empty());
    EXPECT_EQ(totals.messages_dropped.load(), 1u);
}

// In the expected text "\\x0d" is four visible characters, a backslash, x, 0 and d. A received
// backslash is expected doubled, so an address that spells out \x0a in plain characters cannot be
// confused with an escaped newline. The literal "\x1b" "c/1" is split because a hex escape takes
// every hex digit that follows: joined, the c would become part of the escape. The text is
// expected escaped in the path line, in the >>> line and in the refusal alike.
const address_case kAddressCases[] = {
    {"CarriageReturnAfterTheChannel", "/mcmpp/cc/7/1\r",
     "[/mcmpp/cc/*] timetag 0.1 (1 args), Method Arg: 0x000000b0\n"
     "[/mcmpp/cc/*] 0: 100 (int32)\n"
     "Original Path: /mcmpp/cc/7/1\\x0d\n"
     ">>>7/1\\x0d\n"
     "[MIDI_OUT] Channel '1\\x0d' is no decimal number, not played.\n"},
    {"TerminalResetAsTheNote", "/mcmpp/key/\x1b" "c/1",
     "[/mcmpp/key/*] timetag 0.1 (1 args), Method Arg: 0x00000090\n"
     "[/mcmpp/key/*] 0: 100 (int32)\n"
     "Original Path: /mcmpp/key/\\x1bc/1\n"
     ">>>\\x1bc/1\n"
     "[MIDI_OUT] Note number '\\x1bc' is no decimal number, not played.\n"},
    {"ForgedLineInTheChannel", "/mcmpp/programchange/1\n[MIDI_OUT] C0 05",
     "[/mcmpp/programchange/*] timetag 0.1 (1 args), Method Arg: 0x000000c0\n"
     "[/mcmpp/programchange/*] 0: 100 (int32)\n"
     "Original Path: /mcmpp/programchange/1\\x0a[MIDI_OUT] C0 05\n"
     ">>>1\\x0a[MIDI_OUT] C0 05\n"
     "[MIDI_OUT] Channel '1\\x0a[MIDI_OUT] C0 05' is no decimal number, not played.\n"},
    {"C1ControlAndBackslashInTheController", "/mcmpp/cc/\xc2\x9b\\/3",
     "[/mcmpp/cc/*] timetag 0.1 (1 args), Method Arg: 0x000000b0\n"
     "[/mcmpp/cc/*] 0: 100 (int32)\n"
     "Original Path: /mcmpp/cc/\\xc2\\x9b\\\\/3\n"
     ">>>\\xc2\\x9b\\\\/3\n"
     "[MIDI_OUT] Controller number '\\xc2\\x9b\\\\' is no decimal number, not played.\n"},
};
INSTANTIATE_TEST_SUITE_P(Trace, HostileAddress, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A string argument to a handler of the proxy: escaped too, so the line after it is the proxy's.
TEST_F(output_test, NewlineInAStringArgumentForgesNoLine) {
    // The string stands where the velocity belongs. It gives no number, so the note still plays,
    // with 127 (7F) as its velocity, and note 60 is written as 3C.
    play(message("/1/note", {i32(60), str("x\n[MIDI_OUT] 90 3E 64")}));
    EXPECT_EQ(trace,
              "[/1/note] timetag 0.1 (2 args), Method Arg: 0x00000090\n"
              "[/1/note] 0: 60 (int32)\n"
              "[/1/note] 1: 'x\\x0a[MIDI_OUT] 90 3E 64'\n"
              "[MIDI_OUT] 90 3C 7F\n");
}

// With --timestamps every line gets its stamp and a received newline gets none: it is no line.
TEST_F(output_test, StampedTraceHasOneStampPerLine) {
    // This switch outlives the test, so it is on just for the one message. It goes off before the
    // first assertion, because a failing ASSERT returns at once and would leave stamps in the
    // traces of later tests.
    trace_timestamps = true;
    // The newline in the address is followed by text that looks like a stamped line, and the
    // string argument holds a second newline, so both the path and the argument could break the
    // count of lines.
    play(message("/mcmpp/key/60/1\n12:00:00.000 [MIDI_OUT] 90 3E 64", {str("a\nb")}));
    trace_timestamps = false;
    std::vector<std::string> lines;
    // Takes one line per newline and steps past it. Text after the last newline is not collected,
    // so a final line without its newline would show up as a missing one in the count below.
    for (size_t start = 0, end; (end = trace.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(trace.substr(start, end - start));
    }
    // The five are the message line, its argument, the original path, the >>> line and the
    // refusal. A newline let through raw would raise the number. It is an ASSERT because the
    // checks below index up to lines[4].
    ASSERT_EQ(lines.size(), 5u) << trace;
    for (const std::string& line : lines) {
        // The anchor ties the stamp to the start of the line, so one further inside does not
        // count. The seconds may begin with 6, which lets a leap second's 60 pass.
        EXPECT_TRUE(::testing::Value(line, ::testing::ContainsRegex("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ")))
            << line;
    }
    EXPECT_THAT(lines[1], ::testing::EndsWith(" [/mcmpp/key/*] 0: 'a\\x0ab'"));
    EXPECT_THAT(lines[2], ::testing::EndsWith(" Original Path: /mcmpp/key/60/1\\x0a12:00:00.000 [MIDI_OUT] 90 3E 64"));
    EXPECT_THAT(lines[4], ::testing::EndsWith(" [MIDI_OUT] Channel '1\\x0a12:00:00.000 [MIDI_OUT] 90 3E 64' is no decimal "
                                              "number, not played."));
    EXPECT_TRUE(pm_double::written().empty());
}

// --- /mcmpp elements -------------------------------------------------------------------------------

struct element_case {
    const char* name;
    const char* address;
    // What the case's own message writes; the valid note that follows it is added by the test and
    // does not belong here.
    std::vector<written_t> expected;
    const char* refused;  // the "not played" line, or nullptr when it plays
};

class McmppElement : public output_test, public ::testing::WithParamInterface<element_case> {};

// Plays the case and then a valid note 62 on the same output. The second message shows that a
// refusal leaves nothing behind that stops or changes the next one.
TEST_P(McmppElement, IsANumberOnlyWhenItIsDecimalDigitsAlone) {
    const element_case& c = GetParam();
    play(message(c.address, {i32(100)}));
    play(message("/mcmpp/key/62/1", {i32(100)}));
    std::vector<written_t> expected = c.expected;
    expected.push_back(short_message(0x90, 0x3E, 0x64));
    EXPECT_EQ(pm_double::written(), expected);
    if (c.refused != nullptr) {
        EXPECT_THAT(trace, HasSubstr(std::string("[MIDI_OUT] ") + c.refused + "\n"));
        // One line is the refusal and the other is the note played after it, so a refused message
        // must not leave a line for a played one as well.
        EXPECT_EQ(count_of(trace, "[MIDI_OUT]"), 2);
    } else {
        EXPECT_THAT(trace, ::testing::Not(HasSubstr("not played")));
    }
    EXPECT_EQ(totals.messages_dropped.load(), c.refused != nullptr ? 1u : 0u);
    // The size of the expected list can stand for the number of messages because no case here
    // writes more than one MIDI message. A case that wrote several for one OSC message would need
    // its own count.
    EXPECT_EQ(totals.messages_played.load(), c.expected.size() + 1);
}

// The leading zeros tell decimal from octal. Key 060 must give 60 (3C), where octal would give 48
// (30); channel 016 must give 16, sent as BF because channels count from 1 in the address and from
// 0 in the status byte, where octal would give 14 (BD). Program change, aftertouch and pitch have
// the channel as their first element; the others have a number before it.
const element_case kElementCases[] = {
    // Well-formed: played as before, leading zeros included.
    {"Key", "/mcmpp/key/60/1", {short_message(0x90, 0x3C, 0x64)}, nullptr},
    {"KeyLeadingZero", "/mcmpp/key/060/1", {short_message(0x90, 0x3C, 0x64)}, nullptr},
    {"ChannelLeadingZero", "/mcmpp/cc/7/016", {short_message(0xBF, 0x07, 0x64)}, nullptr},
    {"ChannelOfProgramChange", "/mcmpp/programchange/3", {short_message(0xC2, 0x64)}, nullptr},
    {"ElementsAfterTheChannelAsBefore", "/mcmpp/key/60/1/more", {short_message(0x90, 0x3C, 0x64)}, nullptr},
    // No decimal number: not played.
    {"KeyLetter", "/mcmpp/key/x/1", {}, "Note number 'x' is no decimal number, not played."},
    {"KeyDigitThenLetter", "/mcmpp/key/5x/1", {}, "Note number '5x' is no decimal number, not played."},
    {"KeyPlusSign", "/mcmpp/key/+60/1", {}, "Note number '+60' is no decimal number, not played."},
    {"KeyHex", "/mcmpp/key/0x3C/1", {}, "Note number '0x3C' is no decimal number, not played."},
    {"KeyInnerBlank", "/mcmpp/key/6 0/1", {}, "Note number '6 0' is no decimal number, not played."},
    {"KeyFraction", "/mcmpp/key/60.5/1", {}, "Note number '60.5' is no decimal number, not played."},
    {"KeyWildcard", "/mcmpp/key/*/1", {}, "Note number '*' is no decimal number, not played."},
    {"ControllerLetter", "/mcmpp/cc/x/1", {}, "Controller number 'x' is no decimal number, not played."},
    {"PolyPressureLeadingBlank", "/mcmpp/polypressure/ 7/1", {}, "Note number ' 7' is no decimal number, not played."},
    {"ChannelDigitThenLetter", "/mcmpp/key/60/1x", {}, "Channel '1x' is no decimal number, not played."},
    {"ChannelEmpty", "/mcmpp/key/60/", {}, "Channel '' is no decimal number, not played."},
    {"ChannelSign", "/mcmpp/cc/7/-1", {}, "Channel '-1' is no decimal number, not played."},
    {"ChannelOfProgramChangeLetter", "/mcmpp/programchange/x", {}, "Channel 'x' is no decimal number, not played."},
    {"ChannelOfAftertouchBlank", "/mcmpp/aftertouch/ 1", {}, "Channel ' 1' is no decimal number, not played."},
    {"ChannelOfPitchFraction", "/mcmpp/pitch/1.5", {}, "Channel '1.5' is no decimal number, not played."},
};
INSTANTIATE_TEST_SUITE_P(Mcmpp, McmppElement, ::testing::ValuesIn(kElementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- floats beyond the range, and NaN ---------------------------------------------------------------

struct float_case {
    const char* name;
    bytes_t packet;
    // A single message, since a value out of range is limited and played, not refused as NaN is.
    written_t expected;
};

class FloatBeyondTheRange : public output_test, public ::testing::WithParamInterface<float_case> {};

// Converting a float to an integer type that cannot hold its value is undefined in C++, so the
// limit has to be applied while the value is still a float. 3e9 is already more than the
// 2147483647 an int32 holds, and 1e20 and the infinities are beyond 64 bits too.
TEST_P(FloatBeyondTheRange, ClampsTowardItsOwnSide) {
    const float_case& c = GetParam();
    play(c.packet);
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{c.expected});
    // The trace's float text stays the codec's, whatever the value.
    EXPECT_THAT(trace, HasSubstr("(float32)\n"));
}

// Seven-bit values end at 00 and 7F. A bend has 14 bits, sent low seven first, so its ends are 00
// 00 and 7F 7F. A huge negative velocity stays a note on (90) with velocity 0 and is not rewritten
// as a note off. The /mcmpp rows reach the same limits with the channel taken from the address, as
// in /mcmpp/cc/7/1, controller 7 on channel 1.
const float_case kFloatCases[] = {
    {"VelocityThreeBillion", message("/1/note", {i32(60), f32(3e9f)}), short_message(0x90, 0x3C, 0x7F)},
    {"VelocityHuge", message("/1/note", {i32(60), f32(1e20f)}), short_message(0x90, 0x3C, 0x7F)},
    {"VelocityInfinite", message("/1/note", {i32(60), f32(kInf)}), short_message(0x90, 0x3C, 0x7F)},
    {"VelocityMinusHuge", message("/1/note", {i32(60), f32(-1e20f)}), short_message(0x90, 0x3C, 0x00)},
    {"NoteMinusInfinite", message("/1/note", {f32(-kInf), i32(1)}), short_message(0x90, 0x00, 0x01)},
    {"PolyPressureHuge", message("/2/polypressure", {i32(60), f32(1e20f)}), short_message(0xA1, 0x3C, 0x7F)},
    {"ControllerValueHuge", message("/3/cc", {i32(7), f32(1e20f)}), short_message(0xB2, 0x07, 0x7F)},
    {"ProgramHuge", message("/1/programchange", {f32(1e20f)}), short_message(0xC0, 0x7F)},
    {"PressureMinusInfinite", message("/1/aftertouch", {f32(-kInf)}), short_message(0xD0, 0x00)},
    {"BendHuge", message("/1/pitchbend", {f32(1e20f)}), short_message(0xE0, 0x7F, 0x7F)},
    {"BendInfinite", message("/1/pitchbend", {f32(kInf)}), short_message(0xE0, 0x7F, 0x7F)},
    {"BendMinusHuge", message("/1/pitchbend", {f32(-1e20f)}), short_message(0xE0, 0x00, 0x00)},
    {"BendMinusInfinite", message("/1/pitchbend", {f32(-kInf)}), short_message(0xE0, 0x00, 0x00)},
    {"McmppVelocityHuge", message("/mcmpp/key/60/1", {f32(1e20f)}), short_message(0x90, 0x3C, 0x7F)},
    {"McmppControllerValueMinusHuge", message("/mcmpp/cc/7/1", {f32(-1e20f)}), short_message(0xB0, 0x07, 0x00)},
    {"McmppProgramInfinite", message("/mcmpp/programchange/1", {f32(kInf)}), short_message(0xC0, 0x7F)},
    {"McmppPitchInfinite", message("/mcmpp/pitch/1", {f32(kInf)}), short_message(0xE0, 0x7F, 0x7F)},
    {"McmppPitchMinusHuge", message("/mcmpp/pitch/1", {f32(-1e20f)}), short_message(0xE0, 0x00, 0x00)},
};
INSTANTIATE_TEST_SUITE_P(Values, FloatBeyondTheRange, ::testing::ValuesIn(kFloatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike an infinity, a NaN lies on neither side of the range, so there is no end to limit it to
// and the message is refused.
struct nan_case {
    const char* name;
    bytes_t packet;
    const char* refused;  // nullptr: the NaN is in an argument the message does not use
    // Empty for a refused message; filled where the NaN stands in an argument that is not read and
    // the message plays.
    std::vector<written_t> expected;
};

class NotANumber : public output_test, public ::testing::WithParamInterface<nan_case> {};

// As with the /mcmpp elements, a valid note 62 follows each case to show that the refusal ends
// with its own message.
TEST_P(NotANumber, IsNotPlayedButTracedAndCounted) {
    const nan_case& c = GetParam();
    play(c.packet);
    play(message("/1/note", {i32(62), i32(100)}));
    std::vector<written_t> expected = c.expected;
    expected.push_back(short_message(0x90, 0x3E, 0x64));
    EXPECT_EQ(pm_double::written(), expected);
    if (c.refused != nullptr) {
        EXPECT_THAT(trace, HasSubstr(std::string("[MIDI_OUT] ") + c.refused + "\n"));
        // The message itself is traced as received, its float as the codec prints it.
        EXPECT_THAT(trace, HasSubstr("-2147483648.-648 (float32)\n"));
    }
    // The unused NaN must leave the counter at 0: what counts as dropped is a message not played,
    // not a NaN received.
    EXPECT_EQ(totals.messages_dropped.load(), c.refused != nullptr ? 1u : 0u);
}

// The refusal names the argument by its position from 0, and for /mcmpp the address elements are
// not counted: the velocity is argument 1 in /1/note but argument 0 in /mcmpp/key/60/1.
const nan_case kNanCases[] = {
    {"Note", message("/1/note", {f32(kNaN), i32(100)}), "Argument 0 is NaN, not played.", {}},
    {"Velocity", message("/1/note", {i32(60), f32(kNaN)}), "Argument 1 is NaN, not played.", {}},
    {"ControllerValue", message("/16/cc", {i32(7), f32(-kNaN)}), "Argument 1 is NaN, not played.", {}},
    {"Program", message("/1/programchange", {f32(kNaN)}), "Argument 0 is NaN, not played.", {}},
    {"Bend", message("/1/pitchbend", {f32(kNaN)}), "Argument 0 is NaN, not played.", {}},
    {"McmppVelocity", message("/mcmpp/key/60/1", {f32(kNaN)}), "Argument 0 is NaN, not played.", {}},
    {"McmppPressure", message("/mcmpp/aftertouch/2", {f32(kNaN)}), "Argument 0 is NaN, not played.", {}},
    {"McmppPitch", message("/mcmpp/pitch/1", {f32(kNaN)}), "Argument 0 is NaN, not played.", {}},
    // Program change takes one value: a NaN after it is not read, as any second argument is not.
    {"UnusedSecondArgument", message("/1/programchange", {i32(5), f32(kNaN)}), nullptr, {short_message(0xC0, 0x05)}},
};
INSTANTIATE_TEST_SUITE_P(Values, NotANumber, ::testing::ValuesIn(kNanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The handlers' own results for what they refuse (the dispatcher drops them).
struct result_case {
    const char* name;
    bytes_t packet;
    osc_method_t handler;
    // The MIDI status with its channel bits zero, 90 for a note and E0 for a bend. The handler is
    // called directly here, so the case has to supply the value.
    uint32_t method_arg;
    // -5 stands for an address element that is no decimal number, -6 for a NaN among the values
    // used.
    int32_t result;
};

class RefusedResult : public output_test, public ::testing::WithParamInterface<result_case> {};

// Calls the handler itself, because its return value cannot be seen from the played output or the
// trace. Nothing may be written, and the message must be counted as dropped exactly once.
TEST_P(RefusedResult, NamesWhatWasRefused) {
    const result_case& c = GetParam();
    osc_method_args_t captured{};
    // Stops the test when the packet does not parse, so that the handler is not run on arguments
    // that were never filled in.
    ASSERT_TRUE(parse_for_handler(c.packet, &captured));
    // traced passes on what the lambda returns, so one call gives both the handler's result and
    // its lines.
    EXPECT_EQ(traced(trace, [&] { return c.handler(&captured, c.method_arg); }), c.result);
    EXPECT_TRUE(pm_double::written().empty());
    EXPECT_EQ(totals.messages_dropped.load(), 1u);
}

const result_case kResultCases[] = {
    {"McmppNumberNoDecimal", message("/mcmpp/key/6x/1", {i32(1)}), OSC_SERVER_Method_MCMPP, 0x90, -5},
    {"McmppChannelNoDecimal", message("/mcmpp/pitch/1x", {i32(1)}), OSC_SERVER_Method_MCMPP, 0xE0, -5},
    {"McmppNaN", message("/mcmpp/cc/7/1", {f32(kNaN)}), OSC_SERVER_Method_MCMPP, 0xB0, -6},
    {"EventNaN", message("/1/note", {i32(60), f32(kNaN)}), OSC_SERVER_Method_Event, 0x90, -6},
    {"BendNaN", message("/1/pitchbend", {f32(kNaN)}), OSC_SERVER_Method_EventPB, 0xE0, -6},
};
INSTANTIATE_TEST_SUITE_P(Handlers, RefusedResult, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- SysEx past the output's store ------------------------------------------------------------------

// A SysEx of `total` bytes, F0 to F7, sent as blobs of `chunk` bytes.
std::vector<bytes_t> sysex_blobs(size_t total, size_t chunk) {
    // total includes F0 and F7, so it must be at least 2: total - 2 is unsigned and would wrap to
    // a huge length below that.
    const bytes_t whole = concat({{0xF0}, counting(total - 2, 0), {0xF7}});
    std::vector<bytes_t> blobs;
    // chunk must not be 0, or the loop would not advance. The last blob takes what is left:
    // 1048576 bytes in chunks of 1000 give 1048 full blobs and one of 576.
    for (size_t at = 0; at < whole.size(); at += chunk) {
        blobs.push_back(message("/midi", {blob(bytes_t(whole.begin() + static_cast<std::ptrdiff_t>(at),
                                                       whole.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, whole.size()))))}));
    }
    return blobs;
}

class sysex_store_test : public output_test {
protected:
    void send_all(const std::vector<bytes_t>& blobs) {
        // Only the lines of interest are kept: the decoded trace of 1,200 blobs is long.
        for (const bytes_t& b : blobs) {
            // A fresh string for each blob, so the long decoded dump is thrown away before the
            // next blob is parsed.
            std::string lines;
            traced(lines, [&] { return KAVREL_OSC_ParsePacket(b.data(), static_cast<uint32_t>(b.size()), parse_root); });
            // The bracket is left open in the search so that any tag beginning with MIDI_OUT is
            // kept. Each hit is copied up to and including its newline; without a newline, npos +
            // 1 wraps to 0 and substr takes the rest.
            for (size_t at = lines.find("[MIDI_OUT"); at != std::string::npos; at = lines.find("[MIDI_OUT", at + 1)) {
                trace += lines.substr(at, lines.find('\n', at) + 1 - at);
            }
        }
    }
};

TEST_F(sysex_store_test, SysexLongerThanTheStoreIsDroppedWholeWithOneLineAndCounted) {
    // 1,200 blobs of 1000 bytes. Only the first begins with F0 and only the last ends with F7, so
    // the store has to carry the SysEx from blob to blob.
    send_all(sysex_blobs(1200000, 1000));
    EXPECT_TRUE(pm_double::written().empty());
    // The store is passed at blob 1049, the first whose running total, 1049000, exceeds 1048576.
    // The 151 blobs after it belong to the same SysEx and must add no line of their own.
    EXPECT_EQ(trace, "[MIDI_OUT] SysEx stream grew to 1049000 bytes, more than the 1048576 it can hold, not played.\n");
    // Counted once for the SysEx, not once for each blob thrown away.
    EXPECT_EQ(totals.sysex_dropped.load(), 1u);
    EXPECT_EQ(totals.sysex_played.load(), 0u);
    // The next SysEx starts clean.
    play(message("/midi", {blob({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})}));
    // This plays because the F7 in the last of the dropped blobs ended the dropping.
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{sysex({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})});
}

TEST_F(sysex_store_test, SysexThatFillsTheStoreExactlyIsPlayedWhole) {
    // The limit is inclusive: a SysEx of exactly the store's size, F0 and F7 counted, must still
    // play.
    send_all(sysex_blobs(kSysexBufferSize, 1000));
    const std::vector<written_t> written = pm_double::written();
    // An ASSERT, because written[0] below would be out of range if nothing had been played.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].bytes, concat({{0xF0}, counting(kSysexBufferSize - 2, 0), {0xF7}}));
    EXPECT_EQ(trace, "[MIDI_OUT] SysEx stream with 1048576 bytes.\n");
}

TEST_F(sysex_store_test, OneByteMoreIsDroppedAndLeavesNothingToContinue) {
    // The last blob has 577 bytes and brings the total to 1048577, so the blob that overflows the
    // store is also the one that ends the SysEx. In the longer case above these are two different
    // blobs.
    send_all(sysex_blobs(kSysexBufferSize + 1, 1000));
    EXPECT_TRUE(pm_double::written().empty());
    EXPECT_EQ(trace, "[MIDI_OUT] SysEx stream grew to 1048577 bytes, more than the 1048576 it can hold, not played.\n");
    EXPECT_EQ(totals.sysex_dropped.load(), 1u);
    // Its F7 came in the blob refused: nothing is left being dropped, nothing to continue.
    play(message("/midi", {blob({0x01, 0xF7})}));
    EXPECT_THAT(trace, HasSubstr("Blob with 2 bytes neither starts nor continues a SysEx, not played.\n"));
    EXPECT_TRUE(pm_double::written().empty());
}

// --- datagrams of every size UDP carries ------------------------------------------------------------

uint8_t receive_buffer[kReceiveBufferSize];

// The proxy's socket on 127.0.0.1, the peer 127.0.0.1; datagrams sent from a socket of the test.
class datagram_size_test : public output_test {
protected:
    void SetUp() override {
        output_test::SetUp();
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(osc_server_socket, 0);
        // Asks for a mebibyte of queue so that a datagram of the largest size fits; the kernel may
        // grant less than asked.
        const int room = 1 << 20;
        setsockopt(osc_server_socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        // The port stays 0, so the kernel picks a free one and tests running side by side do not
        // collide. getsockname then reads back the port that the sender needs.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(osc_server_socket, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof proxy_address;
        getsockname(osc_server_socket, reinterpret_cast<sockaddr*>(&proxy_address), &length);
        // The expected peer is loopback with port 0, while each sender gets a port of its own, so
        // datagrams are accepted by address and not by port.
        remote_address_info = local;
        accept_any_sender = false;
        terminated.store(0);
    }
    void TearDown() override {
        close(osc_server_socket);
        // Marks the global as closed, so that no later test uses a descriptor number the system
        // may have given to something else.
        osc_server_socket = -1;
        output_test::TearDown();
    }

    // Sends the datagram from `source`, waits until the proxy's socket has it, and receives.
    void receive(const bytes_t& datagram, std::span<uint8_t> buffer, const char* source = "127.0.0.1") {
        // Each call opens its own sending socket, so the source address can differ from one
        // datagram to the next. An ASSERT in here leaves only this helper; the calling test goes
        // on.
        const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        socklen_t length = sizeof from;
        getsockname(peer, reinterpret_cast<sockaddr*>(&from), &length);
        // Kept for the test that expects the sender's port in the line about an ignored datagram.
        sender_port = ntohs(from.sin_port);
        const ssize_t sent = sendto(peer, datagram.data(), datagram.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&proxy_address), sizeof proxy_address);
        // The sender can go before anything is received: UDP has no connection, and the datagram
        // is already on its way to the proxy's socket.
        close(peer);
        ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size()));
        pollfd fd{osc_server_socket, POLLIN, 0};
        // Waits at most five seconds, so a datagram that never arrives fails here instead of being
        // mistaken for one the proxy received and did not play.
        ASSERT_EQ(poll(&fd, 1, 5000), 1);
        traced(trace, [&] { receive_datagrams(buffer); });
    }

    sockaddr_in proxy_address{};
    unsigned sender_port = 0;
};

TEST_F(datagram_size_test, BundleOfAHundredMessagesIsPlayedWhole) {
    std::vector<bytes_t> elements;
    std::vector<written_t> expected;
    for (uint8_t note = 0; note < 100; ++note) {
        elements.push_back(message("/midi", {midi(0x90, note, 0x64)}));
        expected.push_back(short_message(0x90, note, 0x64));
    }
    // Starts with the bare bundle header, 16 bytes: the #bundle string with its terminator and the
    // time tag. Every element is then appended as its size in a four-byte word followed by its
    // bytes.
    bytes_t datagram = bundle({});
    for (const bytes_t& e : elements) {
        put_word(datagram, static_cast<uint32_t>(e.size()));
        datagram.insert(datagram.end(), e.begin(), e.end());
    }
    // Each message takes 16 bytes: 8 for the padded address, 4 for the type tags and 4 for the
    // MIDI data. With its size word that makes 20, so 16 + 100 * 20 = 2016.
    ASSERT_EQ(datagram.size(), 2016u);
    receive(datagram, receive_buffer);
    EXPECT_THAT(trace, ::testing::StartsWith("### Received 2016 bytes\n"));
    // Compares the order as well as the content: the elements of a bundle play in the order they
    // stand in.
    EXPECT_EQ(pm_double::written(), expected);
    EXPECT_EQ(totals.datagrams_invalid.load(), 0u);
}

class SysexInOneBlob : public datagram_size_test, public ::testing::WithParamInterface<size_t> {};

TEST_P(SysexInOneBlob, ReachesTheOutputWhole) {
    const size_t total = GetParam();
    const bytes_t whole = concat({{0xF0}, counting(total - 2, 0x10), {0xF7}});
    // Around the blob come 16 bytes: 8 of address, 4 of type tags and 4 of length. Then the blob
    // is padded to a multiple of four: 4002 bytes make a datagram of 4020, and 65488, which needs
    // no pad, one of 65504.
    const bytes_t datagram = message("/midi", {blob(whole)});
    receive(datagram, receive_buffer);
    EXPECT_THAT(trace, ::testing::StartsWith("### Received " + std::to_string(datagram.size()) + " bytes\n"));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] SysEx stream with " + std::to_string(total) + " bytes.\n"));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{sysex(whole)});
}

// 4,002 and 60,002 bytes, as librarians send patch dumps; 65,488 fills the largest datagram but
// for the blob's pad.
INSTANTIATE_TEST_SUITE_P(Receive, SysexInOneBlob, ::testing::Values(4002u, 60002u, 65488u),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

// The largest datagram IPv4 carries: 65,507 bytes, a blob without its pad (the parser never reads
// pad bytes). (IPv6 carries 20 more, which the buffer holds too: the process tests send those.)
TEST_F(datagram_size_test, LargestDatagramIsReceivedWhole) {
    // 65535, the most an IPv4 packet can hold, less 20 bytes of IP header and 8 of UDP header.
    constexpr size_t kLargestOverIPv4 = 65507;
    static_assert(kLargestOverIPv4 <= kReceiveBufferSize);
    const bytes_t whole = concat({{0xF0}, counting(kLargestOverIPv4 - 16 - 2, 0), {0xF7}});
    bytes_t datagram = message("/midi", {blob(whole)});
    // The blob has 65507 - 16 = 65491 bytes and is padded to 65492, which makes the message 65508
    // long. This cuts off the one pad byte; the blob's own bytes and its length word stay as they
    // were.
    datagram.resize(kLargestOverIPv4);
    receive(datagram, receive_buffer);
    EXPECT_THAT(trace, ::testing::StartsWith("### Received 65507 bytes\n"));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] SysEx stream with 65491 bytes.\n"));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{sysex(whole)});
}

// Were a datagram cut by the receive call, what is left must not play: here a bundle of two notes
// into a buffer that holds its first note only.
TEST_F(datagram_size_test, CutDatagramIsRefusedWhole) {
    const bytes_t datagram = bundle({message("/1/note", {i32(60)}), message("/1/note", {i32(61)})});
    ASSERT_EQ(datagram.size(), 56u);
    // 36 is the 16 bytes of bundle header plus the 20 of the first element. The cut falls exactly
    // between two elements, so what remains is a well-formed bundle and only the datagram's true
    // length shows that something is missing.
    uint8_t small[36];
    receive(datagram, small);
    EXPECT_EQ(trace, "### Received 56 bytes\nInvalid OSC packet, cut to 36 of its 56 bytes - not played\n");
    EXPECT_TRUE(pm_double::written().empty());
    // A cut datagram counts both as received and as invalid.
    EXPECT_EQ(totals.datagrams_received.load(), 1u);
    EXPECT_EQ(totals.datagrams_invalid.load(), 1u);
    // The next one that fits plays.
    receive(message("/1/note", {i32(62)}), small);
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x90, 0x3E, 0x7F)});
}

TEST_F(datagram_size_test, CutDatagramFromAnotherSenderIsIgnoredWithItsTrueLength) {
    const bytes_t datagram = bundle({message("/1/note", {i32(60)}), message("/1/note", {i32(61)})});
    uint8_t small[36];
    // The datagram is cut and from the wrong sender at once. Only the line about the sender may
    // appear, so that check has to come before the one for the cut, and it reports 56 bytes, not
    // the 36 that fitted.
    receive(datagram, small, "127.0.0.2");
    EXPECT_EQ(trace, "### Ignored 56 bytes from 127.0.0.2:" + std::to_string(sender_port) + "\n");
    EXPECT_EQ(totals.datagrams_ignored.load(), 1u);
    EXPECT_TRUE(pm_double::written().empty());
}

// --- a seeded fuzz through the namespace ------------------------------------------------------------

// Random datagrams shaped like the namespace's, with hostile bytes in their addresses and strings:
// the trace holds no byte but printable ASCII and the lines' own newlines, every line is one of
// the proxy's, and everything written is a MIDI message or a whole SysEx.
TEST_F(output_test, RandomHostileDatagramsTraceSafelyAndPlayOnlyMidi) {
    // The seed is fixed, so a failing run can be repeated with the same build. Another compiler
    // may produce other packets, because the order in which the arguments of midi() draw their
    // numbers is not fixed by the language.
    std::mt19937 random(19);
    // Gives 0 to n - 1; n must not be 0.
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Digits are included so that some elements turn out to be valid numbers, the slash so that
    // extra elements appear, and * and ? as OSC wildcards. The second part adds control
    // characters, DEL, bytes above 7F and the backslash that the escaping itself uses.
    const std::string alphabet = std::string("0123456789/*? x-+.") + "\x1b\r\n\t\x7f\x80\x9b\xc2\xff\\";
    // The length runs from 0 to most, so empty elements occur too.
    const auto hostile_text = [&](size_t most) {
        std::string text;
        for (size_t n = pick(most + 1); n > 0; --n) text += alphabet[pick(alphabet.size())];
        return text;
    };
    const char* const kinds[] = {"key", "polypressure", "cc", "programchange", "aftertouch", "pitch"};
    const char* const events[] = {"note", "polypressure", "cc", "programchange", "aftertouch", "pitchbend"};
    const float floats[] = {0.5f, -1.0f, 1e20f, -1e20f, kInf, -kInf, kNaN, 3e9f};
    for (int round = 0; round < 4000; ++round) {
        // (Built with append: operator+ on these sets off a false -Wrestrict in g++ 12.)
        std::string address = "/";
        // Three kinds of address: /mcmpp with two hostile elements, a well-formed event on
        // channels 1 to 16, and /midi with up to two stray characters, which is plain /midi when
        // there are none.
        switch (pick(3)) {
            case 0: address.append("mcmpp/").append(kinds[pick(6)]).append("/").append(hostile_text(4))
                           .append("/").append(hostile_text(4)); break;
            case 1: address.append(std::to_string(1 + pick(16))).append("/").append(events[pick(6)]); break;
            default: address.append("midi").append(hostile_text(2)); break;
        }
        // The lists are named because the array behind an initializer_list lives as long as the
        // list it initializes, and these must last until message() is called. All four are built
        // in every round, though only one is sent.
        std::initializer_list<arg_t> args_a = {f32(floats[pick(8)]), str(hostile_text(12))};
        std::initializer_list<arg_t> args_b = {midi(static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                                    static_cast<uint8_t>(random()))};
        std::initializer_list<arg_t> args_c = {i32(static_cast<int32_t>(random())), f32(floats[pick(8)])};
        bytes_t data(1 + pick(40));
        // One byte in four may have any value and the rest stay below 80 hex, so about seven in
        // eight are valid SysEx data and some blobs get through whole.
        for (uint8_t& b : data) b = static_cast<uint8_t>(pick(4) == 0 ? random() : random() % 0x80);
        if (pick(2) == 0) data[0] = kSysexStartByte;
        // In a blob of one byte, first and last are the same, so F7 replaces an F0 set just
        // before.
        if (pick(2) == 0) data.back() = kSysexEndByte;
        std::initializer_list<arg_t> args_d = {blob(data)};
        const size_t shape = pick(4);
        bytes_t packet = message(address, shape == 0 ? args_a : shape == 1 ? args_b : shape == 2 ? args_c : args_d);
        // Damages one byte in about a quarter of the packets, anywhere from the address to the
        // last argument, so type tags, lengths and padding are hit as well.
        if (pick(4) == 0) packet[pick(packet.size())] = static_cast<uint8_t>(random());
        play(packet);
    }
    for (const char c : trace) {
        // Where char is signed, bytes from 80 hex up are negative and fail the lower bound; where
        // it is unsigned, they fail the upper one. The cast makes the message show the byte as 0
        // to 255.
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(static_cast<unsigned char>(c));
    }
    for (size_t start = 0, end; (end = trace.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = trace.substr(start, end - start);
        // rfind with position 0 can match only at the start of the line, so a prefix that turns up
        // later, inside received text, does not make the line count as one of the proxy's.
        const bool ours = line.rfind("[/", 0) == 0 || line.rfind("[MIDI_OUT", 0) == 0 ||
                          line.rfind("Original Path: /", 0) == 0 || line.rfind(">>>", 0) == 0;
        ASSERT_TRUE(ours) << line;
    }
    for (const written_t& w : pm_double::written()) {
        if (w.sysex) {
            ASSERT_GE(w.bytes.size(), 2u);
            EXPECT_EQ(w.bytes.front(), kSysexStartByte);
            EXPECT_EQ(w.bytes.back(), kSysexEndByte);
        } else {
            // Reads three bytes whatever the message, so the double must keep three even for
            // program change and aftertouch, which use two.
            EXPECT_TRUE(is_short_message(w.bytes[0], w.bytes[1], w.bytes[2]));
        }
    }
    // Without these two the checks above could pass on a run in which nothing played or nothing
    // was refused.
    EXPECT_GT(totals.messages_played.load(), 0u);
    EXPECT_GT(totals.messages_dropped.load(), 0u);
}

}  // namespace
