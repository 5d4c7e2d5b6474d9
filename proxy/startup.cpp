/*
 * Turns what the user supplies at start-up, as arguments or typed at a prompt, into checked
 * values. Failures return -1; the readers print the reason first, while resolve_peer leaves that
 * to its caller. Only resolve_peer writes shared state, and a failed lookup leaves
 * remote_address_info as it was.
 */
#include "startup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "proxy_state.h"

namespace {

// The rest of a line is read through a buffer of this size.
constexpr int kLineChunk = 80;

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

void discard_rest_of_line() {
    char chunk[kLineChunk];
    // fgets takes at most 79 characters here, so a 100-character remainder needs two reads; the
    // chunk holding the line break, or end of input, stops the loop.
    while (std::fgets(chunk, sizeof chunk, stdin) != nullptr && std::strchr(chunk, '\n') == nullptr) {
    }
}

}  // namespace

int usage(const char* program_name) {
    std::printf("SYNTAX: %s <remote-host> <remote-port> [<local-port>] [--in <in-port-number>] "
                "[--out <out-port-number>]\n",
                program_name);
    return 1;
}

int32_t get_number(const char* prompt, int32_t* number) {
    std::printf("%s", prompt);
    std::fflush(stdout);
    for (;;) {
        int value = 0;
        const int converted = std::scanf("%d", &value);
        if (converted == EOF) {
            std::printf("\nERROR: end of input while waiting for a number\n");
            return -1;
        }
        // scanf leaves text it can't convert unread: without this, "abc" would fail again on every
        // pass. After "12abc" it drops "abc" and 12 is kept.
        discard_rest_of_line();
        if (converted == 1) {
            *number = value;
            return 0;
        }
    }
}

int32_t resolve_peer(const char* host, int32_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    sockaddr_in peer{};
    // Copied out before freeaddrinfo, which releases the memory ai_addr points to.
    std::memcpy(&peer, found->ai_addr, sizeof peer);
    freeaddrinfo(found);
    remote_address_info = sockaddr_in{};
    remote_address_info.sin_family = AF_INET;
    remote_address_info.sin_addr = peer.sin_addr;
    remote_address_info.sin_port = htons(static_cast<uint16_t>(port));
    return 0;
}

int32_t read_port_number(const char* what, const char* text, int32_t* port) {
    const std::string_view digits(text);
    int32_t value = 0;
    // Five digits reach 99999 at most, so value cannot overflow before the range check. "00080"
    // passes as 80; "000080" is refused.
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

int32_t read_bind_address(const char* text, in_addr* address) {
    if (inet_pton(AF_INET, text, address) == 1) return 0;
    std::printf("ERROR: --bind '%s' is not an IPv4 address (such as 127.0.0.1)\n", text);
    return -1;
}
