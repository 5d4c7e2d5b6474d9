/*
 * Checks which MIDI bytes the proxy lets through to its output and which it refuses. The first
 * part calls the checks directly and compares them with a small independent statement of the rule,
 * or with a table of expected fault positions. The later parts send /midi messages through the
 * output fixture and compare three results: what the PortMidi double recorded, the trace text and
 * the drop totals. In the table-driven output tests each case is followed by proper messages, so
 * that anything a refused one left behind would spoil what comes next. The order of the plays
 * matters, because a SysEx is gathered over several blobs and its state lasts from one message to
 * the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi_validation.h"
#include "proxy_test_support.h"
#include "totals.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;
using ::testing::Not;

// --- the checks on their own ---------------------------------------------------------------------

// F0, F7 and the undefined F4, F5, F9, FD start no short message; every other status byte does.
bool starts_a_short_message(int status) {
    // The first condition turns away the data bytes 00 to 7F, since one of the callers passes in
    // all 256 values.
    return status >= 0x80 && status != 0xF0 && status != 0xF4 && status != 0xF5 && status != 0xF7 &&
           status != 0xF9 && status != 0xFD;
}

// Tune request and the real-time bytes take no data byte.
bool takes_no_data(int status) { return status == 0xF6 || status >= 0xF8; }

TEST(MidiValidation, EveryStatusWithDataBytesIsAShortMessageExactlyWhenItStartsOne) {
    // The counter is an int because a uint8_t would wrap from FF to 00 and the loop would never
    // end.
    for (int status = 0; status < 0x100; ++status) {
        SCOPED_TRACE(status);
        const auto s = static_cast<uint8_t>(status);
        // 00 and 7F are the lowest and highest data bytes, so the data gives no reason to refuse
        // and the status alone decides.
        EXPECT_EQ(is_short_message(s, 0x00, 0x7F), starts_a_short_message(status));
        // The two functions must agree: a status without a data byte count is exactly one that
        // starts no short message.
        EXPECT_EQ(data_byte_count(s) == kNoShortMessage, !starts_a_short_message(status));
    }
}

TEST(MidiValidation, StatusBytesWhereDataBytesBelongRefuseEveryStatusThatTakesData) {
    for (int status = 0x80; status < 0x100; ++status) {
        SCOPED_TRACE(status);
        // Without this skip F9 and FD would fail below: takes_no_data() is true for them, being F8
        // or above, yet they are refused whatever follows.
        if (!starts_a_short_message(status)) continue;
        const auto s = static_cast<uint8_t>(status);
        // 80 and FF are the two ends of the status range. The second data byte stays proper, so a
        // refusal can only come from the first.
        EXPECT_EQ(is_short_message(s, 0x80, 0x00), takes_no_data(status));
        EXPECT_EQ(is_short_message(s, 0xFF, 0x00), takes_no_data(status));
        // The second data byte matters exactly to the statuses that take two.
        EXPECT_EQ(is_short_message(s, 0x00, 0x80), data_byte_count(s) < 2);
    }
}

TEST(MidiValidation, SevenBitNumbers) {
    EXPECT_TRUE(is_seven_bit(0));
    EXPECT_TRUE(is_seven_bit(127));
    EXPECT_FALSE(is_seven_bit(128));
    // A check of the upper bound alone would accept this.
    EXPECT_FALSE(is_seven_bit(-1));
    // The low 32 bits of this value are all zero, so a check made after narrowing the number would
    // take it for 0.
    EXPECT_FALSE(is_seven_bit(INT64_MIN));
}

// One row for sysex_fault(): the bytes to look through and the index it must return.
struct fault_case {
    const char* name;
    bytes_t data;
    size_t fault;  // the data's size: none
};

class SysexFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(SysexFault, IsTheFirstStatusByteBeforeTheEnd) {
    // {F0, 90, F7} gives 1, the index of the 90. The search stops at F7, so {F0, F7, 90, FF} gives
    // 4, its size, and not 2.
    EXPECT_EQ(sysex_fault(GetParam().data), GetParam().fault);
}

// F0 is accepted at index 0 only, and a real-time byte such as F8 is a fault like any other status
// byte. A missing start or end is no fault here: DataOnly gives its size.
const fault_case kFaultCases[] = {
    {"Empty", {}, 0},
    {"Whole", {0xF0, 0x01, 0x7F, 0xF7}, 4},
    {"DataOnly", {0x01, 0x02}, 2},
    {"StatusAfterStart", {0xF0, 0x90, 0xF7}, 1},
    {"SecondStart", {0xF0, 0x01, 0xF0}, 2},
    {"StartNotFirst", {0x01, 0xF0}, 1},
    {"RealTime", {0x01, 0xF8, 0xF7}, 1},
    {"AfterTheEndNotLookedAt", {0xF0, 0xF7, 0x90, 0xFF}, 4},
    {"EndFirst", {0xF7, 0x90}, 2},
};
// The row's name becomes part of the test's name, so it must be unique in its table and hold only
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(MidiValidation, SysexFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- raw MIDI words on the output ----------------------------------------------------------------

struct word_case {
    const char* name;
    uint8_t status, data1, data2;
    // Whether the word reaches the output; if so, all three bytes are expected there as given.
    bool played;
};

// Writes three bytes the way the trace does, so 90, 3C, FF becomes "90 3C FF". That is eight
// characters and the terminator, well within the buffer.
std::string hex3(uint8_t a, uint8_t b, uint8_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", unsigned{a}, unsigned{b}, unsigned{c});
    return text;
}

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test beside the one output_test already has.
class RawWord : public output_test, public ::testing::WithParamInterface<word_case> {};

// Each word is followed by a proper note, which must be played as it is whatever came before.
TEST_P(RawWord, IsPlayedAsItIsOnlyWhenItIsAMidiMessage) {
    const word_case& c = GetParam();
    play(message("/midi", {midi(c.status, c.data1, c.data2)}));
    play(message("/midi", {midi(0x90, 0x3E, 0x64)}));
    const std::string bytes = hex3(c.status, c.data1, c.data2);
    std::vector<written_t> expected;
    // The third byte is expected even where the status does not take it: C0 05 FF is written as C0
    // 05 FF.
    if (c.played) expected.push_back(short_message(c.status, c.data1, c.data2));
    expected.push_back(short_message(0x90, 0x3E, 0x64));
    EXPECT_EQ(pm_double::written(), expected);
    if (c.played) {
        // The newline is part of the match, because the line for a refused word begins with the
        // same text and goes on after the bytes.
        EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] " + bytes + "\n"));
        EXPECT_THAT(trace, Not(HasSubstr("not played")));
    } else {
        EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] " + bytes + " is no MIDI message, not played.\n"));
        EXPECT_THAT(trace, Not(HasSubstr("[MIDI_OUT] " + bytes + "\n")));
    }
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3E 64\n"));
    // Only the refused word counts; the note after it must add nothing.
    EXPECT_EQ(totals.messages_dropped.load(), c.played ? 0u : 1u);
}

// Only the bytes a status takes decide the outcome: C0 05 FF is played, while C0 80 00 is refused.
const word_case kWordCases[] = {
    // Each kind of status with the data bytes it takes, and what it does not take ignored.
    {"NoteOff", 0x80, 0x3C, 0x00, true},
    {"NoteOn", 0x90, 0x3C, 0x64, true},
    {"NoteOnChannelSixteen", 0x9F, 0x7F, 0x7F, true},
    {"PolyPressure", 0xA1, 0x3C, 0x20, true},
    {"Controller", 0xB0, 0x07, 0x64, true},
    {"ProgramChange", 0xC0, 0x05, 0x00, true},
    {"ProgramChangeThirdByteIgnored", 0xC0, 0x05, 0xFF, true},
    {"ChannelPressure", 0xD5, 0x7F, 0x00, true},
    {"ChannelPressureThirdByteIgnored", 0xD5, 0x7F, 0x80, true},
    {"PitchBend", 0xE0, 0x00, 0x40, true},
    {"QuarterFrame", 0xF1, 0x23, 0x00, true},
    {"QuarterFrameThirdByteIgnored", 0xF1, 0x23, 0xF8, true},
    {"SongPosition", 0xF2, 0x10, 0x20, true},
    {"SongSelect", 0xF3, 0x05, 0x90, true},
    {"TuneRequest", 0xF6, 0xFF, 0xFF, true},
    {"Clock", 0xF8, 0x00, 0x00, true},
    {"ClockDataBytesIgnored", 0xF8, 0xFF, 0x80, true},
    {"Start", 0xFA, 0x00, 0x00, true},
    {"Continue", 0xFB, 0x00, 0x00, true},
    {"Stop", 0xFC, 0x00, 0x00, true},
    {"ActiveSensing", 0xFE, 0x00, 0x00, true},
    {"SystemReset", 0xFF, 0x00, 0x00, true},
    // Refused: a status byte where a data byte belongs, for each kind that takes data.
    {"VelocityWithTopBit", 0x90, 0x3C, 0xFF, false},
    {"NoteNumberWithTopBit", 0x90, 0x80, 0x40, false},
    {"NoteOffVelocityWithTopBit", 0x80, 0x3C, 0x80, false},
    {"PolyPressureWithTopBit", 0xA0, 0x3C, 0x90, false},
    {"ControllerNumberWithTopBit", 0xB0, 0xC8, 0x00, false},
    {"ControllerValueWithTopBit", 0xB0, 0x07, 0xF8, false},
    {"ProgramWithTopBit", 0xC0, 0x80, 0x00, false},
    {"ChannelPressureWithTopBit", 0xD0, 0xF8, 0x00, false},
    {"PitchBendLowWithTopBit", 0xE0, 0x80, 0x40, false},
    {"PitchBendHighWithTopBit", 0xE0, 0x00, 0xFF, false},
    {"QuarterFrameWithTopBit", 0xF1, 0xF8, 0x00, false},
    {"SongPositionLowWithTopBit", 0xF2, 0x80, 0x00, false},
    {"SongPositionHighWithTopBit", 0xF2, 0x00, 0x80, false},
    {"SongSelectWithTopBit", 0xF3, 0xFF, 0x00, false},
    // Refused: no status byte first, SysEx bytes, the undefined system common bytes.
    {"DataByteFirst", 0x12, 0xFF, 0x80, false},
    {"AllZero", 0x00, 0x00, 0x00, false},
    {"SysexStart", 0xF0, 0x7E, 0x00, false},
    {"SysexEnd", 0xF7, 0x00, 0x00, false},
    {"UndefinedF4", 0xF4, 0x00, 0x00, false},
    {"UndefinedF5", 0xF5, 0x00, 0x00, false},
    {"UndefinedRealTimeF9", 0xF9, 0x00, 0x00, false},
    {"UndefinedRealTimeFD", 0xFD, 0x00, 0x00, false},
    {"UndefinedRealTimeF9WithDataBytes", 0xF9, 0x3C, 0x64, false},
};
INSTANTIATE_TEST_SUITE_P(Output, RawWord, ::testing::ValuesIn(kWordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What is played keeps the form it had: the word's three bytes traced and written, whatever the
// status takes.
TEST_F(output_test, ProgramChangeWordIsTracedAndWrittenWithItsThirdByte) {
    play(message("/midi", {midi(0xC0, 0x05, 0x00)}));
    play(message("/midi", {midi(0xF8, 0x00, 0x00)}));
    // The whole trace is compared, which fixes the order too: the message, its argument, then the
    // output line, for one word after the other.
    EXPECT_EQ(trace,
              "[/midi] timetag 0.1 (1 args), Method Arg: 0x00000000\n"
              "[/midi] 0: C0 05 00 (MIDI)\n"
              "[MIDI_OUT] C0 05 00\n"
              "[/midi] timetag 0.1 (1 args), Method Arg: 0x00000000\n"
              "[/midi] 0: F8 00 00 (MIDI)\n"
              "[MIDI_OUT] F8 00 00\n");
    // The list begins with the calls that set up the output. After them there must be exactly one
    // write for each word.
    EXPECT_EQ(pm_double::calls(), (std::vector<std::string>{"INITIALIZE", "OPEN_OUTPUT 1", "WRITE C0 05 00",
                                                             "WRITE F8 00 00"}));
}

TEST_F(output_test, RefusedWordIsTracedAfterTheMessage) {
    play(message("/midi", {midi(0x90, 0x3C, 0xFF)}));
    // The incoming word is printed in full before it is judged, so the trace shows what was sent
    // even when nothing is played.
    EXPECT_EQ(trace,
              "[/midi] timetag 0.1 (1 args), Method Arg: 0x00000000\n"
              "[/midi] 0: 90 3C FF (MIDI)\n"
              "[MIDI_OUT] 90 3C FF is no MIDI message, not played.\n");
    EXPECT_TRUE(pm_double::written().empty());
}

// --- SysEx blobs on the output -------------------------------------------------------------------

struct blob_case {
    const char* name;
    std::vector<bytes_t> blobs;  // one message each, in order
    // What the blobs themselves must produce; the test adds the closing SysEx and note.
    std::vector<written_t> expected;
    // Given without the "[MIDI_OUT] " prefix and the newline, which the test adds. The number of
    // lines is also the expected count of dropped SysEx.
    std::vector<std::string> refused;  // the "not played" lines, in order
};

class SysexBlob : public output_test, public ::testing::WithParamInterface<blob_case> {};

// Beginning with F0, it starts a SysEx of its own even if the case before it left the output
// dropping blobs.
const bytes_t kProperSysex = {0xF0, 0x05, 0xF7};

// Each case is followed by a proper SysEx and a note, which must be played as they are.
TEST_P(SysexBlob, IsPlayedOnlyAsASysex) {
    const blob_case& c = GetParam();
    std::vector<bytes_t> blobs = c.blobs;
    blobs.push_back(kProperSysex);
    // Each blob travels in a message of its own, so a SysEx in pieces has to be carried over
    // between messages.
    for (const bytes_t& b : blobs) play(message("/midi", {blob(b)}));
    play(message("/midi", {midi(0x90, 0x3E, 0x64)}));

    std::vector<written_t> expected = c.expected;
    expected.push_back(sysex(kProperSysex));
    expected.push_back(short_message(0x90, 0x3E, 0x64));
    EXPECT_EQ(pm_double::written(), expected);

    std::string refused;
    for (const std::string& line : c.refused) refused += "[MIDI_OUT] " + line + "\n";
    std::string lines;
    for (size_t at = trace.find("not played"); at != std::string::npos; at = trace.find("not played", at + 1)) {
        // On the first line of the trace rfind() finds no newline and returns npos; adding 1 wraps
        // that to 0, the start of the text.
        const size_t start = trace.rfind('\n', at) + 1;
        lines += trace.substr(start, trace.find('\n', at) + 1 - start);
    }
    // Comparing the joined lines checks their wording, order and number at once, so an extra
    // refusal fails as well.
    EXPECT_EQ(lines, refused);
    // The added one is the closing SysEx. Refusals read "SysEx stream holds" and are not counted
    // by this search.
    EXPECT_EQ(count_of(trace, "[MIDI_OUT] SysEx stream with"), static_cast<int>(c.expected.size()) + 1);
    // A refusal counts once however many blobs it swallows: RestDroppedToItsEnd sends three and
    // expects 1.
    EXPECT_EQ(totals.sysex_dropped.load(), c.refused.size());
    EXPECT_EQ(totals.messages_dropped.load(), 0u);
}

// The byte count in a refusal runs over the whole stream, not the current blob. In
// StatusInALaterBlob three bytes are gathered from the first blob and 03 follows, so C0 is found
// after 4 bytes.
const blob_case kBlobCases[] = {
    {"Proper", {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}, {sysex({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})}, {}},
    {"ProperInThreeBlobs", {{0xF0, 0x01}, {0x02}, {0x03, 0xF7}}, {sysex({0xF0, 0x01, 0x02, 0x03, 0xF7})}, {}},
    {"StartAndEndOnly", {{0xF0, 0xF7}}, {sysex({0xF0, 0xF7})}, {}},
    {"StatusAfterTheEndNotLookedAt", {{0xF0, 0x01, 0xF7, 0x90, 0xFF}}, {sysex({0xF0, 0x01, 0xF7})}, {}},
    {"WithoutStart", {{0x11, 0x22, 0xF7}}, {}, {"Blob with 3 bytes neither starts nor continues a SysEx, not played."}},
    {"EndByteAlone", {{0xF7}}, {}, {"Blob with 1 bytes neither starts nor continues a SysEx, not played."}},
    {"StatusByteWithoutStart", {{0x90, 0x3C, 0x64}}, {},
     {"Blob with 3 bytes neither starts nor continues a SysEx, not played."}},
    // The piece of a SysEx whose start is missing is dropped up to its end; a blob after that is
    // judged anew.
    {"WithoutStartDroppedToItsEnd", {{0x11, 0x22}, {0x33, 0xF7}, {0x44, 0xF7}}, {},
     {"Blob with 2 bytes neither starts nor continues a SysEx, not played.",
      "Blob with 2 bytes neither starts nor continues a SysEx, not played."}},
    {"NoteInside", {{0xF0, 0x01, 0x90, 0x02, 0xF7}}, {},
     {"SysEx stream holds status byte 90 after 2 bytes, not played."}},
    {"SecondStartInside", {{0xF0, 0x01, 0xF0, 0x02, 0xF7}}, {},
     {"SysEx stream holds status byte F0 after 2 bytes, not played."}},
    {"ClockInside", {{0xF0, 0x01, 0xF8, 0x02, 0xF7}}, {},
     {"SysEx stream holds status byte F8 after 2 bytes, not played."}},
    {"ResetInside", {{0xF0, 0xFF, 0xF7}}, {}, {"SysEx stream holds status byte FF after 1 bytes, not played."}},
    // A SysEx in progress is dropped whole: what was gathered, and its blobs up to its end.
    {"StatusInALaterBlob", {{0xF0, 0x01, 0x02}, {0x03, 0xC0, 0xF7}}, {},
     {"SysEx stream holds status byte C0 after 4 bytes, not played."}},
    {"RestDroppedToItsEnd", {{0xF0, 0x01, 0xC0, 0x02}, {0x03, 0x04}, {0x05, 0xF7}}, {},
     {"SysEx stream holds status byte C0 after 2 bytes, not played."}},
    {"NextBlobAfterTheEndIsJudgedAnew", {{0xF0, 0xC0}, {0x05, 0xF7}, {0x06, 0xF7}}, {},
     {"SysEx stream holds status byte C0 after 1 bytes, not played.",
      "Blob with 2 bytes neither starts nor continues a SysEx, not played."}},
    {"NewStartEndsTheDropping", {{0xF0, 0x01, 0x90}, {0xF0, 0x02, 0xF7}}, {sysex({0xF0, 0x02, 0xF7})},
     {"SysEx stream holds status byte 90 after 2 bytes, not played."}},
    {"EndInTheRefusedBlobEndsIt", {{0xF0, 0x90, 0xF7}, {0x01, 0xF7}}, {},
     {"SysEx stream holds status byte 90 after 1 bytes, not played.",
      "Blob with 2 bytes neither starts nor continues a SysEx, not played."}},
};
INSTANTIATE_TEST_SUITE_P(Output, SysexBlob, ::testing::ValuesIn(kBlobCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(output_test, ProperSysexStaysAsItWas) {
    const bytes_t identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    play(message("/midi", {blob(identity)}));
    // The trace gives the length of a blob and not its bytes, and one output line for the whole
    // SysEx.
    EXPECT_EQ(trace,
              "[/midi] timetag 0.1 (1 args), Method Arg: 0x00000000\n"
              "[/midi] 0: blob with length 6\n"
              "[MIDI_OUT] SysEx stream with 6 bytes.\n");
    EXPECT_EQ(totals.sysex_dropped.load(), 0u);
}

TEST_F(output_test, StartingAgainAfterARefusedSysexLeavesNothingBehind) {
    const bytes_t refused = {0xF0, 0x01, 0x90};
    const bytes_t piece = {0x02, 0xF7};
    play(message("/midi", {blob(refused)}));
    // The gathered bytes are given up at once, but the blob held no F7, so the output goes on
    // dropping until an end or a new start comes.
    EXPECT_EQ(output_sysex[0].length, 0u);
    EXPECT_TRUE(output_sysex[0].dropping);
    // Clears the dropping state. Without this call the next piece would be swallowed as the rest
    // of the refused SysEx, without a refusal of its own.
    forget_output_sysex();
    EXPECT_FALSE(output_sysex[0].dropping);
    play(message("/midi", {blob(piece)}));
    EXPECT_TRUE(pm_double::written().empty());
    // One for the refused SysEx and one for the piece, which was judged anew as a blob without a
    // start; had the state survived, this would be 1.
    EXPECT_EQ(totals.sysex_dropped.load(), 2u);
}

}  // namespace
