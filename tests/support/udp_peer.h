// A UDP socket on 127.0.0.1 standing in for the OSC peer in unit tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

class udp_peer {
public:
    explicit udp_peer(const char* address = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address_.sin_family = AF_INET;
        inet_pton(AF_INET, address, &address_.sin_addr);
        address_.sin_port = 0;
        bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        socklen_t length = sizeof address_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    }
    ~udp_peer() { close(fd_); }
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    int fd() const { return fd_; }
    const sockaddr_in& address() const { return address_; }

    // The next datagram, waiting at most timeout_ms for it.
    std::optional<std::vector<uint8_t>> receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        std::vector<uint8_t> data(65536);
        const ssize_t n = recv(fd_, data.data(), data.size(), 0);
        if (n < 0) return std::nullopt;
        data.resize(static_cast<size_t>(n));
        return data;
    }

    // Every datagram already queued, without waiting (loopback delivers during sendto).
    std::vector<std::vector<uint8_t>> drain() const {
        std::vector<std::vector<uint8_t>> all;
        while (auto d = receive(0)) all.push_back(std::move(*d));
        return all;
    }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};
