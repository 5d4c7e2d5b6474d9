/*
 * Checks how a map turns MIDI input into OSC messages on its way to the peer. Each test puts a map
 * text in use, feeds events to the PortMidi double, reads them in one go and compares the
 * datagrams, the trace and the running totals. The map, the map-only flag and the totals are
 * global, so setup and teardown clear them around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "map_current.h"
#include "osc_sender_testing.h"
#include "proxy_test_support.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;

// The double's input device 0 open, the proxy's socket sending to `peer`, a map in use.
class MapFromInput : public ::testing::Test {
protected:
    void SetUp() override {
        pm_double::reset();
        Pm_Initialize();
        // Totals and the kinds already reported persist across tests; without these two calls the
        // exact counts below would depend on which test ran earlier.
        reset_totals();
        forget_unmapped_kinds();
        ASSERT_NO_FATAL_FAILURE(open_input_device());
        ASSERT_NO_FATAL_FAILURE(open_proxy_socket(peer.address()));
    }

    void TearDown() override {
        publish_map(nullptr);
        map_only = false;
        close_input_side();
        pm_double::reset();
    }

    void use(const char* text) {
        map_error_t error{};
        publish_map(parse_map("in.map", text, &error));
        // A failed ASSERT returns from this helper only, so the test body still runs on after a
        // map that did not parse.
        ASSERT_NE(current_map(), nullptr) << error.what;
    }

    void read() {
        traced(trace, [] { read_inputs_held(); });
    }

    udp_peer peer;
    std::string trace;
};

TEST_F(MapFromInput, MappedAndUnmappedGoInOneBundleInTheOrderRead) {
    // "cc 1 7" is controller 7 on channel 1, status B0. "cc14 1 8" pairs controller 8 with 40,
    // which is 8 + 32. The value is 1 * 128 + 2 = 130, unchanged because the range is the full
    // 0..16383.
    use("/1/fader1 f <-> cc 1 7\n/vol i 0..16383 <-> cc14 1 8");
    pm_double::feed_short(0xB0, 7, 127);
    pm_double::feed_short(0x90, 0x3C, 0x64);
    pm_double::feed_short(0xB0, 8, 1);   // an MSB: taken, nothing sent yet
    pm_double::feed_short(0xB0, 40, 2);  // its LSB
    pm_double::feed_short(0xB0, 7, 0);
    read();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    const bytes_t expected = bundle({message("/1/fader1", {f32(1.0f)}), message("/midi1", {midi(0x90, 0x3C, 0x64)}),
                                     message("/vol", {i32(130)}), message("/1/fader1", {f32(0.0f)})},
                                    0, 0);
    EXPECT_EQ(datagrams[0], expected);
    EXPECT_THAT(trace, HasSubstr("[MIDI_IN] B0 07 7F\n[MAP in.map:1] /1/fader1 ,f 1\n"));
    EXPECT_THAT(trace, HasSubstr("[MAP in.map:2] /vol ,i 130\n"));
    EXPECT_EQ(totals.mapped_midi.load(), 4u);
    // All five inputs count as forwarded although four elements went out, since both halves of the
    // 14-bit value are counted; four of the five were mapped.
    EXPECT_EQ(totals.messages_forwarded.load(), 5u);
}

TEST_F(MapFromInput, MapOnlyDropsWhatNoRuleTakesAndSaysItOncePerKind) {
    use("/1/fader1 f <-> cc 1 7");
    map_only = true;
    pm_double::feed_short(0x90, 0x3C, 0x64);
    pm_double::feed_short(0x91, 0x3C, 0x64);
    pm_double::feed_short(0xB0, 7, 127);
    pm_double::feed_sysex({0xF0, 0x01, 0xF7});
    read();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], bundle({message("/1/fader1", {f32(1.0f)})}, 0, 0));
    EXPECT_EQ(count_of(trace, "No rule for 9n messages - dropped"), 1);
    EXPECT_EQ(count_of(trace, "No rule for SysEx - dropped"), 1);
    // 90 and 91 differ only in channel and share one notice, but each is counted, and the SysEx
    // makes three.
    EXPECT_EQ(totals.unmapped_dropped.load(), 3u);
}

TEST_F(MapFromInput, ManyMessagesOfOneReadSplitIntoBundlesThatHoldThem) {
    // Sixteen long addresses per MIDI message: more than one bundle can hold, none lost.
    std::string text;
    const std::string address = "/" + std::string(90, 'a');
    // Starting at 10 keeps every address at 93 characters, padded to 96. With type tag, float and
    // size word an element is 108 bytes, so 8 * 16 of them need 13824, more than the 8192 checked
    // below.
    for (int i = 10; i < 26; ++i) text += address + std::to_string(i) + " f <- cc 1 7\n";
    use(text.c_str());
    for (int i = 0; i < 8; ++i) pm_double::feed_short(0xB0, 7, static_cast<uint8_t>(i));
    read();
    std::size_t elements = 0;
    const auto datagrams = peer.drain();
    for (const auto& d : datagrams) {
        ASSERT_LE(d.size(), 8192u);
        // Steps over each element by its own size word plus the 4 bytes of that word.
        for (std::size_t at = 16; at + 4 <= d.size(); at += 4 + osc_packets::word_at(d, at)) ++elements;
    }
    EXPECT_EQ(elements, 128u);
    EXPECT_GT(datagrams.size(), 1u);
}

}  // namespace
