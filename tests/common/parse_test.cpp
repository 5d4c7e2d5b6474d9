// Packets and messages: what is accepted, what each rejection returns, and where arguments lie.
#include <gtest/gtest.h>

#include "kavrel_osc.h"
#include "osc_test_support.h"

namespace {

using osc_test::Bytes;
using osc_test::g_calls;
using osc_test::Packet;
using osc_test::parse;

Packet msg(const char* address, const char* tags) { return Packet().s(address).s(tags); }

struct StatusCase {
    const char* name;
    Packet packet;
    int32_t status;
    size_t calls;  // methods called before the parser returned
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class Status : public testing::TestWithParam<StatusCase> {};

// Elements of a bundle are dispatched as they are read, so an error does not undo earlier calls: a
// good "/a" followed by a bad element gives -2 with one call.
TEST_P(Status, ReturnsTheCodeAfterDispatchingWhatCameBefore) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(parse(c.packet), c.status);
    EXPECT_EQ(g_calls.size(), c.calls);
}

// The 16 bytes a bundle must at least have: "#bundle" with its NUL, then an 8-byte timetag.
Packet bundle() { return Packet().bundle_header({0, 1}); }

// The codes: -1 for a bundle that is too short or whose element runs past its end, -2 for a
// malformed message, -3 for a packet that starts with its type tags. Rounding either huge blob
// size up to a multiple of four in 32 bits would give 0 and slip through a bounds check, so both
// must return -2. In the last case the size 8 covers just "/a" and ",i", so the int behind them is
// in the packet but outside the element. A nested bundle fails as a message whose address lacks
// the slash.
INSTANTIATE_TEST_SUITE_P(
    Packets, Status,
    testing::Values(
        StatusCase{"AddressAndEmptyTagsIsDispatched", msg("/a", ","), 0, 1},
        StatusCase{"UnmatchedAddressIsNotAnError", msg("/zzz", ",i").i(1), 0, 0},
        StatusCase{"SlashAloneIsMalformed", msg("/", ","), -2, 0},
        StatusCase{"MissingTypeTagsIsMalformed", Packet().s("/a"), -2, 0},
        StatusCase{"AddressWithoutSlashIsMalformed", msg("a", ","), -2, 0},
        StatusCase{"UnterminatedAddressIsMalformed", Packet().raw({'/', 'a', 'b', 'c'}), -2, 0},
        StatusCase{"TagsWithoutCommaIsMalformed", msg("/a", "i").i(1), -2, 0},
        StatusCase{"UnterminatedTagsIsMalformed", Packet().s("/a").raw({',', 'i', 'i', 'i'}), -2, 0},
        StatusCase{"PlainTextIsMalformed", Packet().raw({'h', 'e', 'l', 'l', 'o'}), -2, 0},
        StatusCase{"LeadingCommaHasNoAddress", Packet().s(",i").i(1), -3, 0},
        StatusCase{"EmptyPacketIsAShortBundle", Packet(), -1, 0},
        StatusCase{"FourBytesOfBundleTagIsAShortBundle", Packet().raw({'#', 'b', 'u', 'n'}), -1, 0},
        StatusCase{"FifteenByteBundleIsShort",
                   Packet().s("#bundle").raw({0, 0, 0, 0, 0, 0, 1}), -1, 0},
        StatusCase{"BundleTagWithoutNulIsAMessage",
                   Packet().raw({'#', 'b', 'u', 'n', 'd', 'l', 'e', 'X', 0, 0, 0, 0, 0, 0, 1}), -2, 0},
        StatusCase{"EmptyBundleDispatchesNothing", bundle(), 0, 0},
        StatusCase{"ElementSizePastTheEndIsABadBundle", bundle().word(100).raw(msg("/a", ",").bytes()), -1, 0},
        StatusCase{"ZeroElementSizeIsSkipped", bundle().word(0).element(msg("/a", ",")), 0, 1},
        StatusCase{"FirstElementPlayedBeforeABadSecond",
                   bundle().element(msg("/a", ",")).element(Packet().s("xyz").s(",")), -2, 1},
        StatusCase{"OneToThreeTrailingBytesAreIgnored", bundle().element(msg("/a", ",")).raw({0, 0, 0}), 0, 1},
        StatusCase{"NestedBundleIsAMalformedMessage", bundle().element(bundle().element(msg("/a", ","))), -2, 0},
        StatusCase{"UnknownTagEndsTheScanButDispatches", msg("/a", ",ixi").i(1).raw({1, 2, 3}), 0, 1},
        StatusCase{"EmptyStringArgumentIsMalformed", msg("/a", ",s").s(""), -2, 0},
        StatusCase{"UnterminatedStringArgumentIsMalformed", msg("/a", ",s").raw({'a', 'b', 'c', 'd'}), -2, 0},
        StatusCase{"NonZeroPadBytesAreAccepted",
                   Packet().raw({'/', 'a', 0, 'x', ',', 'i', 0, 'y'}).i(5), 0, 1},
        StatusCase{"DatalessTagAtTheVeryEndIsAccepted", msg("/a", ",T"), 0, 1},
        StatusCase{"BlobWithoutItsFinalPadIsAccepted", msg("/a", ",b").raw({0, 0, 0, 1, 0xF0}), 0, 1},
        // The data of an argument must lie inside the message: such bytes are never read.
        StatusCase{"TruncatedIntIsMalformed", msg("/a", ",i").raw({0, 1}), -2, 0},
        StatusCase{"MissingIntIsMalformed", msg("/a", ",ii").i(1), -2, 0},
        StatusCase{"TruncatedDoubleIsMalformed", msg("/a", ",d").i(1), -2, 0},
        StatusCase{"TruncatedTimetagIsMalformed", msg("/a", ",t").i(1), -2, 0},
        StatusCase{"TruncatedMidiIsMalformed", msg("/a", ",m").raw({0x90, 0x3C}), -2, 0},
        StatusCase{"BlobWithoutSizeWordIsMalformed", msg("/a", ",b").raw({0, 0}), -2, 0},
        StatusCase{"BlobLongerThanTheMessageIsMalformed", msg("/a", ",b").word(5).raw({1, 2, 3, 4}), -2, 0},
        StatusCase{"HugeBlobSizeDoesNotWrap", msg("/a", ",bi").word(0xFFFFFFFFu).i(1), -2, 0},
        StatusCase{"BlobSizeJustUnderWrapIsMalformed", msg("/a", ",b").word(0xFFFFFFFDu).i(1), -2, 0},
        StatusCase{"ElementDataPastItsSizeInsideABundle",
                   bundle().word(8).raw(msg("/a", ",i").bytes()).i(7), -2, 0}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// A message outside a bundle has no timetag of its own, so the parser supplies 0.1, which in OSC
// means immediately.
TEST(Message, AloneGetsTimetagZeroOneAndItsAddress) {
    ASSERT_EQ(parse(msg("/a", ",")), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].timetag.seconds, 0u);
    EXPECT_EQ(g_calls[0].timetag.fraction, 1u);
    EXPECT_EQ(g_calls[0].original_path, "/a");
    EXPECT_EQ(g_calls[0].types, "");
}

TEST(Message, RecordsAtMostEightArguments) {
    Packet p = msg("/a", ",iiiiiiiiii");
    for (int i = 0; i < 10; ++i) p.i(i);
    ASSERT_EQ(parse(p), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    ASSERT_EQ(g_calls[0].types, "iiiiiiii");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(KAVREL_OSC_GetInt(g_calls[0].arg_ptr[i]), i);
}

// The size of an unknown type's data is not known, so nothing after it can be located: 43 is in
// the packet but is not recorded, and the call still goes ahead with the 42.
TEST(Message, UnknownTagKeepsTheArgumentsBeforeIt) {
    const Packet p = msg("/a", ",ixi").i(42).i(43);
    ASSERT_EQ(parse(p), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].types, "i");
    EXPECT_EQ(KAVREL_OSC_GetInt(g_calls[0].arg_ptr[0]), 42);
}

// Each pointer is the previous one plus the padded size of its argument: offsets 0, 4 and 16 from
// the first.
TEST(Message, ArgumentsLieAfterPaddedStringsAndBlobs) {
    const Packet p = msg("/a", ",sbi").s("hi").b({1, 2, 3, 4, 5}).i(-7);
    ASSERT_EQ(parse(p), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    const osc_test::Call& call = g_calls[0];
    ASSERT_EQ(call.types, "sbi");
    EXPECT_STREQ(KAVREL_OSC_GetString(call.arg_ptr[0]), "hi");
    EXPECT_EQ(call.arg_ptr[1] - call.arg_ptr[0], 4);   // "hi", NUL, one pad byte
    EXPECT_EQ(call.arg_ptr[2] - call.arg_ptr[1], 12);  // size word, 5 bytes, 3 pad bytes
    EXPECT_EQ(KAVREL_OSC_GetBlobLength(call.arg_ptr[1]), 5u);
    EXPECT_EQ(KAVREL_OSC_GetBlobData(call.arg_ptr[1])[4], 5);
    EXPECT_EQ(KAVREL_OSC_GetInt(call.arg_ptr[2]), -7);
}

// Needs two packets because a message records at most eight arguments: the first covers the tags
// up to S, the second starts with c, where the first was cut off.
TEST(Message, EveryTagFindsItsValue) {
    const Packet p = msg("/a", ",ifsbhtdScrmTFNI").i(1).f(2.5f).s("x").b({9}).h(-3).t({4, 5}).d(6.25).s("sym")
                         .c('z').word(0x11223344u).m(0x90, 0x3C, 0x64);
    ASSERT_EQ(parse(p), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    const osc_test::Call& call = g_calls[0];
    ASSERT_EQ(call.types, "ifsbhtdS");  // the first eight of the fourteen
    EXPECT_EQ(KAVREL_OSC_GetInt(call.arg_ptr[0]), 1);
    EXPECT_EQ(KAVREL_OSC_GetFloat(call.arg_ptr[1]), 2.5f);
    EXPECT_STREQ(KAVREL_OSC_GetString(call.arg_ptr[2]), "x");
    EXPECT_EQ(KAVREL_OSC_GetBlobData(call.arg_ptr[3])[0], 9);
    EXPECT_EQ(KAVREL_OSC_GetLongLong(call.arg_ptr[4]), -3);
    EXPECT_EQ(KAVREL_OSC_GetTimetag(call.arg_ptr[5]).fraction, 5u);
    EXPECT_EQ(KAVREL_OSC_GetDouble(call.arg_ptr[6]), 6.25);
    EXPECT_STREQ(KAVREL_OSC_GetString(call.arg_ptr[7]), "sym");

    const Packet q = msg("/a", ",crmTFNI[]").c('z').word(0x11223344u).m(0x90, 0x3C, 0x64);
    // parse() clears g_calls, so the reference call from the first packet is dangling from here on
    // and must not be used again.
    ASSERT_EQ(parse(q), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    const osc_test::Call& more = g_calls[0];
    ASSERT_EQ(more.types, "crmTFNI[");
    EXPECT_EQ(KAVREL_OSC_GetChar(more.arg_ptr[0]), 'z');
    EXPECT_EQ(KAVREL_OSC_GetWord(more.arg_ptr[1]), 0x11223344u);
    EXPECT_EQ(KAVREL_OSC_GetMIDI(more.arg_ptr[2]).data2, 0x64u);
    // The c, r and m arguments have used up all 12 data bytes, so this pointer is one past the
    // packet and must not be read through.
    EXPECT_EQ(more.arg_ptr[3], q.data() + q.size());  // data-less tags point at the end
}

// The calls in order are /a, then /b/c through "c" and through "*", then /a again, hence indices 1
// and 3 below.
TEST(Bundle, EveryMessageCarriesTheBundleTimetag) {
    const Packet p = Packet().bundle_header({3, 7}).element(msg("/a", ",")).element(msg("/b/c", ",")).element(msg("/a", ","));
    ASSERT_EQ(parse(p), 0);
    ASSERT_EQ(g_calls.size(), 4u);  // /b/c matches both "c" and "*"
    for (const osc_test::Call& call : g_calls) {
        EXPECT_EQ(call.timetag.seconds, 3u);
        EXPECT_EQ(call.timetag.fraction, 7u);
    }
    EXPECT_EQ(g_calls[1].original_path, "/b/c");
    EXPECT_EQ(g_calls[3].original_path, "/a");
}

// A datagram cut short: the parser is given its first 1024 bytes only.
TEST(Bundle, CutDatagram) {
    // The element is 4 + 4 + 4 + 1100 = 1112 bytes, but after the 16-byte header and the size word
    // only 1004 of the 1024 bytes are left, so its size runs past the end.
    Packet big = msg("/a", ",b").b(Bytes(1100, 0x55));
    const Packet cut_inside = bundle().element(big);
    EXPECT_EQ(KAVREL_OSC_ParsePacket(cut_inside.data(), 1024, osc_test::kRecordRoot), -1);

    // An element that would start at byte 1021 or later is not looked at.
    // Trailing bytes after the last argument belong to the element and are ignored.
    Packet filler = msg("/a", ",").raw(Bytes(1021 - 16 - 4 - 8, 0));
    // The filler is 8 + 993 = 1001 bytes, which with header and size word ends the first element
    // at 1021. Only 3 of the 1024 bytes remain, too few for the next size word, so they pass as
    // trailing bytes and the result is 0.
    Packet cut_between = bundle().element(filler);
    ASSERT_EQ(cut_between.size(), 1021u);
    cut_between.element(msg("/a", ","));
    // Needed because the parser is called directly; parse() would have cleared the list.
    g_calls.clear();
    EXPECT_EQ(KAVREL_OSC_ParsePacket(cut_between.data(), 1024, osc_test::kRecordRoot), 0);
    EXPECT_EQ(g_calls.size(), 1u);
}

}  // namespace
