/*
 * Handles socket addresses of either family, choosing the union's member by sa_family, and hands
 * the current destination from one thread to others without a lock. Received addresses are first
 * brought to their plain form, so that the comparisons can go by family. publish_destination
 * writes the address as words between two steps of a sequence number, and current_destination
 * copies them until it gets a copy that no write has touched.
 */
#include "peer.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kAddressWords = sizeof(socket_address_t) / sizeof(uint32_t);
// The hand-over copies sizeof v6 bytes, so v6 must span the whole union and divide into words
// without a remainder.
static_assert(sizeof(socket_address_t) == sizeof(sockaddr_in6) && sizeof(sockaddr_in6) % sizeof(uint32_t) == 0);

// Odd while the main thread writes the words. The words are atomics themselves (relaxed, the
// order coming from the acquire and release around them), so no reader ever reads a word being
// written: ThreadSanitizer has nothing to see, and no fence is needed.
std::atomic<uint32_t> destination_sequence{0};
// All zero until the first publish_destination, so a reader before that gets an address without a
// family.
std::array<std::atomic<uint32_t>, kAddressWords> destination_words{};

bool is_ipv4_mapped(const sockaddr_in6& address) { return IN6_IS_ADDR_V4MAPPED(&address.sin6_addr) != 0; }

}  // namespace

socklen_t address_length(const socket_address_t& address) {
    // Whatever isn't IPv6 counts as IPv4 here and in the port functions.
    return is_ipv6(address) ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t address_port(const socket_address_t& address) {
    return ntohs(is_ipv6(address) ? address.v6.sin6_port : address.v4.sin_port);
}

void set_address_port(socket_address_t* address, uint16_t port) {
    if (is_ipv6(*address)) {
        address->v6.sin6_port = htons(port);
    } else {
        address->v4.sin_port = htons(port);
    }
}

socket_address_t received_address(const sockaddr_storage& from) {
    socket_address_t address;
    if (from.ss_family == AF_INET6) {
        std::memcpy(&address.v6, &from, sizeof address.v6);
        if (!is_ipv4_mapped(address.v6)) return address;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        // Copied as it is, since both fields are in network order. The last four of the sixteen
        // address bytes are the IPv4 address.
        v4.sin_port = address.v6.sin6_port;
        std::memcpy(&v4.sin_addr, &address.v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
        return v4;
    }
    std::memcpy(&address.v4, &from, sizeof address.v4);
    return address;
}

bool same_host(const socket_address_t& a, const socket_address_t& b) {
    // An IPv4 address and its IPv4-mapped form differ here, so a sender has to go through
    // received_address first.
    if (a.any.sa_family != b.any.sa_family) return false;
    if (a.any.sa_family == AF_INET) return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
    if (a.any.sa_family != AF_INET6) return false;
    // Compared field by field, because the port and the flow label may differ for the same host.
    return std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0 &&
           a.v6.sin6_scope_id == b.v6.sin6_scope_id;
}

bool same_address(const socket_address_t& a, const socket_address_t& b) {
    return same_host(a, b) && address_port(a) == address_port(b);
}

void format_socket_address(const socket_address_t& address, char (&text)[kAddressTextSize]) {
    // Stays "?" if inet_ntop fails.
    char host[INET6_ADDRSTRLEN] = "?";
    if (!is_ipv6(address)) {
        inet_ntop(AF_INET, &address.v4.sin_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%u", host, unsigned{address_port(address)});
        return;
    }
    inet_ntop(AF_INET6, &address.v6.sin6_addr, host, sizeof host);
    // The brackets keep the address's own colons apart from the one before the port.
    if (address.v6.sin6_scope_id != 0) {
        std::snprintf(text, sizeof text, "[%s%%%u]:%u", host, unsigned{address.v6.sin6_scope_id},
                      unsigned{address_port(address)});
    } else {
        std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned{address_port(address)});
    }
}

void publish_destination(const socket_address_t& address) {
    std::array<uint32_t, kAddressWords> words{};
    std::memcpy(words.data(), &address.v6, sizeof address.v6);
    // Reading and then storing the number is sound only with a single writer. From 4 it goes to 5
    // while the words change and to 6 when they are complete.
    const uint32_t sequence = destination_sequence.load(std::memory_order_relaxed);
    destination_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Release: a reader that sees any new word sees the odd sequence before it.
    for (std::size_t i = 0; i < kAddressWords; ++i) destination_words[i].store(words[i], std::memory_order_release);
    // Release: a reader that loads this even number also sees all the words stored before it.
    destination_sequence.store(sequence + 2, std::memory_order_release);
}

socket_address_t current_destination() {
    std::array<uint32_t, kAddressWords> words{};
    for (;;) {
        const uint32_t before = destination_sequence.load(std::memory_order_acquire);
        // Acquire: the sequence read after the words is read after them.
        for (std::size_t i = 0; i < kAddressWords; ++i) words[i] = destination_words[i].load(std::memory_order_acquire);
        // An odd number means a write was under way, and a changed one that a write began in
        // between. A reader that saw 4 before and 5 or 6 after may hold a mix of two addresses, so
        // it copies again.
        if ((before & 1U) == 0 && destination_sequence.load(std::memory_order_relaxed) == before) break;
    }
    socket_address_t address;
    std::memcpy(&address.v6, words.data(), sizeof address.v6);
    return address;
}
