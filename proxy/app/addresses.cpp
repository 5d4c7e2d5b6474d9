/*
 * Turns the host and port texts of the command line into a socket address and a checked number.
 * Both entry points return 0 or -1 and write their output only on success. The host lookup uses
 * the first result alone and puts the port into it afterwards.
 */
#include "addresses.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

// The first address getaddrinfo gives, its port cleared.
int32_t first_address(const char* text, int family, socket_address_t* address) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    const bool usable = (found->ai_family == AF_INET || found->ai_family == AF_INET6) &&
                        found->ai_addrlen <= sizeof address->v6;
    if (usable) {
        *address = socket_address_t{};
        std::memcpy(&address->v6, found->ai_addr, found->ai_addrlen);
    }
    freeaddrinfo(found);
    return usable ? 0 : -1;
}

}  // namespace

int32_t resolve_peer(const char* host, int32_t port, int family, socket_address_t* peer) {
    if (first_address(host, family, peer) < 0) return -1;
    set_address_port(peer, static_cast<uint16_t>(port));
    return 0;
}

int32_t read_port_number(const char* what, const char* text, int32_t* port) {
    const std::string_view digits(text);
    int32_t value = 0;
    // At most five digits keep value within 99999, so the sum below can't overflow. "70000" and
    // "0" are read in full and fail the range check, while "00080" is taken as 80.
    bool valid = !digits.empty() && digits.size() <= 5;
    for (const char c : digits) {
        if (c < '0' || c > '9') valid = false;
        if (valid) value = value * 10 + (c - '0');
    }
    if (!valid || value < kLowestPort || value > kHighestPort) {
        std::printf("ERROR: %s '%s' is not a port number - give a whole number from %d to %d\n", what, text,
                    kLowestPort, kHighestPort);
        return -1;
    }
    *port = value;
    return 0;
}
