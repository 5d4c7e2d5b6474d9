/*
 * Owns the shared socket's globals and decides where each outgoing datagram goes. set_peer fixes
 * the remote host and makes it the first destination; learn_sender moves the destination as
 * senders are accepted, and send_to_peer looks it up afresh for each datagram. The main thread's
 * own copy of the last destination spares a publish when the sender has not changed.
 */
#include "osc_socket.h"

#include <cstring>

#include "settings.h"

int osc_server_socket = -1;
int osc_socket_family = AF_INET;
socket_address_t remote_address_info{};

namespace {

// The destination as the main thread last published it, to see whether a sender changes it.
socket_address_t learned_destination{};

socket_address_t ipv4_mapped(const sockaddr_in& v4) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, sizeof v4.sin_addr);
    return v6;
}

}  // namespace

void set_peer(const socket_address_t& peer) {
    remote_address_info = peer;
    learned_destination = peer;
    publish_destination(peer);
}

bool learn_sender(const socket_address_t& from, socket_address_t* now) {
    socket_address_t destination = from;
    // Before the comparison, so that under --reply-port a host sending from changing source ports
    // counts as unchanged.
    if (reply_port != 0) set_address_port(&destination, reply_port);
    if (same_address(destination, learned_destination)) return false;
    learned_destination = destination;
    publish_destination(destination);
    *now = destination;
    return true;
}

socket_address_t peer_destination() { return reply_to_sender ? current_destination() : remote_address_info; }

ssize_t send_to_peer(const uint8_t* data, uint32_t length) {
    socket_address_t to = peer_destination();
    if (osc_socket_family == AF_INET6 && !is_ipv6(to)) to = ipv4_mapped(to.v4);
    return sendto(osc_server_socket, data, length, 0, &to.any, address_length(to));
}
