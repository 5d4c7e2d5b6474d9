// What every benchmark driver needs: the monotonic clock, sleeping until a moment of it, the
// statistics they report, the loopback address they talk to, and failing with a message.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "monotonic.h"

namespace bench {

// The name failures are printed under; each driver's main file defines it.
extern const char* const program_name;

// What failed and errno's reading of why.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "%s: %.*s: %s\n", program_name, static_cast<int>(what.size()), what.data(),
                 std::strerror(errno));
    std::exit(1);
}

// What failed, when errno has nothing to say.
[[noreturn]] inline void fail_msg(std::string_view what) {
    std::fprintf(stderr, "%s: %.*s\n", program_name, static_cast<int>(what.size()), what.data());
    std::exit(1);
}

inline void sleep_until(uint64_t t) {
    const timespec ts{static_cast<time_t>(t / 1000000000u), static_cast<long>(t % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

inline void sleep_ms(double ms) { sleep_until(now_ns() + static_cast<uint64_t>(ms * 1e6)); }

struct stats_t {
    size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

inline stats_t summarize(std::vector<uint64_t> ns) {
    stats_t s;
    s.n = ns.size();
    if (ns.empty()) return s;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        const size_t i = std::min(ns.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(ns.size())) - 1));
        return static_cast<double>(ns[i]) / 1000.0;
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = static_cast<double>(ns.back()) / 1000.0;
    return s;
}

// The latencies of the samples that arrived (0: never), each from the time it was sent.
inline stats_t latencies(std::span<const uint64_t> sent, std::span<const uint64_t> arrived) {
    std::vector<uint64_t> ns;
    ns.reserve(sent.size());
    for (size_t i = 0; i < sent.size() && i < arrived.size(); ++i) {
        if (arrived[i] != 0 && arrived[i] >= sent[i]) ns.push_back(arrived[i] - sent[i]);
    }
    return summarize(std::move(ns));
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace bench
