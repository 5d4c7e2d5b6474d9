// Received text in the trace: what a peer puts in a string, a symbol or a char is printed so that
// it can neither work the terminal nor pass for a line of the proxy's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kavrel_osc.h"
#include "osc_test_support.h"

namespace {

using osc_test::Bytes;
using osc_test::Packet;

// Runs the trace as a method of the tree, so that the tests cover the way from the packet's bytes
// to the printed line.
int32_t trace_method(osc_method_args_t* args, uint32_t method_arg) {
    return KAVREL_OSC_SendDebugMessage(args, method_arg);
}

constexpr osc_tree_node_t kRoot[] = {{"t", nullptr, trace_method, 0}, {nullptr, nullptr, nullptr, 0}};

// Returns what one packet prints. The status is checked with EXPECT because GoogleTest's ASSERT
// macros return without a value and so work only in void functions.
std::string trace_of(const Packet& packet) {
    testing::internal::CaptureStdout();
    const int32_t status = KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), kRoot);
    // The capture works on the file descriptor, so text still held in stdio's buffer has to be
    // handed over before it is read.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    return out;
}

// The line printed ahead of the arguments. It fits only packets with a single argument sent to /t,
// whose method argument in kRoot is 0.
const std::string kHeader = "[/t] timetag 0.1 (1 args), Method Arg: 0x00000000\n";

// What the trace is to show of one received byte, written out independently of the codec.
std::string shown(unsigned char byte) {
    // Doubling the backslash keeps the output unambiguous: the byte 0x1B prints as \x1b, while the
    // four characters \x1b received as text print as \\x1b. The parameter is unsigned because a
    // negative char would pass for a control code and print with leading f digits.
    if (byte == '\\') return "\\\\";
    if (byte >= 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
    // Room for the backslash, the x, two digits and the closing NUL.
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    return escape;
}

// The length is passed explicitly, so byte 0 is printed as \x00 instead of ending the text.
TEST(Escape, EveryByteValueIsItselfOnlyWhenPrintableAscii) {
    for (int byte = 0; byte < 0x100; ++byte) {
        SCOPED_TRACE(byte);
        const char c = static_cast<char>(byte);
        testing::internal::CaptureStdout();
        const int32_t printed = KAVREL_OSC_PrintEscaped(stdout, &c, 1);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, shown(static_cast<unsigned char>(byte)));
        // The count is of characters written, not bytes read: 1 for a letter, 2 for a backslash, 4
        // for an escaped byte.
        EXPECT_EQ(printed, static_cast<int32_t>(out.size()));
    }
}

// Text of every length the trace's buffer (512 bytes) may cut: printed whole, the count returned
// being what reached the stream.
struct printed_case {
    const char* name;
    std::string text;
};

void PrintTo(const printed_case& c, std::ostream* os) { *os << c.name; }

class PrintedEscaped : public testing::TestWithParam<printed_case> {};

TEST_P(PrintedEscaped, ReachesTheStreamWholeAndIsCounted) {
    const std::string& text = GetParam().text;
    std::string expected;
    for (const char c : text) expected += shown(static_cast<unsigned char>(c));
    testing::internal::CaptureStdout();
    const int32_t printed = KAVREL_OSC_PrintEscaped(stdout, text.data(), text.size());
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(printed, static_cast<int32_t>(expected.size()));
}

// The sizes are chosen around the 512-byte buffer. 1500 plain characters need it three times; 300
// escapes are only 300 bytes of input but 1200 of output; after 511 plain characters one place is
// left, so the four characters of the escape cannot fit and must still come out whole. The literal
// is split before "ef" because a hex escape would otherwise take in those letters as further
// digits.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PrintedEscaped,
    testing::Values(printed_case{"Nothing", ""},
                    printed_case{"RunsOfBothKinds", "ab\\cd\n\x01" "ef\x7f\xc3\xa9"},
                    printed_case{"PlainLongerThanOneBuffer", std::string(1500, 'a')},
                    printed_case{"EscapesLongerThanOneBuffer", std::string(300, '\x1b')},
                    printed_case{"AnEscapeAcrossTheBuffersEnd", std::string(511, 'a') + "\x1b" + std::string(3, 'b')}),
    [](const testing::TestParamInfo<printed_case>& info) { return std::string(info.param.name); });

// On Linux a write to /dev/full fails as if the disk had no space left.
TEST(Escape, AStreamThatFailsIsSaidSo) {
    std::FILE* const full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Unbuffered, so that the failure shows in the print call itself and not later, when the file
    // is closed.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(KAVREL_OSC_PrintEscaped(full, "\x1b[2J"), -1);
    std::fclose(full);
}

