/*
 * Exercises sending one datagram to several peers over real loopback sockets, and the address
 * rules around it. The peers_test fixture puts a bound UDP socket in the proxy's globals and makes
 * the remote host peer 0; a test then adds further peers, sends, and checks what each one
 * received, the trace and the per-peer counts. Failures come by two paths: at once from the send
 * itself, or later through the socket's error queue, which take_send_errors empties. Separate
 * table-driven tests cover multicast addresses and the recognition of the proxy's own datagrams.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osc_socket.h"
#include "peers.h"
#include "proxy_test_support.h"
#include "settings.h"
#include "socket_addresses.h"
#include "totals.h"
#include "udp_peer.h"

namespace {

using ::testing::HasSubstr;
using proxy_test::count_of;
using proxy_test::traced;

using proxy_test::ipv4;
using proxy_test::ipv6;

struct multicast_case {
    const char* name;
    socket_address_t address;
    bool multicast;
};

class MulticastAddress : public ::testing::TestWithParam<multicast_case> {};

TEST_P(MulticastAddress, Is224Slash4OrFf00Slash8) {
    EXPECT_EQ(is_multicast_address(GetParam().address), GetParam().multicast);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MulticastAddress,
    ::testing::Values(multicast_case{"FirstOfIpv4", ipv4("224.0.0.0", 1), true},
                      multicast_case{"LastOfIpv4", ipv4("239.255.255.255", 1), true},
                      multicast_case{"JustBelowIpv4", ipv4("223.255.255.255", 1), false},
                      multicast_case{"JustAboveIpv4", ipv4("240.0.0.0", 1), false},
                      multicast_case{"Broadcast", ipv4("255.255.255.255", 1), false},
                      multicast_case{"Loopback", ipv4("127.0.0.1", 1), false},
                      multicast_case{"Ipv6AllNodes", ipv6("ff02::1", 1), true},
                      multicast_case{"Ipv6Loopback", ipv6("::1", 1), false},
                      multicast_case{"Ipv6MappedMulticastIsNot", ipv6("::ffff:239.1.2.3", 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A port on 127.0.0.3 that nothing listens on.
uint16_t closed_port() {
    // The port was free to bind a moment ago, and gone lives only until the return, so a datagram
    // sent there afterwards is refused.
    udp_peer gone("127.0.0.3");
    return ntohs(gone.address().sin_port);
}

// The proxy's socket on 127.0.0.1, the remote host and further peers as each test adds them, the
// socket reporting the network's errors as it does with several peers.
class peers_test : public ::testing::Test {
protected:
    // Tests address their first added peer as index 1, so no further peer from an earlier test may
    // be left once this has run.
    void SetUp() override {
        reset_totals();
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(osc_server_socket, 0);
        osc_socket_family = AF_INET;
        // Port 0 lets the system choose a free port, so the tests cannot clash with a port already
        // in use.
        const sockaddr_in local = ipv4("127.0.0.1", 0).v4;
        ASSERT_EQ(bind(osc_server_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        // With IP_RECVERR Linux queues each network error together with the destination it was
        // for. Without it a refusal could not be put down to one of several peers on the same
        // unconnected socket.
        const int on = 1;
        setsockopt(osc_server_socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        set_peer(remote.address());
        set_several_peers(true);
    }
    void TearDown() override {
        close(osc_server_socket);
        osc_server_socket = -1;
        set_peer(remote.address());
        reset_totals();
    }

    // left_out works both ways: a peer whose bit is set on entry is skipped, and on return the
    // bits of peers whose send failed at once are set as well. Bit 0 is the remote host, bit 1 the
    // first further peer. The trace gathers over calls, so a test can check that several sends
    // printed a line just once.
    int32_t send(const std::vector<uint8_t>& data, peer_set_t* left_out) {
        return traced(trace, [&] { return send_to_every_peer(data.data(), static_cast<uint32_t>(data.size()), left_out); });
    }

    // Waits for the network's report of a refused datagram, then takes it as the receive loop does.
    void take_errors() {
        // No events are asked for, because poll reports POLLERR regardless; arriving datagrams
        // therefore do not end the wait.
        pollfd p{osc_server_socket, 0, 0};
        poll(&p, 1, 1000);
        traced(trace, [] { take_send_errors(); });
    }

    // An index without a line gives an empty string, which the tests compare against to show that
    // no such peer is listed.
    std::string peer_line(uint32_t index) {
        char text[200];
        if (format_peer_totals(index, text, sizeof text) < 0) return "";
        return text;
    }

    udp_peer remote{"127.0.0.1"};
    std::string trace;
};

const std::vector<uint8_t> kDatagram = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST_F(peers_test, EveryPeerGetsTheSameBytesAndOneLeftOutGetsNone) {
    udp_peer second("127.0.0.2");
    udp_peer third("127.0.0.4");
    ASSERT_EQ(add_further_peer(second.address()), 0);
    ASSERT_EQ(add_further_peer(third.address()), 0);
    peer_set_t left_out = 1U << 1;  // the second
    EXPECT_EQ(send(kDatagram, &left_out), 0);
    EXPECT_EQ(left_out, 1U << 1);
    EXPECT_EQ(remote.receive(1000), kDatagram);
    EXPECT_EQ(third.receive(1000), kDatagram);
    // Nothing is expected here, so the whole wait is spent; it is kept to 100 ms, and the other
    // two peers have already received theirs.
    EXPECT_EQ(second.receive(100), std::nullopt);
    EXPECT_EQ(trace, "");
}

// A send the system refuses at once (a broadcast address without SO_BROADCAST) fails for its peer
// alone: the peer after it still gets the datagram, and the failure is said once however often.
TEST_F(peers_test, APeerThatFailsAtOnceIsSaidOnceAndKeepsNoneFromTheirs) {
    udp_peer last("127.0.0.2");
    // The broadcast address is given the port of the last peer, and it is added before that peer,
    // so its failure comes in the middle of the round.
    ASSERT_EQ(add_further_peer(ipv4("127.255.255.255", ntohs(last.address().sin_port))), 0);
    ASSERT_EQ(add_further_peer(last.address()), 0);
    for (int i = 0; i < 3; ++i) {
        // Cleared for each round: a bit kept from the round before would skip the failing peer,
        // and only one failure would be counted instead of three.
        peer_set_t left_out = 0;
        EXPECT_EQ(send(kDatagram, &left_out), 0);
        EXPECT_EQ(left_out, 1U << 1);
        EXPECT_EQ(remote.receive(1000), kDatagram);
        EXPECT_EQ(last.receive(1000), kDatagram);
    }
    const std::string line =
        "send to 127.255.255.255:" + std::to_string(ntohs(last.address().sin_port)) + " failed: Permission denied\n";
    EXPECT_EQ(trace, line);
    EXPECT_EQ(totals.sends_failed.load(), 3U);
    EXPECT_THAT(peer_line(1), HasSubstr(": forwarded 0 datagrams, failed 3 sends\n"));
    EXPECT_THAT(peer_line(0), HasSubstr(": forwarded 3 datagrams, failed 0 sends\n"));
}

// A refused datagram is reported later, through the socket's error queue, with the destination it
// was for; the error pending on the socket fails the next send, whichever peer it is for, unless
// it is sent again.
TEST_F(peers_test, ARefusedPeerIsCountedFromTheErrorQueueAndTheOthersMissNothing) {
    const uint16_t refused = closed_port();
    udp_peer second("127.0.0.2");
    ASSERT_EQ(add_further_peer(ipv4("127.0.0.3", refused)), 0);
    ASSERT_EQ(add_further_peer(second.address()), 0);
    peer_set_t left_out = 0;
    EXPECT_EQ(send(kDatagram, &left_out), 0);
    EXPECT_EQ(left_out, 0U);  // refused only later
    EXPECT_EQ(remote.receive(1000), kDatagram);
    EXPECT_EQ(second.receive(1000), kDatagram);
    // Waits until the refusal has reached the socket; otherwise the next send might run before
    // there is an error for it to meet.
    pollfd p{osc_server_socket, 0, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    ASSERT_NE(p.revents & POLLERR, 0);
    // The error pending: this send, to the healthy peers alone, meets it first.
    left_out = 1U << 1;
    EXPECT_EQ(send(kDatagram, &left_out), 0);
    EXPECT_EQ(left_out, 1U << 1);
    EXPECT_EQ(remote.receive(1000), kDatagram);
    EXPECT_EQ(second.receive(1000), kDatagram);
    // The second send used up the pending error but not the report in the queue, which is what
    // names the peer and is taken only now.
    take_errors();
    EXPECT_EQ(trace, "send to 127.0.0.3:" + std::to_string(refused) + " failed: Connection refused\n");
    // The refused peer counts on both sides: its one datagram was accepted by the system, so it is
    // forwarded, and the later report adds a failure. The second send left it out, so the healthy
    // peers stand at 2 and it stays at 1.
    EXPECT_THAT(peer_line(1), HasSubstr(": forwarded 1 datagrams, failed 1 sends\n"));
    EXPECT_THAT(peer_line(0), HasSubstr(": forwarded 2 datagrams, failed 0 sends\n"));
    EXPECT_THAT(peer_line(2), HasSubstr(": forwarded 2 datagrams, failed 0 sends\n"));
}

// The receive loop takes the refused peer's errors while the reader sends: each error it takes
// from the queue makes the next one pending on the socket again, so a datagram to a healthy peer
// can meet an earlier refusal more than once in a row. None may be lost for it.
TEST_F(peers_test, ErrorsTakenWhileSendingCostTheHealthyPeersNothing) {
    const uint16_t refused = closed_port();
    ASSERT_EQ(add_further_peer(ipv4("127.0.0.3", refused)), 0);
    std::atomic<bool> sending{true};
    std::thread receive_loop([&] {
        while (sending.load()) {
            // The 10 ms limit lets the loop see that sending has ended even when no further error
            // arrives to wake it.
            pollfd p{osc_server_socket, 0, 0};
            if (poll(&p, 1, 10) > 0) take_send_errors();
        }
    });
    constexpr int kDatagrams = 3000;
    int received = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        peer_set_t left_out = 0;
        send_to_every_peer(kDatagram.data(), static_cast<uint32_t>(kDatagram.size()), &left_out);
        // Emptied after each send, since a full receive buffer drops datagrams and that would look
        // like a loss by the proxy.
        received += static_cast<int>(remote.drain().size());
    }
    sending = false;
    // Joined before the counts are read and before TearDown closes the socket the thread is
    // polling.
    receive_loop.join();
    EXPECT_EQ(received, kDatagrams);
    EXPECT_THAT(peer_line(0), HasSubstr(": forwarded " + std::to_string(kDatagrams) + " datagrams, failed 0 sends\n"));
}

TEST_F(peers_test, ThereIsALineForEachPeerTheLastSenderWithReplyToSender) {
    ASSERT_EQ(add_further_peer(ipv4("127.0.0.2", 9002)), 0);
    // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied into
    // a string at once.
    EXPECT_EQ(peer_line(0), "Peer " + std::string(inet_ntoa(remote.address().sin_addr)) + ":" +
                                std::to_string(ntohs(remote.address().sin_port)) +
                                ": forwarded 0 datagrams, failed 0 sends\n");
    EXPECT_EQ(peer_line(1), "Peer 127.0.0.2:9002: forwarded 0 datagrams, failed 0 sends\n");
    EXPECT_EQ(peer_line(2), "");
    EXPECT_EQ(peer_line(kLearnedIndex), "");
    // The last sender has a fixed index of its own, and its line exists only while reply_to_sender
    // is set, even before there is a sender to name.
    reply_to_sender = true;
    EXPECT_EQ(peer_line(kLearnedIndex), "Peer (last sender, none now): forwarded 0 datagrams, failed 0 sends\n");
    socket_address_t now;
    ASSERT_TRUE(learn_last_sender(ipv4("127.0.0.5", 7000), 0, &now));
    EXPECT_EQ(peer_line(kLearnedIndex),
              "Peer (last sender, 127.0.0.5:7000): forwarded 0 datagrams, failed 0 sends\n");
    // TearDown does not touch reply_to_sender, so the test puts it back itself, or later tests
    // would also see the last sender's line.
    reply_to_sender = false;
    set_several_peers(false);
    EXPECT_EQ(peer_line(0), "");
}

TEST_F(peers_test, TheLastSenderGetsTheDatagramToo) {
    reply_to_sender = true;
    udp_peer tablet("127.0.0.5");
    socket_address_t now;
    ASSERT_TRUE(learn_last_sender(tablet.address(), 0, &now));
    peer_set_t left_out = 0;
    EXPECT_EQ(send(kDatagram, &left_out), 0);
    EXPECT_EQ(remote.receive(1000), kDatagram);
    EXPECT_EQ(tablet.receive(1000), kDatagram);
    socket_address_t dropped;
    // The sender was learned at time 0, so at time 1 it has been silent for the whole timeout of 1
    // and is dropped. The longer timeout is set straight afterwards so that the short one does not
    // outlast this step.
    set_peer_timeout(1);
    ASSERT_TRUE(drop_silent_peer(1, &dropped));
    set_peer_timeout(60000);
    EXPECT_EQ(send(kDatagram, &left_out), 0);
    EXPECT_EQ(remote.receive(1000), kDatagram);
    EXPECT_EQ(tablet.receive(100), std::nullopt);
    reply_to_sender = false;
}

// The remote host takes one of the kMaxPeers places, which leaves kMaxPeers - 1 to add. The next
// attempt returns -1 and the list keeps its size.
TEST_F(peers_test, AtMostEightFixedPeersTheRemoteHostAmongThem) {
    for (uint32_t i = 1; i < kMaxPeers; ++i) EXPECT_EQ(add_further_peer(ipv4("127.0.0.2", static_cast<uint16_t>(i))), 0);
    EXPECT_EQ(add_further_peer(ipv4("127.0.0.2", 99)), -1);
    EXPECT_EQ(further_peers().size(), kMaxPeers - 1);
}

struct own_case {
    const char* name;
    socket_address_t from;
    bool own;
};

class OwnDatagram : public ::testing::TestWithParam<own_case> {
protected:
    void TearDown() override { set_peer(ipv4("127.0.0.1", 9000)); }
};

TEST_P(OwnDatagram, IsFromOneOfTheHostsAddressesAndTheProxysOwnPort) {
    const socket_address_t own[] = {ipv4("127.0.0.1", 0), ipv4("192.168.1.20", 0), ipv6("fe80::1", 0)};
    set_own_addresses(own, 9001);
    EXPECT_EQ(is_own_datagram(GetParam().from), GetParam().own);
}

INSTANTIATE_TEST_SUITE_P(Peers, OwnDatagram,
                         ::testing::Values(own_case{"Loopback", ipv4("127.0.0.1", 9001), true},
                                           own_case{"AnotherAddressOfTheHost", ipv4("192.168.1.20", 9001), true},
                                           own_case{"Ipv6OfTheHost", ipv6("fe80::1", 9001), true},
                                           own_case{"AnotherPortOfTheHost", ipv4("127.0.0.1", 9002), false},
                                           own_case{"AnotherHostOnThePort", ipv4("192.168.1.21", 9001), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// No set_own_addresses follows set_peer here, and then even a loopback address is not taken for
// the proxy's own.
TEST(Peers, NoDatagramIsOwnWhereNoPeerIsBroadcastOrMulticast) {
    set_peer(ipv4("127.0.0.1", 9000));
    EXPECT_FALSE(is_own_datagram(ipv4("127.0.0.1", 9000)));
}

}  // namespace
