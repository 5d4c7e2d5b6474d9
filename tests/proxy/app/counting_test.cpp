#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "input_reading.h"
#include "proxy_test_support.h"
#include "receive_loop.h"
#include "settings.h"
#include "totals_testing.h"
#include "udp_peer.h"

// The totals as both directions count them: datagrams received, ignored and invalid, messages
// played and forwarded, writes and sends failed.
namespace {

using namespace proxy_test;
using namespace osc_packets;

sockaddr_in ipv4(const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(5000);
    return a;
}

// Both directions: the double's output device 1 open (output_test), its input device 0 open and
// handed to the poll, the proxy's socket sending to `peer`, the peer's address 127.0.0.1.
class counting_test : public output_test {
protected:
    void SetUp() override {
        output_test::SetUp();
        reset_totals();
        ASSERT_NO_FATAL_FAILURE(open_input_device());
        ASSERT_NO_FATAL_FAILURE(open_proxy_socket(peer.address()));
        accept_any_sender = false;
    }

    void TearDown() override {
        close_input_side();
        reset_totals();
        output_test::TearDown();
    }

    void handle(const bytes_t& packet, const char* from = "127.0.0.1") {
        traced(trace, [&] { handle_datagram(packet.data(), static_cast<uint32_t>(packet.size()), ipv4(from)); });
    }

    void poll() {
        traced(trace, [] { poll_midi_input(0, nullptr); });
    }

    void break_the_socket() {
        close(osc_server_socket);
        osc_server_socket = -1;
    }

    udp_peer peer;
};

const bytes_t kNote = message("/1/note", {i32(60), i32(100)});

TEST_F(counting_test, EveryDatagramIsReceivedAndTheIgnoredAndInvalidOnesCountedApart) {
    handle(kNote);
    handle(kNote, "127.0.0.2");
    handle({'h', 'e', 'l', 'l', 'o'});
    handle(bundle({message("/1/cc", {i32(7), i32(1)}), message("/nowhere", {i32(1)})}));
    EXPECT_EQ(totals.datagrams_received.load(), 4u);
    EXPECT_EQ(totals.datagrams_ignored.load(), 1u);
    EXPECT_EQ(totals.datagrams_invalid.load(), 1u);
    EXPECT_EQ(totals.messages_played.load(), 2u) << trace;  // the note and the controller
}

TEST_F(counting_test, WritesCountAsPlayedAndFailedWritesApart) {
    // The blob spelt out: blob() inlined here sets off a false -Wstringop-overread in g++ 12.
    const bytes_t identity = message("/midi", {arg_t{'b', {0, 0, 0, 6, 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0, 0}}});
    handle(kNote);
    handle(message("/3/programchange", {i32(5)}));
    handle(identity);
    EXPECT_EQ(totals.messages_played.load(), 2u);
    EXPECT_EQ(totals.sysex_played.load(), 1u);
    EXPECT_EQ(totals.writes_failed.load(), 0u);

    pm_double::fail_writes(2);
    handle(kNote);
    handle(identity);
    EXPECT_EQ(totals.messages_played.load(), 2u);
    EXPECT_EQ(totals.sysex_played.load(), 1u);
    EXPECT_EQ(totals.writes_failed.load(), 2u);
    handle(kNote);  // writes again
    EXPECT_EQ(totals.messages_played.load(), 3u);
}

TEST_F(counting_test, MessagesAndSysexSentToThePeerCountAsForwarded) {
    for (int note = 0; note < 10; ++note) pm_double::feed_short(0x90, static_cast<uint8_t>(note), 0x40);
    pm_double::feed_sysex(concat({{0xF0}, counting(1098, 0), {0xF7}}));
    poll();
    EXPECT_EQ(peer.drain().size(), 2u + 3u);  // 8 + 2 messages; the SysEx in three datagrams
    EXPECT_EQ(totals.messages_forwarded.load(), 10u);
    EXPECT_EQ(totals.sysex_forwarded.load(), 1u);
    EXPECT_EQ(totals.sends_failed.load(), 0u);
}

TEST_F(counting_test, FailedSendsCountOncePerDatagramAndForwardNothing) {
    break_the_socket();
    for (int note = 0; note < 10; ++note) pm_double::feed_short(0x90, static_cast<uint8_t>(note), 0x40);
    poll();
    EXPECT_EQ(totals.sends_failed.load(), 2u);
    pm_double::feed_sysex(concat({{0xF0}, counting(1098, 0), {0xF7}}));
    poll();
    EXPECT_EQ(totals.sends_failed.load(), 3u);  // the SysEx stops at its first datagram
    EXPECT_EQ(totals.messages_forwarded.load(), 0u);
    EXPECT_EQ(totals.sysex_forwarded.load(), 0u);
}

TEST_F(counting_test, SysexCutShortOrWithLostDataCountsAsDroppedNotForwarded) {
    pm_double::feed_sysex(concat({{0xF0}, counting(10, 0)}));  // no end byte
    pm_double::feed_short(0x90, 0x3C, 0x64);
    poll();
    EXPECT_EQ(totals.sysex_dropped.load(), 1u) << trace;

    pm_double::feed_sysex(concat({{0xF0}, counting(10, 0)}));
    pm_double::feed_error(pmBufferOverflow);
    pm_double::feed_event(0x00F70000);  // two data bytes, then the end byte
    poll();
    EXPECT_EQ(totals.sysex_dropped.load(), 2u) << trace;
    EXPECT_EQ(count_of(trace, ", dropped.\n"), 2) << trace;
    EXPECT_EQ(totals.input_losses.load(), 1u);
    EXPECT_EQ(totals.sysex_forwarded.load(), 0u);
    EXPECT_EQ(totals.messages_forwarded.load(), 1u);
}

}  // namespace
