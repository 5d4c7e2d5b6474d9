// The trace printer: the exact lines printed for each argument type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "kavrel_osc.h"
#include "osc_test_support.h"

namespace {

using osc_test::Packet;

// Passes the tree's argument on untouched, so the header line shows what the parser collected on
// the way down the tree.
int32_t trace_method(osc_method_args_t* args, uint32_t method_arg) {
    return KAVREL_OSC_SendDebugMessage(args, method_arg);
}

// The shape of a channel event: /5 adds the channel, note the kind.
constexpr osc_tree_node_t kEvents[] = {{"note", nullptr, trace_method, 0x90}, {nullptr, nullptr, nullptr, 0}};
constexpr osc_tree_node_t kWild[] = {{"*", nullptr, trace_method, 0}, {nullptr, nullptr, nullptr, 0}};
// Both levels feed the method argument: 4 from "5" and 0x90 from its "note" give the 0x94 expected
// below. A row has either a subtree or a method, and the row of nulls ends each table.
constexpr osc_tree_node_t kRoot[] = {
    {"5", kEvents, nullptr, 4},
    {"t", nullptr, trace_method, 0},
    {"key", kWild, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

// Runs one packet through the real parser and returns what the printer wrote. The status is
// checked only once the capture has ended, because gtest reports a failure on stdout too and the
// report would land in the captured text. It is an EXPECT because an ASSERT cannot be used in a
// function that returns a value.
std::string trace_of(const Packet& packet) {
    testing::internal::CaptureStdout();
    const int32_t status = KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), kRoot);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    return out;
}

// A message outside a bundle has no timetag of its own and is shown with 0.1, the OSC value for
// "immediately".
TEST(Trace, HeaderThenOneLinePerArgument) {
    EXPECT_EQ(trace_of(Packet().s("/5/note").s(",ii").i(60).i(100)),
              "[/5/note] timetag 0.1 (2 args), Method Arg: 0x00000094\n"
              "[/5/note] 0: 60 (int32)\n"
              "[/5/note] 1: 100 (int32)\n");
}

TEST(Trace, NoArgumentsPrintsOnlyTheHeader) {
    EXPECT_EQ(trace_of(Packet().s("/t").s(",")), "[/t] timetag 0.1 (0 args), Method Arg: 0x00000000\n");
}

TEST(Trace, BundleTimetagAndWildcardNodeName) {
    // The same two numbers that go into the bundle header come out around the dot: {3, 7} prints
    // as 3.7, which is seconds and fraction side by side and not a decimal number.
    const Packet inner = Packet().s("/key/60").s(",");
    EXPECT_EQ(trace_of(Packet().bundle_header({3, 7}).element(inner)),
              "[/key/*] timetag 3.7 (0 args), Method Arg: 0x00000000\n");
}

// Both fields are unsigned on the wire but print as signed 32-bit numbers: 0xFFFFFFFF becomes -1
// and 0x80000000 becomes -2147483648.
TEST(Trace, TimetagFieldsPrintSigned) {
    const Packet inner = Packet().s("/t").s(",");
    EXPECT_EQ(trace_of(Packet().bundle_header({0xFFFFFFFFu, 0x80000000u}).element(inner)),
              "[/t] timetag -1.-2147483648 (0 args), Method Arg: 0x00000000\n");
}

struct LineCase {
    const char* name;
    Packet message;  // to /t, with exactly one argument
    // Without the newline, which the test adds before comparing.
    const char* line;
};

// gtest finds this by argument-dependent lookup and shows the case by its name instead of dumping
// the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ArgumentLines : public testing::TestWithParam<LineCase> {};

TEST_P(ArgumentLines, PrintTheValueByItsTag) {
    const LineCase& c = GetParam();
    const std::string out = trace_of(c.message);
    const std::string header = "[/t] timetag 0.1 (1 args), Method Arg: 0x00000000\n";
    // This has to be an ASSERT: if the output were shorter than the header, the substr below would
    // start past its end and throw.
    ASSERT_EQ(out.substr(0, header.size()), header);
    EXPECT_EQ(out.substr(header.size()), std::string(c.line) + "\n");
}

// Starts a message to /t. The tags include the leading comma, and the caller appends the matching
// payload; tags such as T, N or [ have none.
Packet one(const char* tags) { return Packet().s("/t").s(tags); }
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected float texts are two integers around a dot, each with its own sign: -1.5 gives -1
// and -500, while -0.5 gives 0 and -500, so the minus shows only after the dot. The thousandths
// are cut, not rounded: 2.0625 gives 062. Values out of int32 range show as -2147483648, whose
// remainder by 1000 is -648. For 3e6 only the thousandths, 3e9, are out of range, so the whole
// part is still right; for 3e9 both are.
INSTANTIATE_TEST_SUITE_P(
    Trace, ArgumentLines,
    testing::Values(
        LineCase{"Int", one(",i").i(-5), "[/t] 0: -5 (int32)"},
        LineCase{"FloatTwo", one(",f").f(2.0f), "[/t] 0: 2.000 (float32)"},
        LineCase{"FloatOneAndAHalf", one(",f").f(1.5f), "[/t] 0: 1.500 (float32)"},
        LineCase{"FloatQuarter", one(",f").f(0.25f), "[/t] 0: 0.250 (float32)"},
        LineCase{"FloatMinusHalf", one(",f").f(-0.5f), "[/t] 0: 0.-500 (float32)"},
        LineCase{"FloatMinusOneAndAHalf", one(",f").f(-1.5f), "[/t] 0: -1.-500 (float32)"},
        // Thousandths of one and two digits: printed as printf's %03d prints them, the sign within.
        LineCase{"FloatSixtyTwoThousandths", one(",f").f(2.0625f), "[/t] 0: 2.062 (float32)"},
        LineCase{"FloatMinusSevenThousandths", one(",f").f(-1.0078125f), "[/t] 0: -1.-07 (float32)"},
        LineCase{"FloatMinusSixtyTwoThousandths", one(",f").f(-0.0625f), "[/t] 0: 0.-62 (float32)"},
        LineCase{"FloatSevenThousandths", one(",f").f(0.0078125f), "[/t] 0: 0.007 (float32)"},
        LineCase{"FloatThreeMillion", one(",f").f(3e6f), "[/t] 0: 3000000.-648 (float32)"},
        LineCase{"FloatThreeBillion", one(",f").f(3e9f), "[/t] 0: -2147483648.-648 (float32)"},
        LineCase{"FloatNaN", one(",f").f(kNaNf), "[/t] 0: -2147483648.-648 (float32)"},
        LineCase{"FloatMinusInfinity", one(",f").f(-std::numeric_limits<float>::infinity()),
                 "[/t] 0: -2147483648.-648 (float32)"},
        LineCase{"DoubleOneAndAHalf", one(",d").d(1.5), "[/t] 0: 1.500 (float64)"},
        LineCase{"DoubleMinusOneAndAHalf", one(",d").d(-1.5), "[/t] 0: -1.-500 (float64)"},
        LineCase{"DoubleHuge", one(",d").d(1e300), "[/t] 0: -2147483648.-648 (float64)"},
        LineCase{"DoubleInfinity", one(",d").d(kInf), "[/t] 0: -2147483648.-648 (float64)"},
        LineCase{"DoubleLowestInt", one(",d").d(-2147483648.0), "[/t] 0: -2147483648.-648 (float64)"},
        LineCase{"String", one(",s").s("hello"), "[/t] 0: 'hello'"},
        LineCase{"Symbol", one(",S").s("sym"), "[/t] 0: 'sym'"},
        LineCase{"Blob", one(",b").b({1, 2, 3, 4, 5}), "[/t] 0: blob with length 5"},
        LineCase{"Int64", one(",h").h(0x0000000100000002), "[/t] 0: 0x0000000100000002 (int64)"},
        LineCase{"Timetag", one(",t").t({4000000000u, 5}), "[/t] 0: seconds 4000000000 fraction 5"},
        LineCase{"Char", one(",c").c('A'), "[/t] 0: char A"},
        LineCase{"Color", one(",r").word(0xFF8000C0u), "[/t] 0: FF8000C0 (RGBA color)"},
        LineCase{"Midi", one(",m").raw({0x90, 0x3C, 0x64, 0x00}), "[/t] 0: 90 3C 64 (MIDI)"},
        LineCase{"True", one(",T"), "[/t] 0: TRUE"},
        LineCase{"False", one(",F"), "[/t] 0: FALSE"},
        LineCase{"Nil", one(",N"), "[/t] 0: NIL"},
        LineCase{"Infinitum", one(",I"), "[/t] 0: Infinitum"},
        LineCase{"ArrayBegin", one(",["), "[/t] 0: [ (beginning of array)"},
        LineCase{"ArrayEnd", one(",]"), "[/t] 0: ] (end of array)"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The parser records only tags it knows, so an unknown one can reach the printer only from a
// record filled by hand.
TEST(Trace, UnknownTagIsNamed) {
    const char* part = "t";
    // Zeroed by hand and never seen by the parser, so the timetag prints as 0.0 here and not as
    // the 0.1 of a parsed message.
    osc_method_args_t args{};
    args.num_path_parts = 1;
    args.path_part[0] = part;
    args.num_args = 1;
    args.arg_type[0] = 'x';
    testing::internal::CaptureStdout();
    KAVREL_OSC_SendDebugMessage(&args, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[/t] timetag 0.0 (1 args), Method Arg: 0x00000000\n[/t] 0: unknown arg type 'x'\n");
}

// Names long enough to need 8 x 41 characters are cut at 127 instead of overflowing the buffer.
TEST(Trace, LongPathIsCutShort) {
    // The path parts hold plain pointers into this string, so it has to outlive the call to the
    // printer.
    const std::string name(40, 'n');
    osc_method_args_t args{};
    args.num_path_parts = 8;
    for (auto& part : args.path_part) part = name.c_str();
    testing::internal::CaptureStdout();
    KAVREL_OSC_SendDebugMessage(&args, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    std::string path;
    while (path.size() < 127) path += "/" + name;
    // Four rounds of 41 characters give 164, cut to 127: three whole names (123 characters), then
    // a slash and three letters of the fourth. The limit covers the path alone, so the closing
    // bracket and the rest of the header still follow.
    path.resize(127);
    EXPECT_EQ(out, "[" + path + "] timetag 0.0 (0 args), Method Arg: 0x00000000\n");
}

}  // namespace
