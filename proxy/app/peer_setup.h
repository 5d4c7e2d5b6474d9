// The further peers of start-up: --peer HOST:PORT (a broadcast or multicast address among them),
// --multicast-if, --multicast-ttl, --join and --peer-timeout; checked before the socket is made,
// then set on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer.h"
#include "peers.h"

// Up to this many --join groups.
inline constexpr uint32_t kMaxJoins = 8;

// The options' texts, as the command line gives them.
struct peer_options_t {
    const char* peers[kMaxPeers] = {};  // every --peer (at most kMaxPeers - 1: the remote host is one)
    uint32_t peer_count = 0;
    const char* joins[kMaxJoins] = {};
    uint32_t join_count = 0;
    const char* multicast_if = nullptr;
    const char* multicast_ttl = nullptr;
    const char* peer_timeout = nullptr;
};

// Adds --peer's or --join's text: 0, or -1 after saying that there is no room for it.
int32_t add_peer_option(peer_options_t* options, const char* text);
int32_t add_join_option(peer_options_t* options, const char* text);

inline constexpr std::size_t kHostTextSize = 256;

// What the options come to.
struct further_peers_t {
    socket_address_t addresses[kMaxPeers] = {};
    char hosts[kMaxPeers][kHostTextSize] = {};  // as given, for the start-up lines
    int32_t ports[kMaxPeers] = {};
    uint32_t count = 0;
    socket_address_t joins[kMaxJoins] = {};
    const char* join_texts[kMaxJoins] = {};
    uint32_t join_count = 0;
    socket_address_t interface_address{};  // --multicast-if as an address (family AF_UNSPEC: not given)
    uint32_t interface_index = 0;            // and as an interface (0: the system's choice)
    int32_t ttl = 1;
};

// "HOST:PORT", "[v6]:PORT": 0 with *host (written into `host`, `size` bytes) and *port, or -1
// after saying what is wrong, naming `what` (--peer, PEER).
int32_t split_host_port(const char* what, const char* text, char* host, std::size_t size, int32_t* port);

// Every option checked and every --peer resolved (of `family`, as the remote host is): 0, or -1
// after saying which one is wrong, or kPeerNotResolved after naming a --peer's host that the
// resolver does not know (now). Sets the learned peer's timeout.
inline constexpr int32_t kPeerNotResolved = -2;
int32_t read_peer_options(const peer_options_t& options, int family, further_peers_t* peers);

// The socket's family for these peers and the remote host: IPv6 where any of them is.
bool wants_ipv6(const further_peers_t& peers);

// Once the socket is made: the further peers added, "Also sending to ..." for each, and the socket
// set up for broadcast, multicast and several peers. After the remote host (set_peer).
// `remote_host` and `remote_port` for the remote host's own line, which says the same of it.
int32_t set_up_peers(const further_peers_t& peers, const char* remote_host, int32_t remote_port);

// Once the socket is bound to `local_port`: the groups joined, the proxy's own addresses noted.
int32_t join_groups(const further_peers_t& peers, const socket_address_t& bound, int32_t local_port);
