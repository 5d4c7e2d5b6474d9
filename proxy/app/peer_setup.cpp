/*
 * Turns the texts of the peer and multicast options into checked addresses and numbers, then
 * applies them to the proxy's socket. The texts are first collected in a peer_options_t,
 * read_peer_options turns them into a further_peers_t without touching the socket, and
 * set_up_peers and join_groups carry that result out. The remote host is not part of it: it is
 * read from the global remote_address_info, which must be set before set_up_peers runs, as must
 * osc_server_socket and osc_socket_family. Errors in what the user gave are printed here, and
 * callers get only a negative status.
 */
#include "peer_setup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "osc_socket.h"
#include "settings.h"
#include "addresses.h"

namespace {

// The TTL and the IPv6 hop limit are one byte each in the packet header, so 255 is the largest
// either can hold.
constexpr int32_t kMaxTtl = 255;
// One day in seconds.
constexpr int32_t kMaxPeerTimeout = 86400;

// Up to nine decimal digits from `lowest` to `highest`: 0 with *value, or -1.
int32_t read_number(std::string_view digits, int32_t lowest, int32_t highest, int32_t* value) {
    // Nine digits reach at most 999999999, which fits an int32_t, so the sum below cannot
    // overflow. The length counts leading zeros too: "0000000060" is refused.
    if (digits.empty() || digits.size() > 9) return -1;
    int32_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        // "64" gives 0 * 10 + 6 = 6, then 6 * 10 + 4 = 64.
        result = result * 10 + (c - '0');
    }
    // *value is written only after this check, so a caller's default survives a refused text.
    if (result < lowest || result > highest) return -1;
    *value = result;
    return 0;
}

// Takes numeric addresses only, IPv4 tried first, and asks no resolver. inet_pton knows no zone,
// so "fe80::1%eth0" is refused. The port stays 0, and *address is cleared even when the text is
// refused.
bool read_numeric(const char* text, socket_address_t* address) {
    *address = socket_address_t{};
    if (inet_pton(AF_INET, text, &address->v4.sin_addr) == 1) {
        address->v4.sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text, &address->v6.sin6_addr) == 1) {
        address->v6.sin6_family = AF_INET6;
        return true;
    }
    return false;
}

// In host byte order, so that masks can be applied and compared as plain numbers. The caller must
// have checked that the family is AF_INET.
uint32_t v4_word(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// 255.255.255.255, or the broadcast address of a subnet of this host's (its address with every
// host bit set; a /31 or /32 has none).
bool is_broadcast_address(const socket_address_t& address) {
    // IPv6 has no broadcast addresses.
    if (address.any.sa_family != AF_INET) return false;
    const uint32_t word = ntohl(address.v4.sin_addr.s_addr);
    if (word == INADDR_BROADCAST) return true;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t mask = v4_word(i->ifa_netmask);
        // 0xFFFFFFFE is a /31 and 0xFFFFFFFF a /32; setting their host bits would give an ordinary
        // host's address.
        if (mask >= 0xFFFFFFFEU) continue;
        found = (v4_word(i->ifa_addr) | ~mask) == word;
    }
    freeifaddrs(interfaces);
    return found;
}

// Returns either a literal or `text`, which is written only for a multicast address. The result
// must therefore be used before the same buffer is passed in again.
const char* kind_text(const socket_address_t& address, const further_peers_t& peers, char* text, std::size_t size) {
    if (is_broadcast_address(address)) return " (broadcast: sent with SO_BROADCAST)";
    if (!is_multicast_address(address)) return "";
    char interface[IF_NAMESIZE + 8] = "the system's choice";
    if (peers.interface_index != 0) {
        char name[IF_NAMESIZE] = "?";
        if (if_indextoname(peers.interface_index, name) != nullptr) std::snprintf(interface, sizeof interface, "%s", name);
    }
    std::snprintf(text, size, " (multicast: TTL %d, interface %s)", peers.ttl, interface);
    return text;
}

