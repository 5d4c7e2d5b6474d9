// Loopback UDP sockets of the benchmark drivers. Every failure here ends the program.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>

namespace bench {

// Bound to 127.0.0.1:`port` (0: any free port).
int udp_socket(uint16_t port = 0);
uint16_t port_of(int fd);
// The benchmark's peer: bound to any free port, with a receive buffer of 4 MiB so that a stall of
// the emulated VM drops nothing at it.
int peer_socket();
// A port nothing is bound to now, for the bridge's own socket.
uint16_t free_port();
// recv() gives up after `ms`, so a receiving thread can look whether to stop.
void set_receive_timeout(int fd, int ms);
// True when the whole datagram went.
bool send_to(int fd, const sockaddr_in& to, std::span<const uint8_t> datagram);

}  // namespace bench
