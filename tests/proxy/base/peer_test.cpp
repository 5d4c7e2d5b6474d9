/*
 * Checks how an address is written as text, which addresses count as the same host, and that the
 * shared destination stays whole while another thread replaces it. The text cases are a table run
 * through one parameterised test. The last test has a writer thread alternate publish_destination
 * between two addresses while the main thread compares what current_destination returns with both.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "peer.h"
#include "socket_addresses.h"

namespace {

using proxy_test::ipv4;
using proxy_test::ipv6;

std::string text_of(const socket_address_t& address) {
    char text[kAddressTextSize];
    format_socket_address(address, text);
    return text;
}

struct format_case {
    const char* name;
    socket_address_t address;
    const char* text;
};

void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

class AddressText : public ::testing::TestWithParam<format_case> {};

TEST_P(AddressText, IsIpv4AsEverAndIpv6InBrackets) { EXPECT_EQ(text_of(GetParam().address), GetParam().text); }

// The longest case takes 58 characters: 39 of address, 11 for the percent sign and scope, 6 for
// the colon and port, and two brackets. kAddressTextSize must hold these and the final null.
INSTANTIATE_TEST_SUITE_P(
    Peer, AddressText,
    ::testing::Values(format_case{"Ipv4", ipv4("192.0.2.7", 9000), "192.0.2.7:9000"},
                      format_case{"Ipv6Loopback", ipv6("::1", 9000), "[::1]:9000"},
                      format_case{"Ipv6Longest", ipv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295U),
                                  "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
                      format_case{"Ipv6LinkLocal", ipv6("fe80::1", 1, 2), "[fe80::1%2]:1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Peer, TheSameHostIsTheSameFamilyAddressAndScope) {
    EXPECT_TRUE(same_host(ipv6("fe80::1", 1, 2), ipv6("fe80::1", 9, 2)));
    EXPECT_FALSE(same_host(ipv6("fe80::1", 1, 2), ipv6("fe80::1", 1, 3)));
    EXPECT_FALSE(same_host(ipv4("127.0.0.1", 1), ipv6("::ffff:127.0.0.1", 1)));
    EXPECT_FALSE(same_address(ipv4("127.0.0.1", 1), ipv4("127.0.0.1", 2)));
}

// The destination is written by one thread while another sends: every read is one of the
// addresses written, whole, never words of two. Run under ThreadSanitizer too.
TEST(Peer, TheDestinationIsReadWholeWhileItChanges) {
    const socket_address_t first = ipv6("2001:db8::1", 1111);
    const socket_address_t second = ipv4("192.0.2.2", 2222);
    // Published before the writer starts: a destination left from elsewhere would match neither
    // address and count as torn.
    publish_destination(first);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
            publish_destination(i % 2 == 0 ? second : first);
        }
    });
    constexpr uint64_t kReads = 100000;
    uint64_t torn = 0;
    for (uint64_t reads = 0; reads < kReads; ++reads) {
        const socket_address_t seen = current_destination();
        // All of v6 is compared even for the IPv4 address, so the bytes past its IPv4 part must
        // come back unchanged too.
        const bool whole = std::memcmp(&seen.v6, &first.v6, sizeof seen.v6) == 0 ||
                           std::memcmp(&seen.v6, &second.v6, sizeof seen.v6) == 0;
        if (!whole) ++torn;
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(torn, 0U) << "of " << kReads << " reads";
}

}  // namespace
