// The value encodings: what each writer puts on the wire and what each reader makes of it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kavrel_osc.h"
#include "kavrel_osc_internal.h"
#include "osc_test_support.h"

namespace {

using osc_test::Bytes;

struct WriteCase {
    const char* name;
    // Gets the start of the buffer and returns the writer's cursor, from which the test works out
    // the length.
    std::function<uint8_t*(uint8_t*)> write;
    Bytes expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class Writers : public testing::TestWithParam<WriteCase> {};

// Each writer writes exactly the expected bytes, returns the byte after them and touches nothing
// beyond.
TEST_P(Writers, WriteExactBytesAndReturnTheCursorAfterThem) {
    const WriteCase& c = GetParam();
    // Must hold the longest case and one guard byte after it: the 512-byte blob takes 516 bytes
    // with its size word.
    uint8_t buf[600];
    // The filler is neither zero nor the last byte of any expected form, so a byte left unwritten
    // differs from a pad byte.
    std::memset(buf, 0xAA, sizeof buf);
    const uint8_t* end = c.write(buf);
    ASSERT_EQ(static_cast<size_t>(end - buf), c.expected.size());
    EXPECT_EQ(Bytes(buf, buf + c.expected.size()), c.expected);
    // Catches a writer that pads one byte too many, which would turn the filler into 0.
    EXPECT_EQ(buf[c.expected.size()], 0xAA);
}

const uint8_t kFive[] = {1, 2, 3, 4, 5};

// The expected wire form: 512 is 0x0200, hence the size word 0, 0, 2, 0. The data counts 0 to 255
// twice, as the cast drops the higher bits.
Bytes blob512() {
    Bytes b{0, 0, 2, 0};
    for (int i = 0; i < 512; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

// Strings always end in at least one zero and are then filled up to four bytes: 3 characters take
// 4 bytes, 4 take 8, 7 take 8. Blobs have no terminator, so 5 bytes become 8 after the size word
// and 512 stay 512. The case that writes at p + 1 shows that the padding is counted from the
// string's start and not from the address; its first expected byte is the untouched filler.
INSTANTIATE_TEST_SUITE_P(
    Codec, Writers,
    testing::Values(
        WriteCase{"WordIsBigEndian", [](uint8_t* p) { return KAVREL_OSC_PutWord(p, 0x01020304u); }, {1, 2, 3, 4}},
        WriteCase{"NegativeInt", [](uint8_t* p) { return KAVREL_OSC_PutInt(p, -2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        WriteCase{"FloatOne", [](uint8_t* p) { return KAVREL_OSC_PutFloat(p, 1.0f); }, {0x3F, 0x80, 0, 0}},
        WriteCase{"EmptyStringTakesFourZeros", [](uint8_t* p) { return KAVREL_OSC_PutString(p, ""); }, {0, 0, 0, 0}},
        WriteCase{"ThreeCharsFitOneWord", [](uint8_t* p) { return KAVREL_OSC_PutString(p, "abc"); }, {'a', 'b', 'c', 0}},
        WriteCase{"FourCharsTakeTwoWords", [](uint8_t* p) { return KAVREL_OSC_PutString(p, "abcd"); },
                  {'a', 'b', 'c', 'd', 0, 0, 0, 0}},
        WriteCase{"BundleTagTakesEight", [](uint8_t* p) { return KAVREL_OSC_PutString(p, "#bundle"); },
                  {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0}},
        WriteCase{"StringPadCountsFromItsOwnStart",
                  [](uint8_t* p) { return KAVREL_OSC_PutString(p + 1, "ab"); },
                  {0xAA, 'a', 'b', 0, 0}},
        WriteCase{"EmptyBlobIsOnlyTheSizeWord", [](uint8_t* p) { return KAVREL_OSC_PutBlob(p, nullptr, 0); }, {0, 0, 0, 0}},
        WriteCase{"FiveByteBlobGetsThreePadBytes", [](uint8_t* p) { return KAVREL_OSC_PutBlob(p, kFive, 5); },
                  {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}},
        WriteCase{"Blob512HasNoPad",
                  [](uint8_t* p) {
                      // Must follow the same pattern as blob512(). The array is gone when the
                      // lambda returns, so the writer has to have copied it by then.
                      uint8_t data[512];
                      for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i);
                      return KAVREL_OSC_PutBlob(p, data, 512);
                  },
                  blob512()},
        WriteCase{"LongLongHighWordFirst", [](uint8_t* p) { return KAVREL_OSC_PutLongLong(p, (int64_t{1} << 32) + 2); },
                  {0, 0, 0, 1, 0, 0, 0, 2}},
        WriteCase{"DoubleOne", [](uint8_t* p) { return KAVREL_OSC_PutDouble(p, 1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        WriteCase{"TimetagSecondsFirst", [](uint8_t* p) { return KAVREL_OSC_PutTimetag(p, {3, 7}); },
                  {0, 0, 0, 3, 0, 0, 0, 7}},
        WriteCase{"CharA", [](uint8_t* p) { return KAVREL_OSC_PutChar(p, 'A'); }, {0, 0, 0, 0x41}},
        WriteCase{"CharIsSignExtended", [](uint8_t* p) { return KAVREL_OSC_PutChar(p, static_cast<char>(0xE9)); },
                  {0xFF, 0xFF, 0xFF, 0xE9}},
        WriteCase{"MidiStatusFirstThenZero",
                  [](uint8_t* p) { return KAVREL_OSC_PutMIDI(p, kavrel_midi_word(0xB0, 0x07, 0x64)); },
                  {0xB0, 0x07, 0x64, 0}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(Readers, DecodeTheWireForms) {
    // The same four bytes read as -1 or as 0xFFFFFFFF, depending only on the reader's type.
    const uint8_t minus_one[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(KAVREL_OSC_GetInt(minus_one), -1);
    EXPECT_EQ(KAVREL_OSC_GetWord(minus_one), 0xFFFFFFFFu);

    const uint8_t one_f[] = {0x3F, 0x80, 0, 0};
    EXPECT_EQ(KAVREL_OSC_GetFloat(one_f), 1.0f);

    // One byte sequence serves two readers: as a 64-bit integer it is 2^32 + 2, as a timetag 1
    // second and fraction 2. Both take the high word first.
    const uint8_t ll[] = {0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(KAVREL_OSC_GetLongLong(ll), (int64_t{1} << 32) + 2);
    const osc_timetag_t t = KAVREL_OSC_GetTimetag(ll);
    EXPECT_EQ(t.seconds, 1u);
    EXPECT_EQ(t.fraction, 2u);

    const uint8_t a[] = {0, 0, 0, 0x41};
    EXPECT_EQ(KAVREL_OSC_GetChar(a), 'A');

    const uint8_t blob[] = {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(KAVREL_OSC_GetBlobLength(blob), 5u);
    // The blob and string readers return pointers into the packet itself and copy nothing, so the
    // packet must live as long as the result is used.
    EXPECT_EQ(KAVREL_OSC_GetBlobData(blob), blob + 4);
    // Only the address is compared, so it does not matter that these bytes hold no text.
    EXPECT_EQ(KAVREL_OSC_GetString(a), reinterpret_cast<const char*>(a));
}

// The code is the upper half of the status byte, 0x90 giving 9. The packed message has the status
// lowest, then data1, then data2: 0x643C90. The fourth wire byte must show up in neither, nor in
// the reserved field.
TEST(Readers, MidiIgnoresByteThreeAndDerivesTheCode) {
    for (uint8_t last : {0x00, 0x7F, 0xFF}) {
        const uint8_t bytes[] = {0x90, 0x3C, 0x64, last};
        const midi_event_word_t w = KAVREL_OSC_GetMIDI(bytes);
        EXPECT_EQ(w.status, 0x90u);
        EXPECT_EQ(w.data1, 0x3Cu);
        EXPECT_EQ(w.data2, 0x64u);
        EXPECT_EQ(w.code, 9u);
        EXPECT_EQ(w.reserved, 0u);
        EXPECT_EQ(kavrel_midi_message(w), 0x643C90u);
    }
}

TEST(Readers, ExtremesSurviveARoundTrip) {
    // Sized for the widest values, the 64-bit ones; the 32-bit writers use the first half.
    uint8_t buf[8];
    for (int32_t v : {std::numeric_limits<int32_t>::min(), -1, 0, std::numeric_limits<int32_t>::max()}) {
        KAVREL_OSC_PutInt(buf, v);
        EXPECT_EQ(KAVREL_OSC_GetInt(buf), v);
    }
    for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
        KAVREL_OSC_PutLongLong(buf, v);
        EXPECT_EQ(KAVREL_OSC_GetLongLong(buf), v);
    }
    for (double v : {-0.0, 1e-308, 3.141592653589793, std::numeric_limits<double>::infinity()}) {
        KAVREL_OSC_PutDouble(buf, v);
        // Compared bit by bit, because -0.0 == 0.0 holds and a lost sign would go unnoticed.
        EXPECT_EQ(std::bit_cast<uint64_t>(KAVREL_OSC_GetDouble(buf)), std::bit_cast<uint64_t>(v));
    }
    KAVREL_OSC_PutFloat(buf, std::numeric_limits<float>::quiet_NaN());
    // NaN is unequal even to itself, so a plain comparison could never pass here.
    EXPECT_TRUE(std::isnan(KAVREL_OSC_GetFloat(buf)));
}

struct StrnlenCase {
    const char* name;
    const char* text;  // followed by its NUL, then filler up to the maximum
    // May be shorter than the text; the NUL is then not in the buffer at all.
    uint32_t maximum;
    uint32_t expected;
};

void PrintTo(const StrnlenCase& c, std::ostream* os) { *os << c.name; }

class Strnlen : public testing::TestWithParam<StrnlenCase> {};

// The buffer is exactly `maximum` bytes at the end of a heap block, so a read past the maximum
// would be caught by ASan.
TEST_P(Strnlen, StopsAtTheNulOrTheMaximum) {
    const StrnlenCase& c = GetParam();
    std::string content(c.text);
    content.push_back('\0');
    // Only ever lengthens. For "abc" and 10 the content is abc, NUL and six x; for "abc" and 2 it
    // stays at four bytes, of which the next line takes "ab". The filler is not zero, so no second
    // NUL can hide a missed one.
    content.resize(std::max<size_t>(content.size(), c.maximum), 'x');
    std::vector<uint8_t> buffer(content.begin(), content.begin() + c.maximum);
    const uint8_t* p = c.maximum == 0 ? nullptr : buffer.data();  // reading anything would crash
    EXPECT_EQ(my_strnlen(p, c.maximum), c.expected);
}

// The longer texts aim at a scan in eight-byte steps: a NUL at index 19 falls in the third step, a
// maximum of 17 leaves one byte after two full steps, and a maximum of 9 leaves just the NUL after
// the first.
INSTANTIATE_TEST_SUITE_P(Codec, Strnlen,
                         testing::Values(StrnlenCase{"MaximumShorterThanText", "abc", 2, 2},
                                         StrnlenCase{"MaximumEqualsText", "abc", 3, 3},
                                         StrnlenCase{"NulWithinMaximum", "abc", 10, 3},
                                         StrnlenCase{"ZeroReadsNothing", "abc", 0, 0},
                                         StrnlenCase{"EmptyText", "", 9, 0},
                                         StrnlenCase{"NulInTheThirdWord", "0123456789abcdefghi", 40, 19},
                                         StrnlenCase{"NoNulInSeveralWords", "0123456789abcdefghi", 17, 17},
                                         StrnlenCase{"NulRightAfterAWord", "01234567", 9, 8}),
                         [](const testing::TestParamInfo<StrnlenCase>& info) { return std::string(info.param.name); });

// The all-ones value makes sure that the top of the unsigned range is refused like any other
// unknown mode.
TEST(Init, OnlyModeZeroIsKnown) {
    EXPECT_EQ(KAVREL_OSC_Init(0), 0);
    EXPECT_EQ(KAVREL_OSC_Init(1), -1);
    EXPECT_EQ(KAVREL_OSC_Init(0xFFFFFFFFu), -1);
}

}  // namespace
