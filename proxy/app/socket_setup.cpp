/*
 * Turns the command line's address and port arguments into a bound UDP socket. read_addresses
 * comes first and fills a listen_address_t with the local port, the --bind address and the family
 * to look the remote host up in. open_socket then resolves the peer in that family, and only with
 * the peer known can it choose the socket's own family, make the socket and bind it. The result
 * lands in the globals of osc_socket.h, which the sending and receiving code uses afterwards.
 */
#include "socket_setup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "osc_socket.h"
#include "peers.h"
#include "settings.h"

namespace {

// An address of neither family gives false, so the AF_UNSPEC one that stands for a missing --bind
// does not count as "any" here.
bool is_any_address(const socket_address_t& address) {
    if (address.any.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&address.v6.sin6_addr) != 0;
    return address.any.sa_family == AF_INET && address.v4.sin_addr.s_addr == htonl(INADDR_ANY);
}

// An IPv4 peer reaches an IPv6 socket only where it is bound to every address (::), which then
// takes IPv4 too; an IPv6 peer never reaches an IPv4 socket. So --bind's family decides the
// peer's, but for ::; -4 and -6 must agree with it.
int32_t choose_peer_family(const command_line_t& command_line, listen_address_t* listen) {
    if (command_line.ipv4 && command_line.ipv6) {
        std::printf("ERROR: -4 and -6 exclude each other - give one of them\n");
        return -1;
    }
    const int forced = command_line.ipv4 ? AF_INET : command_line.ipv6 ? AF_INET6 : AF_UNSPEC;
    const int bound = listen->address.any.sa_family;
    int from_bind = bound;
    if (bound == AF_INET6 && is_any_address(listen->address)) from_bind = AF_UNSPEC;
    if (forced != AF_UNSPEC && from_bind != AF_UNSPEC && forced != from_bind) {
        std::printf("ERROR: --bind '%s' is an %s address, the remote host is to be %s (%s)\n", listen->text,
                    bound == AF_INET ? "IPv4" : "IPv6", forced == AF_INET ? "IPv4" : "IPv6",
                    forced == AF_INET ? "-4" : "-6");
        return -1;
    }
    // AF_UNSPEC remains when neither the options nor --bind settle the family.
    listen->peer_family = forced != AF_UNSPEC ? forced : from_bind;
    return 0;
}

// Up to nine decimal digits and nothing else: 0 with *value, or -1.
int32_t read_digits(std::string_view digits, int32_t* value) {
    // The limit of nine digits keeps the sum below within int32_t: 999999999 is the largest
    // result, so the multiplication can't overflow. A sign or a space is refused as a non-digit.
    if (digits.empty() || digits.size() > 9) return -1;
    int32_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return 0;
}

// Tries IPv4 first, then IPv6 with an optional scope after a %. The port stays 0. On false
// *address may already be partly filled, as when only the scope is wrong, so it must not be used
// then.
bool read_numeric_address(const char* text, socket_address_t* address) {
    *address = socket_address_t{};
    if (inet_pton(AF_INET, text, &address->v4.sin_addr) == 1) {
        address->v4.sin_family = AF_INET;
        return true;
    }
    const std::string_view whole(text);
    // Without a % find gives npos and substr takes the whole text. inet_pton knows no scope, so
    // the host part is copied out and terminated for it.
    const std::string_view host = whole.substr(0, whole.find('%'));
    char host_text[INET6_ADDRSTRLEN];
    if (host.size() >= sizeof host_text) return false;
    std::memcpy(host_text, host.data(), host.size());
    host_text[host.size()] = '\0';
    if (inet_pton(AF_INET6, host_text, &address->v6.sin6_addr) != 1) return false;
    address->v6.sin6_family = AF_INET6;
    if (host.size() == whole.size()) return true;
    const char* const scope = text + host.size() + 1;
    // A name wins over a number: %2 means interface number 2 only if no interface is called "2".
    // An index of 0 means no such name, and a scope of 0 would mean none at all, so the number 0
    // is refused too. An empty scope, as in "fe80::1%", fails in read_digits.
    address->v6.sin6_scope_id = if_nametoindex(scope);
    if (address->v6.sin6_scope_id == 0) {
        int32_t number = 0;
        if (read_digits(scope, &number) < 0 || number == 0) return false;
        address->v6.sin6_scope_id = static_cast<uint32_t>(number);
    }
    return true;
}

int make_socket(int family) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd >= 0 && family == AF_INET6) {
        // Bound to ::, the socket takes IPv4 senders too (as IPv4-mapped addresses), whatever the
        // system's default (net.ipv6.bindv6only).
        const int off = 0;
        // This has to happen before bind, after which the option can no longer be changed.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    return fd;
}

