// The floors the proxy's figures are set against, measured by the driver itself in the same run:
// what loopback UDP and a bare 1 ms timer thread cost on this machine without the proxy.
#pragma once

#include <cstdint>

#include "bench_support.h"

namespace bench {

struct ping_pong_t {
    uint32_t samples = 0;
    uint64_t interval_ns = 1000000;  // one ping per interval
    uint32_t warm_up = 100;          // pings sent first and not counted
    bool echo_polls = false;         // the echo waits in poll() and then reads, as the proxy does
    int reply_timeout_ms = 1000;     // how long a lost ping stalls the pinger
};

// Half the round trip of 16-byte pings answered by an echo thread.
stats_t ping_pong(const ping_pong_t& how);

struct blast_t {
    double sent_per_s = 0, received_per_s = 0;
    uint64_t sent = 0, received = 0;
};

// One thread sends /midi ,m-sized datagrams as fast as it can for `seconds`, another receives
// them with recv.
blast_t blast(double seconds);

// The CPU a bare 1 ms timer thread costs over `seconds`: PortTime's Linux loop (select with the
// time left to the next tick) with an empty callback, in percent of one core.
double bare_timer_cpu(double seconds);

}  // namespace bench