// The interface --multicast-if names: by its name, or by one of its addresses.
int32_t find_interface(const char* text, further_peers_t* peers) {
    peers->interface_address = socket_address_t{};
    peers->interface_address.any.sa_family = AF_UNSPEC;
    // A name is tried before an address. When it matches, interface_address keeps AF_UNSPEC and
    // the index alone selects the interface.
    peers->interface_index = if_nametoindex(text);
    if (peers->interface_index != 0) return 0;
    socket_address_t address;
    // A multicast address names a group, not an interface, so it cannot pick one.
    if (!read_numeric(text, &address) || is_multicast_address(address)) return -1;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return -1;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != address.any.sa_family) continue;
        socket_address_t own;
        // ifa_addr points to a generic sockaddr, so the size to copy has to come from its family.
        std::memcpy(&own.any, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof own.v4 : sizeof own.v6);
        if (!same_host(own, address)) continue;
        peers->interface_index = if_nametoindex(i->ifa_name);
        peers->interface_address = address;
        break;
    }
    freeifaddrs(interfaces);
    // The index is still 0 when no interface has the address, which makes this the failure case
    // too.
    return peers->interface_index != 0 ? 0 : -1;
}

// Fills slot n and raises the count last, so a peer that fails is not counted. There is no check
// for room here: add_peer_option has already limited the number of texts.
int32_t read_further_peer(const char* text, int family, further_peers_t* peers) {
    const uint32_t n = peers->count;
    int32_t port = 0;
    if (split_host_port("--peer", text, peers->hosts[n], kHostTextSize, &port) < 0) return -1;
    if (resolve_peer(peers->hosts[n], port, family, &peers->addresses[n]) < 0) {
        std::printf("ERROR: --peer '%s': couldn't resolve host '%s'\n", text, peers->hosts[n]);
        // Kept apart from -1 so that the caller can tell a host that does not resolve from a text
        // that is malformed.
        return kPeerNotResolved;
    }
    peers->ports[n] = port;
    peers->count = n + 1;
    return 0;
}

int32_t read_join(const char* text, further_peers_t* peers) {
    socket_address_t group;
    if (!read_numeric(text, &group) || !is_multicast_address(group)) {
        std::printf("ERROR: --join '%s' is not a multicast group (an address in 224.0.0.0/4 or ff00::/8)\n", text);
        return -1;
    }
    // Only the pointer is kept, so the text must live until join_groups has printed it. Text and
    // address share one index, and add_join_option has limited how many there are.
    peers->join_texts[peers->join_count] = text;
    peers->joins[peers->join_count++] = group;
    return 0;
}

// Best effort: a refused option is neither reported nor returned, unlike a failed join, which ends
// in an error.
void set_option(int level, int name, int value) {
    setsockopt(osc_server_socket, level, name, &value, sizeof value);
}