struct hostile_case {
    const char* name;
    std::string text;   // the string argument as received (no NUL inside: it ends a string)
    const char* shown;  // what the trace shows between its quotes
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

class HostileString : public testing::TestWithParam<hostile_case> {};

// The whole output is compared, so a line break that slipped through unescaped would show as a
// difference, as would anything printed after the closing quote.
TEST_P(HostileString, IsShownEscapedOnItsOwnLine) {
    const hostile_case& c = GetParam();
    EXPECT_EQ(trace_of(Packet().s("/t").s(",s").s(c.text.c_str())), kHeader + "[/t] 0: '" + c.shown + "'\n");
    // A symbol is received text too.
    EXPECT_EQ(trace_of(Packet().s("/t").s(",S").s(c.text.c_str())), kHeader + "[/t] 0: '" + c.shown + "'\n");
}

// Escaping goes byte by byte and does not look at the encoding, so well-formed UTF-8 is spelled
// out as well: the two bytes of a u-umlaut become \xc3\xbc. That also covers control codes hidden
// in valid text, such as C2 9B, the UTF-8 form of the C1 control CSI. Quotes are left alone, so a
// quote inside the text looks the same as the one that closes it.
INSTANTIATE_TEST_SUITE_P(
    Trace, HostileString,
    testing::Values(
        hostile_case{"PlainAsciiAsItWas", "hello, world", "hello, world"},
        hostile_case{"QuotesAndPunctuation", "it's \"fine\" [/t] 0: ~", "it's \"fine\" [/t] 0: ~"},
        hostile_case{"TerminalReset", "\x1b" "c", "\\x1bc"},
        hostile_case{"ClearScreenAndHome", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        hostile_case{"WindowTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        hostile_case{"CarriageReturnOverwrites", "60\r[MIDI_OUT] 90 3C 64", "60\\x0d[MIDI_OUT] 90 3C 64"},
        hostile_case{"NewlineForgesALine", "x\n[MIDI_OUT] 90 3C 64\n", "x\\x0a[MIDI_OUT] 90 3C 64\\x0a"},
        hostile_case{"Tab", "a\tb", "a\\x09b"},
        hostile_case{"Backspace", "ab\b\b", "ab\\x08\\x08"},
        hostile_case{"Delete", "a\x7f", "a\\x7f"},
        hostile_case{"C1ControlCsiInUtf8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        hostile_case{"C1ControlBare", "\x9b" "31m", "\\x9b31m"},
        hostile_case{"ValidUtf8", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\\xc3\\xbc\\xc3\\x9fe"},
        hostile_case{"Utf8BidiOverride", "a\xe2\x80\xae" "b", "a\\xe2\\x80\\xaeb"},
        hostile_case{"Utf8FourBytes", "\xf0\x9f\x8e\xb9", "\\xf0\\x9f\\x8e\\xb9"},
        hostile_case{"InvalidUtf8", "\xff\xfe\xc0\xaf", "\\xff\\xfe\\xc0\\xaf"},
        hostile_case{"TruncatedUtf8", "\xe2\x80", "\\xe2\\x80"},
        hostile_case{"Backslash", "a\\b", "a\\\\b"},
        hostile_case{"EscapeLookalikeIsNotAnEscape", "\\x1b", "\\\\x1b"}),
    [](const testing::TestParamInfo<hostile_case>& info) { return std::string(info.param.name); });

// A char argument is shown without quotes. Unlike a string it can carry NUL, since its value does
// not end at one.
struct char_case {
    const char* name;
    char value;
    const char* line;
};

void PrintTo(const char_case& c, std::ostream* os) { *os << c.name; }

class HostileChar : public testing::TestWithParam<char_case> {};

TEST_P(HostileChar, IsShownEscaped) {
    const char_case& c = GetParam();
    EXPECT_EQ(trace_of(Packet().s("/t").s(",c").c(c.value)), kHeader + c.line + "\n");
}

// The line for a blank ends in two spaces: the separator after "char" and the character itself.
INSTANTIATE_TEST_SUITE_P(
    Trace, HostileChar,
    testing::Values(char_case{"Letter", 'A', "[/t] 0: char A"},
                    char_case{"Blank", ' ', "[/t] 0: char  "},
                    char_case{"Nul", '\0', "[/t] 0: char \\x00"},
                    char_case{"Escape", '\x1b', "[/t] 0: char \\x1b"},
                    char_case{"Newline", '\n', "[/t] 0: char \\x0a"},
                    char_case{"CarriageReturn", '\r', "[/t] 0: char \\x0d"},
                    char_case{"C1", '\x9b', "[/t] 0: char \\x9b"},
                    char_case{"Latin1", '\xe9', "[/t] 0: char \\xe9"},
                    char_case{"Backslash", '\\', "[/t] 0: char \\\\"}),
    [](const testing::TestParamInfo<char_case>& info) { return std::string(info.param.name); });

// The largest datagram UDP/IPv4 carries (65,507 bytes) holding one string: every byte value but
// NUL, over and over, arrives escaped and whole on one line.
TEST(Escape, LongestStringADatagramCanHold) {
    // 65,535 less 20 bytes of IPv4 header and 8 of UDP header.
    constexpr size_t kDatagram = 65507;
    constexpr size_t kText = kDatagram - 8 - 1;  // after "/t" and ",s" (4 bytes each), before its NUL
    Bytes text(kText);
    std::string expected;
    for (size_t i = 0; i < kText; ++i) {
        // Runs through 1 to 255 and starts again: i = 254 gives 255, i = 255 gives 1. NUL is left
        // out because it would end the string early.
        text[i] = static_cast<uint8_t>(1 + i % 255);
        expected += shown(text[i]);
    }
    // The text goes in raw with a single NUL because 65,507 is not a multiple of four: the padding
    // an OSC string normally has would not fit, and the parser is expected to accept the string
    // without it.
    Packet packet = Packet().s("/t").s(",s").raw(text).raw({0});
    ASSERT_EQ(packet.size(), kDatagram);
    const std::string out = trace_of(packet);
    EXPECT_EQ(out, kHeader + "[/t] 0: '" + expected + "'\n");
    // Checks the promise itself, without relying on shown(), which also built the expected text:
    // nothing but printable ASCII and line breaks reaches the terminal.
    for (const char c : out) {
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(static_cast<unsigned char>(c));
    }
}

}  // namespace
