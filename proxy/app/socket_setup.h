// The UDP side of start-up: the port arguments, --bind, -4/-6, the peer's address, and the socket
// bound.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "addresses.h"
#include "command_line.h"
#include "peer.h"
#include "peer_setup.h"

// --bind's text: an IPv4 address in dotted form or an IPv6 address (fe80::1%eth0 with its
// interface). 0 with *address set (port 0), or -1 after printing an error naming the text.
int32_t read_bind_address(const char* text, socket_address_t* address);

// Where the proxy listens: the port, on every local address or on the one --bind gave.
struct listen_address_t {
    int32_t port;
    socket_address_t address;  // family AF_UNSPEC: every address
    const char* text;          // --bind's text, or null for every address
    int peer_family;           // what the remote host is looked up as: from -4/-6 or --bind
};

// The port arguments, --bind, -4/-6 and --reply-port, checked before anything is done: 0 (with
// reply_port set), or -1 after saying which one is wrong.
int32_t read_addresses(const command_line_t& command_line, int32_t* remote_port, listen_address_t* listen);

// 0 once osc_server_socket is bound and the peers known (the further ones of peer_setup.h
// too), or -1 after saying why not.
int32_t open_socket(const char* host, int32_t remote_port, const listen_address_t& listen,
                    const further_peers_t& peers);
