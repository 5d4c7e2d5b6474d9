#include "socket_setup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "osc_socket.h"

namespace {

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

int bind_local_port(const listen_address_t& listen) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = listen.address;
    local.sin_port = htons(static_cast<uint16_t>(listen.port));
    return bind(osc_server_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

}  // namespace

int32_t resolve_peer(const char* host, int32_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    sockaddr_in peer{};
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

int32_t read_addresses(const command_line_t& command_line, int32_t* remote_port, listen_address_t* listen) {
    const std::span<char* const> positional = command_line.positional;
    if (read_port_number("<remote-port>", positional[1], remote_port) < 0) return -1;
    listen->port = *remote_port;
    if (positional.size() > 2 && read_port_number("<local-port>", positional[2], &listen->port) < 0) return -1;
    listen->address.s_addr = htonl(INADDR_ANY);
    listen->text = command_line.bind;
    if (listen->text != nullptr && read_bind_address(listen->text, &listen->address) < 0) return -1;
    return 0;
}

int32_t open_socket(const char* host, int32_t remote_port, const listen_address_t& listen) {
    osc_server_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (osc_server_socket < 0) {
        std::printf("ERROR: couldn't make a socket!\n");
        return -1;
    }
    if (resolve_peer(host, remote_port) < 0) {
        std::printf("ERROR: couldn't resolve host '%s'\n", host);
        return -1;
    }
    std::printf("Connecting to %s on port %d\n", host, remote_port);
    if (const int status = bind_local_port(listen); status != 0) {
        const int reason = errno;
        std::printf("ERROR: couldn't connect to host (status %d) - try another port!\n", status);
        std::printf("Reason: %s\n", std::strerror(reason));
        return -1;
    }
    if (listen.text != nullptr) {
        std::printf("Receiving on %s port %d\n", listen.text, listen.port);
    } else {
        std::printf("Receiving on port %d\n", listen.port);
    }
    return 0;
}
