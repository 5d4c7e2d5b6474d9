// The one UDP socket both directions share, and the peer's address. Set up by start-up before any
// thread starts; from then on the receive loop receives on it and the input's reader sends on it.
// The socket is of the peers' family (IPv4 or IPv6; an IPv6 socket also takes IPv4 senders and
// sends to IPv4 peers); further peers and the learned one are peers.h's.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "peer.h"

extern int osc_server_socket;
// AF_INET or AF_INET6: the socket's family.
extern int osc_socket_family;
// The remote host and port of the command line: the sender check compares with it. Set with
// set_peer (peers.h).
extern socket_address_t remote_address_info;

// An address as the socket sends to it: an IPv4 one as its IPv4-mapped form on an IPv6 socket.
socket_address_t socket_form(const socket_address_t& address);

// One datagram to the remote host alone (an IPv4 one as its IPv4-mapped form on an IPv6 socket);
// sendto's result. With several peers the sender uses send_to_every_peer (peers.h) instead.
ssize_t send_to_peer(const uint8_t* data, uint32_t length);
