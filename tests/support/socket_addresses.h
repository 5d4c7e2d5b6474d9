// Addresses for the tests of the peers, from their text.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "peer.h"

namespace proxy_test {

inline socket_address_t ipv4(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

inline socket_address_t ipv6(const char* text, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    return a;
}

}  // namespace proxy_test
