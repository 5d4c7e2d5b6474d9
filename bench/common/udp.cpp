/*
 * Creates IPv4 UDP sockets bound to the loopback address and wraps the few calls made on them. A
 * failure to create, bind or query a socket ends the program through fail(), while send_to reports
 * its result to the caller.
 */
#include "udp.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bench_support.h"

namespace bench {

int udp_socket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const sockaddr_in a = loopback(port);
    // With port 0 the kernel picks an unused port, which port_of() reads back.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
    return ntohs(a.sin_port);
}

int peer_socket() {
    const int fd = udp_socket();
    const int receive_buffer = 4 << 20;
    // A request only: the kernel may grant less than 4 MiB, and the result is not checked.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    return fd;
}

uint16_t free_port() {
    const int probe = udp_socket();
    const uint16_t port = port_of(probe);
    close(probe);
    return port;
}

void set_receive_timeout(int fd, int ms) {
    // Splits into seconds and microseconds: 1500 ms gives 1 and 500000. A value of 0 means no
    // timeout.
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_to(int fd, const sockaddr_in& to, std::span<const uint8_t> datagram) {
    return sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

}  // namespace bench
