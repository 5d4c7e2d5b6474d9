/*
 * Checks what becomes of one datagram, from the sender's address to the printed lines and the MIDI
 * output. No socket is used: handle() passes bytes and a made-up sender straight to
 * handle_datagram() and adds what it prints to trace. The settings and the peers are globals, so
 * the fixtures set them before a test and put them back after it, and a test changes them before
 * it calls handle(). The silence tests call the peer functions directly with times of their own,
 * so nothing has to wait.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "osc_socket.h"
#include "peers.h"
#include "proxy_test_support.h"
#include "receive_loop.h"
#include "settings.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;

// Takes dotted IPv4 text; for other text inet_pton fails and the address stays 0.0.0.0. The port
// is given in host order and stored in network order.
sockaddr_in ipv4(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// An address of either family as recvfrom gives it: IPv4 as sockaddr_in, IPv6 (::ffff:127.0.0.2
// too) as sockaddr_in6, read the way the receive loop reads it.
socket_address_t received(const char* address, uint16_t port) {
    sockaddr_storage from{};
    if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(from).sin_addr) == 1) {
        reinterpret_cast<sockaddr_in&>(from).sin_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(from).sin_port = htons(port);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(from);
        // Text that is neither family fails the test and is named in the message.
        EXPECT_EQ(inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
    }
    return received_address(from);
}

// The peer is 127.0.0.1 port 9000; the proxy's output is open.
class datagram_test : public output_test {
protected:
    void SetUp() override {
        // The base comes first here and last in TearDown, so the output is there for as long as
        // these settings are.
        output_test::SetUp();
        remote_address_info = ipv4("127.0.0.1", 9000);
        accept_any_sender = false;
    }
    void TearDown() override {
        accept_any_sender = false;
        output_test::TearDown();
    }

    // GoogleTest allows one stdout capture at a time, so this must not be called while another
    // capture is running.
    void handle(const bytes_t& packet, const socket_address_t& from) {
        ::testing::internal::CaptureStdout();
        handle_datagram(packet.data(), static_cast<uint32_t>(packet.size()), from);
        // Appended, not replaced, so a test with several datagrams can count lines over all of
        // them.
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

struct family_case {
    const char* name;
    const char* peer;
    const char* sender;
    bool accepted;
};

class SenderFamilies : public datagram_test, public ::testing::WithParamInterface<family_case> {};

TEST_P(SenderFamilies, CompareAddressesOfOneFamilyAndTakeAMappedSenderAsIpv4) {
    const family_case& c = GetParam();
    // Replaces the peer that SetUp chose. The sender's port differs from the peer's on purpose, so
    // that the address alone decides.
    remote_address_info = received(c.peer, 9000);
    EXPECT_EQ(sender_accepted(received(c.sender, 40001)), c.accepted);
}

const family_case kFamilies[] = {
    {"Ipv6Peer", "::1", "::1", true},
    {"Ipv6OtherHost", "::1", "::2", false},
    {"Ipv6PeerLongForm", "2001:db8::7", "2001:db8:0:0:0:0:0:7", true},
    {"Ipv4SenderOfAnIpv6Peer", "::1", "127.0.0.1", false},
    {"Ipv6SenderOfAnIpv4Peer", "127.0.0.1", "::1", false},
    {"MappedSenderIsItsIpv4Address", "127.0.0.1", "::ffff:127.0.0.1", true},
    {"MappedOtherIpv4Host", "127.0.0.1", "::ffff:127.0.0.2", false},
    {"MappedSenderOfAnIpv6Peer", "::1", "::ffff:127.0.0.1", false},
};
INSTANTIATE_TEST_SUITE_P(ReceiveLoop, SenderFamilies, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

struct ignored_case {
    const char* name;
    const char* sender;
    const char* line;
};

class IgnoredLine : public datagram_test, public ::testing::WithParamInterface<ignored_case> {};

TEST_P(IgnoredLine, NamesTheSenderIpv4AsBeforeIpv6InBrackets) {
    const ignored_case& c = GetParam();
    // The packet has 20 bytes: 8 for "/1/note" with its null, 4 for the type tags ",ii" with
    // theirs, and 4 for each of the two integers. With one integer it has 16.
    handle(message("/1/note", {i32(60), i32(100)}), received(c.sender, 5000));
    // The whole trace is this one line: an ignored datagram gets no "Received" line and its
    // contents are not traced.
    EXPECT_EQ(trace, c.line);
    EXPECT_TRUE(pm_double::written().empty());
}

// The brackets keep the port apart from the colons of an IPv6 address. The last address has two
// zero runs of equal length, and the first is the one that is shortened.
const ignored_case kIgnored[] = {
    {"Ipv4", "127.0.0.2", "### Ignored 20 bytes from 127.0.0.2:5000\n"},
    {"Ipv4Mapped", "::ffff:127.0.0.2", "### Ignored 20 bytes from 127.0.0.2:5000\n"},
    {"Ipv6", "::1", "### Ignored 20 bytes from [::1]:5000\n"},
    {"Ipv6Long", "2001:db8::1:0:0:1", "### Ignored 20 bytes from [2001:db8::1:0:0:1]:5000\n"},
};
INSTANTIATE_TEST_SUITE_P(ReceiveLoop, IgnoredLine, ::testing::ValuesIn(kIgnored),
                         [](const auto& info) { return std::string(info.param.name); });

// --reply-to-sender: the remote host is 127.0.0.1 port 9000; the last sender is a peer besides it.
class reply_test : public datagram_test {
protected:
    void SetUp() override {
        // Has to run before the lines below, since it sets the fixed peer's address and opens the
        // output.
        datagram_test::SetUp();
        set_peer(ipv4("127.0.0.1", 9000));
        reply_to_sender = true;
    }
    void TearDown() override {
        // These globals outlive the test, so whatever a test here may change is put back, the
        // timeout of the silence cases included.
        reply_to_sender = false;
        reply_port = 0;
        set_peer_timeout(60000);
        set_peer(ipv4("127.0.0.1", 9000));
        datagram_test::TearDown();
    }

    // The learned peer, or "none".
    static std::string learned() {
        const socket_address_t address = learned_peer();
        // An unspecified family is how learned_peer() says that there is none.
        if (address.any.sa_family == AF_UNSPEC) return "none";
        char text[kAddressTextSize];
        format_socket_address(address, text);
        return text;
    }
};

TEST_F(reply_test, NoneUntilADatagramComesThenItsSender) {
    EXPECT_EQ(learned(), "none");
    handle(message("/1/note", {i32(60)}), ipv4("127.0.0.1", 40001));
    EXPECT_EQ(learned(), "127.0.0.1:40001");
    // The sender is learned before the packet is played: its line comes right after "Received" and
    // ahead of the message's own trace. Port 40001 makes it a peer besides the fixed one at 9000.
    EXPECT_THAT(trace, ::testing::StartsWith("### Received 16 bytes\nSending to 127.0.0.1:40001 from now on\n"));
}

TEST_F(reply_test, AMoveIsSaidOnceAndTheSameSenderAgainSaysNothing) {
    // Needed because neither sender is the fixed peer; the check would refuse them before they
    // could be learned.
    accept_any_sender = true;
    for (const char* sender : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
        handle(message("/1/note", {i32(60)}), ipv4(sender, 7000));
    }
    EXPECT_EQ(learned(), "127.0.0.3:7000");
    EXPECT_THAT(trace, HasSubstr("Sending to 127.0.0.2:7000 from now on\n"));
    EXPECT_THAT(trace, HasSubstr("Sending to 127.0.0.3:7000 from now on\n"));
    // Equal first and last positions mean that the text occurs once. They would also be equal if
    // it were missing, which the two checks above rule out.
    EXPECT_EQ(trace.find("Sending to 127.0.0.2"), trace.rfind("Sending to 127.0.0.2"));
    EXPECT_EQ(trace.find("Sending to 127.0.0.3"), trace.rfind("Sending to 127.0.0.3"));
}

// The sender check comes before the learning, so a stranger cannot turn the output towards itself.
TEST_F(reply_test, ASenderTheCheckRefusesIsNotLearned) {
    handle(message("/1/note", {i32(60)}), ipv4("127.0.0.2", 7000));
    EXPECT_EQ(learned(), "none");
    EXPECT_THAT(trace, ::testing::Not(HasSubstr("Sending to")));
}

// Learning depends on the sender and not on the contents: these five bytes are rejected as OSC,
// yet the address is taken.
TEST_F(reply_test, AnInvalidPacketFromThePeerIsLearnedToo) {
    handle({'h', 'e', 'l', 'l', 'o'}, ipv4("127.0.0.1", 40002));
    EXPECT_EQ(learned(), "127.0.0.1:40002");
}

TEST_F(reply_test, AReplyPortKeepsTheSendersAddressOnly) {
    reply_port = 8000;
    accept_any_sender = true;
    handle(message("/1/note", {i32(60)}), ipv4("127.0.0.2", 40001));
    handle(message("/1/note", {i32(60)}), ipv4("127.0.0.2", 40002));
    EXPECT_EQ(learned(), "127.0.0.2:8000");
    EXPECT_EQ(trace.find("Sending to"), trace.rfind("Sending to"));
    handle(message("/1/note", {i32(60)}), received("::1", 40003));
    EXPECT_EQ(learned(), "[::1]:8000");
}

// The datagram comes from the accepted peer, so it is the option alone that keeps its port from
// being learned.
TEST_F(reply_test, WithoutTheOptionNoSenderIsLearned) {
    reply_to_sender = false;
    handle(message("/1/note", {i32(60)}), ipv4("127.0.0.1", 40001));
    EXPECT_EQ(learned(), "none");
    EXPECT_THAT(trace, ::testing::Not(HasSubstr("Sending to")));
}

// A fixed peer speaking from the port it is sent to is a peer already: nothing is added, and the
// sender learned before stays.
TEST_F(reply_test, AFixedPeerFromItsOwnPortAddsNothing) {
    handle(message("/1/note", {i32(60)}), ipv4("127.0.0.1", 40001));
    handle(message("/1/note", {i32(61)}), ipv4("127.0.0.1", 9000));
    EXPECT_EQ(learned(), "127.0.0.1:40001");
    EXPECT_EQ(trace.find("Sending to"), trace.rfind("Sending to"));
}

struct silence_case {
    const char* name;
    int64_t timeout_ms;
    int64_t silent_ms;  // since the last datagram
    bool dropped;
    // In milliseconds: 0 when the time is already up, -1 when there is no limit.
    int wait_ms;  // what the receive loop may wait then
};

class SilentSender : public reply_test, public ::testing::WithParamInterface<silence_case> {};

TEST_P(SilentSender, IsDroppedOnceTheTimeoutHasPassed) {
    const silence_case& c = GetParam();
    set_peer_timeout(c.timeout_ms);
    socket_address_t now;
    // True for a sender that is new. The call below gives false for the same sender, but still
    // sets the time it was last heard to 5000.
    ASSERT_TRUE(learn_last_sender(ipv4("127.0.0.2", 7000), 1000, &now));
    // Heard again later: the timeout counts from the last datagram.
    EXPECT_FALSE(learn_last_sender(ipv4("127.0.0.2", 7000), 5000, &now));
    // Asked before the drop, while the peer is still there. With 59999 ms of silence the time is
    // 64999 and 1 ms is left; counted from the first datagram at 1000, 63999 ms would have passed
    // and the peer would be gone.
    EXPECT_EQ(wait_before_drop_ms(5000 + c.silent_ms), c.wait_ms);
    socket_address_t dropped;
    EXPECT_EQ(drop_silent_peer(5000 + c.silent_ms, &dropped), c.dropped);
    EXPECT_EQ(learned(), c.dropped ? "none" : "127.0.0.2:7000");
    // The dropped address is read only after a drop was reported.
    if (c.dropped) {
        EXPECT_TRUE(same_address(dropped, ipv4("127.0.0.2", 7000)));
    }
}

// The limit itself counts as passed: 60000 of 60000 ms drops the peer, 59999 does not. When the
// time is long over the wait is 0, not negative: 1500 ms against 1000 gives 0. A timeout of 0
// turns dropping off.
const silence_case kSilences[] = {
    {"JustBeforeTheTimeout", 60000, 59999, false, 1},
    {"AtTheTimeout", 60000, 60000, true, 0},
    {"LongAfter", 60000, 3600000, true, 0},
    {"ShortTimeout", 1000, 1500, true, 0},
    {"NeverWithTimeoutZero", 0, 3600000, false, -1},
};
INSTANTIATE_TEST_SUITE_P(ReceiveLoop, SilentSender, ::testing::ValuesIn(kSilences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(datagram_test, DatagramFromAnotherAddressIsIgnoredAndNotPlayed) {
    handle(message("/1/note", {i32(60), i32(100)}), ipv4("127.0.0.2", 5000));
    EXPECT_EQ(trace, "### Ignored 20 bytes from 127.0.0.2:5000\n");
    EXPECT_TRUE(pm_double::written().empty());
}

TEST_F(datagram_test, DatagramFromAnotherAddressIsPlayedWithAnySender) {
    // Same packet and sender as in the test before; this setting makes the whole difference.
    accept_any_sender = true;
    handle(message("/1/note", {i32(60), i32(100)}), ipv4("127.0.0.2", 5000));
    EXPECT_THAT(trace, HasSubstr("### Received 20 bytes\n"));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x90, 0x3C, 0x64)});
}

TEST_F(datagram_test, DatagramFromThePeerIsTracedAndPlayed) {
    handle(message("/5/note", {i32(60), i32(100)}), ipv4("127.0.0.1", 40001));
    // Channel "5" has the argument 4, so the status is 0x94; 60 and 100 are 3C and 64 in hex. No
    // "Sending to" line comes between, as replying to the sender is off in this fixture.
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
    // The "Received" line gives the full size of the datagram even when the packet is then
    // rejected.
    EXPECT_EQ(trace, "### Received " + std::to_string(c.packet.size()) + " bytes\n" + c.status_line);
    EXPECT_TRUE(pm_double::written().empty());
}

// 15 bytes, one less than the 16 that a bundle's "#bundle" string and time tag take together.
const bytes_t kShortBundle = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0};

// The statuses tell the causes apart: -1 for the bundle that is too short, -3 for type tags with
// no address before them, and -2 for an address that does not start with a slash or is nothing but
// a slash.
const rejected_case kRejected[] = {
    {"PlainText", {'h', 'e', 'l', 'l', 'o'}, "Invalid OSC packet, status -2\n"},
    {"ShortBundle", kShortBundle, "Invalid OSC packet, status -1\n"},
    {"TypeTagsWithoutAddress", {',', 'i', 0, 0, 0, 0, 0, 1}, "Invalid OSC packet, status -3\n"},
    {"SlashAlone", {'/', 0, 0, 0, ',', 0, 0, 0}, "Invalid OSC packet, status -2\n"},
};
INSTANTIATE_TEST_SUITE_P(ReceiveLoop, Rejected, ::testing::ValuesIn(kRejected),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(datagram_test, BundleStopsAtTheBadElementAfterPlayingTheOnesBefore) {
    // Length and padding are right, so the missing slash is the one thing wrong with this element.
    bytes_t bad = {'x', 0, 0, 0, ',', 0, 0, 0};
    handle(bundle({message("/1/note", {i32(60)}), bad, message("/1/note", {i32(61)})}), ipv4("127.0.0.1", 9000));
    // What was played before the bad element is not taken back, and the message after it is not
    // reached: 61 would have shown up as a second note with 0x3D.
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x90, 0x3C, 0x7F)});
    EXPECT_THAT(trace, HasSubstr("Invalid OSC packet, status -2\n"));
}

}  // namespace
