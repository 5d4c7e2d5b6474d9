/*
 * Holds the shared socket's state and sends to the remote host in the address form that socket
 * takes.
 */
#include "osc_socket.h"

#include <cstring>


int osc_server_socket = -1;
int osc_socket_family = AF_INET;
socket_address_t remote_address_info{};

socket_address_t socket_form(const socket_address_t& address) {
    if (osc_socket_family != AF_INET6 || is_ipv6(address)) return address;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = address.v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &address.v4.sin_addr, sizeof address.v4.sin_addr);
    return v6;
}

ssize_t send_to_peer(const uint8_t* data, uint32_t length) {
    const socket_address_t to = socket_form(remote_address_info);
    return sendto(osc_server_socket, data, length, 0, &to.any, address_length(to));
}
