// The one UDP socket both directions share, and the peer's address. Set up by start-up before any
// thread starts; from then on the receive loop receives on it and the input's reader sends on it.
// The socket is of the peer's family (IPv4 or IPv6; an IPv6 socket also takes IPv4 senders); the
// destination of what is sent may move under --reply-to-sender (peer.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "peer.h"

extern int osc_server_socket;
// AF_INET or AF_INET6: the socket's family.
extern int osc_socket_family;
// The remote host and port of the command line: the sender check compares with it.
extern socket_address_t remote_address_info;

// The remote host of the command line, and the first destination. Before any thread starts.
void set_peer(const socket_address_t& peer);

// Under --reply-to-sender, a datagram `from` has been accepted: the destination becomes its
// address and port (--reply-port's port instead, where given). True when that is a change, with
// *now the new destination; the main thread's alone.
bool learn_sender(const socket_address_t& from, socket_address_t* now);

// Where the MIDI input's datagrams go now: the remote host, or the learned sender.
socket_address_t peer_destination();

// One datagram to the destination (an IPv4 one as its IPv4-mapped form on an IPv6 socket);
// sendto's result.
ssize_t send_to_peer(const uint8_t* data, uint32_t length);
