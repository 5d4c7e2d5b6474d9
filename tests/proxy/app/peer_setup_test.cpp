/*
 * Tests how the text of a peer option is split into host and port, and how many such options are
 * accepted. A table of cases drives the splitting: each row gives the text, the expected status
 * and either the resulting parts or the exact error. The limit on peers has a test of its own,
 * which fills the options up to the last free place.
 */
#include <gtest/gtest.h>

#include <string>

#include "peer_setup.h"
#include "proxy_test_support.h"

namespace {

using proxy_test::traced;

// The port counts only where status is 0; the refused rows carry a 0 there that is never compared.
struct split_case {
    const char* name;
    const char* text;
    int32_t status;
    const char* host;  // what is left of it, or the error printed
    int32_t port;
};

class HostAndPort : public ::testing::TestWithParam<split_case> {};

TEST_P(HostAndPort, SplitsAtTheLastColonOrAfterTheBrackets) {
    const split_case& c = GetParam();
    char host[kHostTextSize] = "";
    int32_t port = 0;
    std::string printed;
    EXPECT_EQ(traced(printed, [&] { return split_host_port("--peer", c.text, host, sizeof host, &port); }), c.status);
    if (c.status == 0) {
        EXPECT_EQ(std::string(host), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(printed, "");
    } else {
        // The table holds the error without its line end, and the whole output is compared, so a
        // second message would fail the case too.
        EXPECT_EQ(printed, std::string(c.host) + "\n");
    }
}

// The port rows sit on both sides of the range: 65535 is taken, 0 and 65536 are refused.
// "::1:9000" is refused rather than split at its last colon, since without brackets the port can't
// be told from the address.
const split_case kSplits[] = {
    {"Ipv4", "10.0.0.7:9000", 0, "10.0.0.7", 9000},
    {"Name", "laptop.local:7000", 0, "laptop.local", 7000},
    {"Ipv6InBrackets", "[::1]:9002", 0, "::1", 9002},
    {"Ipv6WithScope", "[fe80::1%eth0]:1", 0, "fe80::1%eth0", 1},
    {"HighestPort", "h:65535", 0, "h", 65535},
    {"NoPort", "10.0.0.7", -1, "ERROR: --peer '10.0.0.7' has no port - give HOST:PORT ([ADDRESS]:PORT for IPv6)", 0},
    {"EmptyPort", "10.0.0.7:", -1, "ERROR: --peer '10.0.0.7:' has no port - give HOST:PORT ([ADDRESS]:PORT for IPv6)",
     0},
    {"BracketsWithoutPort", "[::1]", -1, "ERROR: --peer '[::1]' has no port - give HOST:PORT ([ADDRESS]:PORT for IPv6)",
     0},
    {"NoHost", ":9000", -1, "ERROR: --peer ':9000' has no host - give HOST:PORT ([ADDRESS]:PORT for IPv6)", 0},
    {"EmptyBrackets", "[]:9000", -1, "ERROR: --peer '[]:9000' has no host - give HOST:PORT ([ADDRESS]:PORT for IPv6)",
     0},
    {"Ipv6WithoutBrackets", "::1:9000", -1,
     "ERROR: --peer '::1:9000': an IPv6 address goes in brackets - give [ADDRESS]:PORT", 0},
    {"PortZero", "h:0", -1, "ERROR: --peer's port '0' is not a port number - give a whole number from 1 to 65535", 0},
    {"PortTooHigh", "h:65536", -1,
     "ERROR: --peer's port '65536' is not a port number - give a whole number from 1 to 65535", 0},
    {"PortWithSign", "h:+90", -1,
     "ERROR: --peer's port '+90' is not a port number - give a whole number from 1 to 65535", 0},
};
INSTANTIATE_TEST_SUITE_P(PeerSetup, HostAndPort, ::testing::ValuesIn(kSplits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerSetup, AnEighthPeerOptionIsOneTooMany) {
    peer_options_t options;
    std::string printed;
    // Starts at 1 because the remote host takes one of the 8 places: seven options fit and the
    // eighth is refused.
    for (uint32_t i = 1; i < kMaxPeers; ++i) {
        EXPECT_EQ(traced(printed, [&] { return add_peer_option(&options, "h:1"); }), 0);
    }
    EXPECT_EQ(traced(printed, [&] { return add_peer_option(&options, "h:9"); }), -1);
    EXPECT_EQ(printed, "ERROR: --peer 'h:9' is one peer too many - at most 8 in all, the remote host among them\n");
    // The refused option must leave the count as it was.
    EXPECT_EQ(options.peer_count, kMaxPeers - 1);
}

}  // namespace
