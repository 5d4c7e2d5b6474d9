// The clock every benchmark measures with, in the driver and in the stand-ins the proxy under test
// loads alike: CLOCK_MONOTONIC nanoseconds, comparable between processes.
#pragma once

#include <cstdint>
#include <ctime>

namespace bench {

inline uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace bench