int bind_local_port(const listen_address_t& listen) {
    socket_address_t local = listen.address;
    // Without --bind the family is AF_UNSPEC, which equals neither socket family, so this branch
    // fills in the wildcard address.
    if (local.any.sa_family != osc_socket_family) {
        // Every address, in the socket's family.
        local = socket_address_t{};
        local.any.sa_family = static_cast<sa_family_t>(osc_socket_family);
        if (osc_socket_family == AF_INET) local.v4.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    // set_address_port picks the port field by the family, so the family must be in place by now.
    set_address_port(&local, static_cast<uint16_t>(listen.port));
    return bind(osc_server_socket, &local.any, address_length(local));
}

}  // namespace

int32_t read_bind_address(const char* text, socket_address_t* address) {
    // The strict forms only (inet_pton's): getaddrinfo would take 127.0.0 for 127.0.0.0. An IPv6
    // address may name its interface after a %, by name or number (fe80::1%eth0).
    if (read_numeric_address(text, address)) return 0;
    std::printf("ERROR: --bind '%s' is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)\n", text);
    return -1;
}

// Expects at least two positional arguments, as positional[1] is read without a check of the size.
int32_t read_addresses(const command_line_t& command_line, int32_t* remote_port, listen_address_t* listen) {
    const std::span<char* const> positional = command_line.positional;
    if (read_port_number("<remote-port>", positional[1], remote_port) < 0) return -1;
    // The local port follows the remote one unless a third argument replaces it: ports "9000"
    // listen on 9000, "9000 9001" on 9001.
    listen->port = *remote_port;
    if (positional.size() > 2 && read_port_number("<local-port>", positional[2], &listen->port) < 0) return -1;
    listen->address = socket_address_t{};
    listen->address.any.sa_family = AF_UNSPEC;
    listen->text = command_line.bind;
    if (listen->text != nullptr && read_bind_address(listen->text, &listen->address) < 0) return -1;
    if (command_line.reply_port != nullptr) {
        int32_t port = 0;
        if (read_port_number("--reply-port", command_line.reply_port, &port) < 0) return -1;
        reply_port = static_cast<uint16_t>(port);
    }
    // Comes last because it compares -4 and -6 with the family that read_bind_address has just
    // stored.
    return choose_peer_family(command_line, listen);
}

int32_t open_socket(const char* host, int32_t remote_port, const listen_address_t& listen,
                    const further_peers_t& peers) {
    socket_address_t peer;
    if (resolve_peer(host, remote_port, listen.peer_family, &peer) < 0) {
        std::printf("ERROR: couldn't resolve host '%s'\n", host);
        return -1;
    }
    // One IPv6 party is enough to make the socket IPv6: such a socket still reaches IPv4 peers
    // through socket_form, but an IPv4 socket can't reach IPv6 ones. An IPv4 peer with --bind ::
    // therefore gets an AF_INET6 socket.
    osc_socket_family =
        is_ipv6(peer) || wants_ipv6(peers) || listen.address.any.sa_family == AF_INET6 ? AF_INET6 : AF_INET;
    osc_server_socket = make_socket(osc_socket_family);
    if (osc_server_socket < 0) {
        // Saved at once, since printf may change errno.
        const int reason = errno;
        std::printf("ERROR: couldn't make a socket!\n");
        std::printf("Reason: %s\n", std::strerror(reason));
        return -1;
    }
    set_peer(peer);
    if (set_up_peers(peers, host, remote_port) < 0) return -1;
    if (const int status = bind_local_port(listen); status != 0) {
        const int reason = errno;
        std::printf("ERROR: couldn't connect to host (status %d) - try another port!\n", status);
        std::printf("Reason: %s\n", std::strerror(reason));
        return -1;
    }
    if (listen.text != nullptr) {
        std::printf("Receiving on %s port %d\n", listen.text, listen.port);
    } else {
        std::printf("Receiving on port %d\n", listen.port);
    }
    // Runs on the bound socket, and its result becomes that of the whole start-up step.
    return join_groups(peers, listen.address, listen.port);
}
