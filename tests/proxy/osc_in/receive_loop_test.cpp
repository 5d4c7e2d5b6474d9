#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "proxy_test_support.h"
#include "receive_loop.h"
#include "settings.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;

sockaddr_in ipv4(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// The peer is 127.0.0.1 port 9000; the proxy's output is open.
class datagram_test : public output_test {
protected:
    void SetUp() override {
        output_test::SetUp();
        remote_address_info = ipv4("127.0.0.1", 9000);
        accept_any_sender = false;
    }
    void TearDown() override {
        accept_any_sender = false;
        output_test::TearDown();
    }

    void handle(const bytes_t& packet, const sockaddr_in& from) {
        ::testing::internal::CaptureStdout();
        handle_datagram(packet.data(), static_cast<uint32_t>(packet.size()), from);
        trace += ::testing::internal::GetCapturedStdout();
    }
};

struct sender_case {
    const char* name;
    const char* address;
    uint16_t port;
    bool any_sender;
    bool accepted;
};

class SenderCheck : public datagram_test, public ::testing::WithParamInterface<sender_case> {};

TEST_P(SenderCheck, AcceptsThePeersAddressFromAnyPortUnlessAskedToAcceptAll) {
    const sender_case& c = GetParam();
    accept_any_sender = c.any_sender;
    EXPECT_EQ(sender_accepted(ipv4(c.address, c.port)), c.accepted);
}

const sender_case kSenders[] = {
    {"PeerFromItsPort", "127.0.0.1", 9000, false, true},
    {"PeerFromAnotherPort", "127.0.0.1", 40001, false, true},
    {"OtherLoopbackAddress", "127.0.0.2", 9000, false, false},
    {"OtherHost", "192.0.2.7", 9000, false, false},
    {"OtherHostAccepted", "192.0.2.7", 9000, true, true},
    {"PeerWithAnySender", "127.0.0.1", 9000, true, true},
};
INSTANTIATE_TEST_SUITE_P(ReceiveLoop, SenderCheck, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(datagram_test, DatagramFromAnotherAddressIsIgnoredAndNotPlayed) {
    handle(message("/1/note", {i32(60), i32(100)}), ipv4("127.0.0.2", 5000));
    EXPECT_EQ(trace, "### Ignored 20 bytes from 127.0.0.2:5000\n");
    EXPECT_TRUE(pm_double::written().empty());
}

TEST_F(datagram_test, DatagramFromAnotherAddressIsPlayedWithAnySender) {
    accept_any_sender = true;
    handle(message("/1/note", {i32(60), i32(100)}), ipv4("127.0.0.2", 5000));
    EXPECT_THAT(trace, HasSubstr("### Received 20 bytes\n"));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x90, 0x3C, 0x64)});
}

TEST_F(datagram_test, DatagramFromThePeerIsTracedAndPlayed) {
    handle(message("/5/note", {i32(60), i32(100)}), ipv4("127.0.0.1", 40001));
    EXPECT_EQ(trace,
              "### Received 20 bytes\n"
              "[/5/note] timetag 0.1 (2 args), Method Arg: 0x00000094\n"
              "[/5/note] 0: 60 (int32)\n"
              "[/5/note] 1: 100 (int32)\n"
              "[MIDI_OUT] 94 3C 64\n");
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x94, 0x3C, 0x64)});
}

struct rejected_case {
    const char* name;
    bytes_t packet;
    const char* status_line;
};

class Rejected : public datagram_test, public ::testing::WithParamInterface<rejected_case> {};

TEST_P(Rejected, PrintsTheReceivedLineAndTheStatus) {
    const rejected_case& c = GetParam();
    handle(c.packet, ipv4("127.0.0.1", 9000));
    EXPECT_EQ(trace, "### Received " + std::to_string(c.packet.size()) + " bytes\n" + c.status_line);
    EXPECT_TRUE(pm_double::written().empty());
}

const bytes_t kShortBundle = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0};

const rejected_case kRejected[] = {
    {"PlainText", {'h', 'e', 'l', 'l', 'o'}, "Invalid OSC packet, status -2\n"},
    {"ShortBundle", kShortBundle, "Invalid OSC packet, status -1\n"},
    {"TypeTagsWithoutAddress", {',', 'i', 0, 0, 0, 0, 0, 1}, "Invalid OSC packet, status -3\n"},
    {"SlashAlone", {'/', 0, 0, 0, ',', 0, 0, 0}, "Invalid OSC packet, status -2\n"},
};
INSTANTIATE_TEST_SUITE_P(ReceiveLoop, Rejected, ::testing::ValuesIn(kRejected),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(datagram_test, BundleStopsAtTheBadElementAfterPlayingTheOnesBefore) {
    bytes_t bad = {'x', 0, 0, 0, ',', 0, 0, 0};
    handle(bundle({message("/1/note", {i32(60)}), bad, message("/1/note", {i32(61)})}), ipv4("127.0.0.1", 9000));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x90, 0x3C, 0x7F)});
    EXPECT_THAT(trace, HasSubstr("Invalid OSC packet, status -2\n"));
}

}  // namespace
