// What the benchmark drivers share: the monotonic clock, sleeping until a moment of it, the
// statistics they report, the loopback address they talk to and the CPU time of the proxy they run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_shared.h"

namespace bench {

using e2e::now_ns;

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

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// User plus system CPU seconds of a process, all its threads, from /proc/<pid>/stat.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream f(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (f >> field); ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
