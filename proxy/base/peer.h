// The OSC peer's addresses, IPv4 or IPv6. The remote host of the command line (fixed, set before
// any thread starts) is what the sender check compares with; the destination is where the MIDI
// input's bundles go: the remote host, or under --reply-to-sender the last accepted sender
// (learned by the receive loop on the main thread, read by whichever thread sends).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// One socket address of either family. Built from a sockaddr_in too, so that an IPv4 address
// stays as easy to hand over as before.
union socket_address_t {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;

    constexpr socket_address_t() : v6{} {}
    constexpr socket_address_t(const sockaddr_in& address) : v4(address) {}  // NOLINT: implicit on purpose
    constexpr socket_address_t(const sockaddr_in6& address) : v6(address) {}  // NOLINT
};

inline bool is_ipv6(const socket_address_t& address) { return address.any.sa_family == AF_INET6; }

socklen_t address_length(const socket_address_t& address);

uint16_t address_port(const socket_address_t& address);

void set_address_port(socket_address_t* address, uint16_t port);

// A sender as recvfrom gave it: an IPv4-mapped IPv6 address (::ffff:a.b.c.d, which a dual-stack
// socket reports for an IPv4 sender) becomes that IPv4 address, so that it compares, prints and is
// replied to as one.
socket_address_t received_address(const sockaddr_storage& from);

// The same host: the same family and address (an IPv6 address with a scope, fe80::1%eth0, also
// the same scope). Ports are not compared.
bool same_host(const socket_address_t& a, const socket_address_t& b);

bool same_address(const socket_address_t& a, const socket_address_t& b);

// "127.0.0.1:9000", "[::1]:9000", "[fe80::1%2]:9000" (the scope as the interface's number).
inline constexpr int kAddressTextSize = 72;
void format_socket_address(const socket_address_t& address, char (&text)[kAddressTextSize]);

// The destination, handed from the main thread to the threads that send without a lock: a
// sequence lock over the address's words. The main thread is its only writer; a reader copies the
// words and tries again in the rare case that a change came in between.
void publish_destination(const socket_address_t& address);
socket_address_t current_destination();
