// The UDP side of start-up: the port arguments, --bind, -4/-6, the peer's address, and the socket
// bound.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "command_line.h"
#include "peer.h"

// Fills *peer with the first address the resolver gives for host (of `family`: AF_INET, AF_INET6,
// or AF_UNSPEC for the resolver's order) and the port's low 16 bits. 0, or -1 when the name
// cannot be resolved.
int32_t resolve_peer(const char* host, int32_t port, int family, socket_address_t* peer);

// A port argument: a whole number from 1 to 65535, nothing else (no sign, no blanks). 0 with
// *port set, or -1 after printing an error that names the argument (`what`) and its text.
int32_t read_port_number(const char* what, const char* text, int32_t* port);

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

// 0 once osc_server_socket is bound and the peer known, or -1 after saying why not.
int32_t open_socket(const char* host, int32_t remote_port, const listen_address_t& listen);