// The multicast options, on both levels where the socket is IPv6 (it also sends to IPv4 groups).
void set_multicast(const further_peers_t& peers) {
    set_option(IPPROTO_IP, IP_MULTICAST_TTL, peers.ttl);
    if (osc_socket_family == AF_INET6) set_option(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, peers.ttl);
    // With no interface chosen the option is left unset, and the system picks one by its routes.
    if (peers.interface_index == 0) return;
    ip_mreqn request{};
    // If the interface was given by name or by an IPv6 address, imr_address stays zero and the
    // index identifies it.
    if (peers.interface_address.any.sa_family == AF_INET) request.imr_address = peers.interface_address.v4.sin_addr;
    request.imr_ifindex = static_cast<int>(peers.interface_index);
    setsockopt(osc_server_socket, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
    if (osc_socket_family == AF_INET6) set_option(IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(peers.interface_index));
}

// Returns setsockopt's result and leaves the reason in errno, which join_groups turns into text.
int32_t join_group(const socket_address_t& group, const further_peers_t& peers) {
    if (group.any.sa_family == AF_INET) {
        ip_mreqn request{};
        request.imr_multiaddr = group.v4.sin_addr;
        if (peers.interface_address.any.sa_family == AF_INET) request.imr_address = peers.interface_address.v4.sin_addr;
        request.imr_ifindex = static_cast<int>(peers.interface_index);
        return setsockopt(osc_server_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    }
    if (osc_socket_family != AF_INET6) {
        // No system call has run on this path, so errno is set by hand for the caller's message.
        errno = EAFNOSUPPORT;
        return -1;
    }
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = group.v6.sin6_addr;
    request.ipv6mr_interface = peers.interface_index;
    return setsockopt(osc_server_socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
}

// Every address of this host's interfaces, and the one bound to.
void note_own_addresses(const socket_address_t& bound, int32_t local_port) {
    socket_address_t addresses[32];
    uint32_t count = 0;
    // The bound address goes first, so that it has a place even on a host with more addresses than
    // the array holds.
    if (bound.any.sa_family == AF_INET || bound.any.sa_family == AF_INET6) addresses[count++] = bound;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        // Stops at 32 entries; addresses beyond that are left out.
        for (const ifaddrs* i = interfaces; i != nullptr && count < std::size(addresses); i = i->ifa_next) {
            if (i->ifa_addr == nullptr) continue;
            const int family = i->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            std::memcpy(&addresses[count].any, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            ++count;
        }
        freeifaddrs(interfaces);
    }
    // Reached even when getifaddrs fails, then with the bound address alone, or with none.
    set_own_addresses({addresses, count}, static_cast<uint16_t>(local_port));
}

bool sends_to_many(const further_peers_t& peers) {
    if (is_broadcast_address(remote_address_info) || is_multicast_address(remote_address_info)) return true;
    for (uint32_t i = 0; i < peers.count; ++i) {
        if (is_broadcast_address(peers.addresses[i]) || is_multicast_address(peers.addresses[i])) return true;
    }
    return false;
}

}  // namespace

// The + 1 stands for the remote host. If kMaxPeers were 4, a third --peer would pass (2 + 1 < 4)
// and a fourth would be refused (3 + 1 >= 4). The text is kept as a pointer, not copied.
int32_t add_peer_option(peer_options_t* options, const char* text) {
    if (options->peer_count + 1 >= kMaxPeers) {
        std::printf("ERROR: --peer '%s' is one peer too many - at most %u in all, the remote host among them\n", text,
                    kMaxPeers);
        return -1;
    }
    options->peers[options->peer_count++] = text;
    return 0;
}

int32_t add_join_option(peer_options_t* options, const char* text) {
    if (options->join_count >= kMaxJoins) {
        std::printf("ERROR: --join '%s' is one group too many - at most %u\n", text, kMaxJoins);
        return -1;
    }
    options->joins[options->join_count++] = text;
    return 0;
}

// Finds the colon before the port, copies the host without its brackets, and leaves the port's
// range to read_port_number. `host` may already be written when the port turns out to be wrong.
int32_t split_host_port(const char* what, const char* text, char* host, std::size_t size, int32_t* port) {
    const std::string_view whole(text);
    std::string_view host_part;
    std::size_t colon = std::string_view::npos;
    if (whole.starts_with('[')) {
        const std::size_t close = whole.find(']');
        // "[::1]:9000" has its bracket at 4 and its colon at 5, so the host is the three
        // characters "::1". Without a colon straight after the bracket, `colon` stays npos and the
        // text is reported as having no port.
        if (close != std::string_view::npos && close + 1 < whole.size() && whole[close + 1] == ':') colon = close + 1;
        if (close != std::string_view::npos) host_part = whole.substr(1, close - 1);
    } else {
        // "synth.local:9000" splits at its last colon, index 11.
        colon = whole.rfind(':');
        if (colon != std::string_view::npos) host_part = whole.substr(0, colon);
        // "::1:9000" leaves "::1" as the host. Without brackets the port cannot be told from the
        // address's last group, so it is refused.
        if (host_part.find(':') != std::string_view::npos) {
            std::printf("ERROR: %s '%s': an IPv6 address goes in brackets - give [ADDRESS]:PORT\n", what, text);
            return -1;
        }
    }
    if (colon == std::string_view::npos || colon + 1 == whole.size()) {
        std::printf("ERROR: %s '%s' has no port - give HOST:PORT ([ADDRESS]:PORT for IPv6)\n", what, text);
        return -1;
    }
    // `size` has to leave one byte for the terminating zero.
    if (host_part.empty() || host_part.size() >= size) {
        std::printf("ERROR: %s '%s' has no host - give HOST:PORT ([ADDRESS]:PORT for IPv6)\n", what, text);
        return -1;
    }
    std::memcpy(host, host_part.data(), host_part.size());
    host[host_part.size()] = '\0';
    char what_port[32];
    std::snprintf(what_port, sizeof what_port, "%s's port", what);
    // The port runs to the end of `text`, so it is already zero-terminated and needs no copy.
    return read_port_number(what_port, text + colon + 1, port);
}

// Starts from a cleared *peers and stops at the first option that is wrong, so after a failure
// *peers is only partly filled.
int32_t read_peer_options(const peer_options_t& options, int family, further_peers_t* peers) {
    *peers = further_peers_t{};
    peers->interface_address.any.sa_family = AF_UNSPEC;
    for (uint32_t i = 0; i < options.peer_count; ++i) {
        if (const int32_t status = read_further_peer(options.peers[i], family, peers); status < 0) return status;
    }
    for (uint32_t i = 0; i < options.join_count; ++i) {
        if (read_join(options.joins[i], peers) < 0) return -1;
    }
    // Not given, the TTL keeps its default of 1, which holds multicast to the local network; 0
    // keeps it on this host.
    if (options.multicast_ttl != nullptr && read_number(options.multicast_ttl, 0, kMaxTtl, &peers->ttl) < 0) {
        std::printf("ERROR: --multicast-ttl '%s' is not a number of hops - give a whole number from 0 to %d\n",
                    options.multicast_ttl, kMaxTtl);
        return -1;
    }
    if (options.multicast_if != nullptr && find_interface(options.multicast_if, peers) < 0) {
        std::printf("ERROR: --multicast-if '%s' is no interface of this host - give its name or one of its "
                    "addresses\n",
                    options.multicast_if);
        return -1;
    }
    int32_t seconds = 60;
    if (options.peer_timeout != nullptr && read_number(options.peer_timeout, 0, kMaxPeerTimeout, &seconds) < 0) {
        std::printf("ERROR: --peer-timeout '%s' is not a number of seconds - give a whole number from 0 (never) "
                    "to %d\n",
                    options.peer_timeout, kMaxPeerTimeout);
        return -1;
    }
    // Set last, so that a refused option leaves the timeout as it was. 60 seconds become 60000
    // milliseconds.
    set_peer_timeout(int64_t{seconds} * 1000);
    return 0;
}

// The joined groups count as well, because join_group refuses an IPv6 group on an IPv4 socket.
// Only the further peers and groups are looked at here, not the remote host.
bool wants_ipv6(const further_peers_t& peers) {
    for (uint32_t i = 0; i < peers.count; ++i) {
        if (is_ipv6(peers.addresses[i])) return true;
    }
    for (uint32_t i = 0; i < peers.join_count; ++i) {
        if (is_ipv6(peers.joins[i])) return true;
    }
    return false;
}

int32_t set_up_peers(const further_peers_t& peers, const char* remote_host, int32_t remote_port) {
    char text[96];
    std::printf("Connecting to %s on port %d%s\n", remote_host, remote_port,
                kind_text(remote_address_info, peers, text, sizeof text));
    bool broadcast = is_broadcast_address(remote_address_info);
    bool multicast = is_multicast_address(remote_address_info);
    for (uint32_t i = 0; i < peers.count; ++i) {
        // Added before its line is printed, so a peer that is refused is never announced.
        if (add_further_peer(peers.addresses[i]) < 0) return -1;
        std::printf("Also sending to %s on port %d%s\n", peers.hosts[i], peers.ports[i],
                    kind_text(peers.addresses[i], peers, text, sizeof text));
        broadcast = broadcast || is_broadcast_address(peers.addresses[i]);
        multicast = multicast || is_multicast_address(peers.addresses[i]);
    }
    // The system refuses to send to a broadcast address unless the socket has this option.
    if (broadcast) set_option(SOL_SOCKET, SO_BROADCAST, 1);
    if (multicast || peers.join_count > 0) set_multicast(peers);
    // Replying to senders counts as several peers even when no --peer was given.
    const bool several = peers.count > 0 || reply_to_sender;
    set_several_peers(several);
    if (several) {
        // The errors the network reports for a peer (a port unreachable) come back one by one,
        // with the destination they were for, instead of being lost on an unconnected socket.
        set_option(IPPROTO_IP, IP_RECVERR, 1);
        if (osc_socket_family == AF_INET6) set_option(IPPROTO_IPV6, IPV6_RECVERR, 1);
    }
    return 0;
}

int32_t join_groups(const further_peers_t& peers, const socket_address_t& bound, int32_t local_port) {
    for (uint32_t i = 0; i < peers.join_count; ++i) {
        if (join_group(peers.joins[i], peers) != 0) {
            // Saved at once, because printf may change errno.
            const int reason = errno;
            std::printf("ERROR: --join '%s': couldn't join the group (%s)\n", peers.join_texts[i],
                        std::strerror(reason));
            return -1;
        }
        std::printf("Receiving the multicast group %s on port %d\n", peers.join_texts[i], local_port);
    }
    // With unicast destinations only and no group joined, set_own_addresses is not called.
    if (sends_to_many(peers) || peers.join_count > 0) note_own_addresses(bound, local_port);
    return 0;
}
