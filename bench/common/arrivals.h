// The peer's side of MIDI->OSC: when each numbered MIDI message arrived in the proxy's bundles.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bench_support.h"

namespace bench {

// Calls f(status, data1, data2) for each element of a #bundle that ends in a MIDI argument (the
// proxy's "/midi<n>" ",m" messages); anything else is skipped, a malformed size ends the walk.
template <class F>
void for_each_midi(std::span<const uint8_t> datagram, F&& f) {
    const size_t n = datagram.size();
    if (n < 16 || std::memcmp(datagram.data(), "#bundle", 8) != 0) return;
    for (size_t off = 16; off + 4 <= n;) {
        const uint8_t* b = datagram.data() + off;
        const uint32_t size = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
        const size_t element = off + 4;
        off = element + size;
        if (size < 12 || off > n) break;
        const uint8_t* m = datagram.data() + element + size - 4;
        f(m[0], m[1], m[2]);
    }
}

struct arrivals_t {
    std::vector<uint64_t> at;  // by index; 0: never arrived
    uint64_t received = 0, out_of_order = 0;
};

// Receives on `fd` (which has a receive timeout) until `done(arrivals)` holds at a timeout.
// `index_of(status, data1, data2)` numbers a message from 0, or gives `samples` or more for one
// that is not counted. Run it on a thread of its own beside whatever makes the input.
template <class Index, class Done>
arrivals_t receive_arrivals(int fd, uint32_t samples, Index index_of, Done done) {
    arrivals_t r;
    r.at.assign(samples, 0);
    uint8_t buf[2048];
    int64_t last = -1;
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        const uint64_t arrived = now_ns();
        if (n <= 0) {
            if (done(r)) break;
            continue;
        }
        for_each_midi(std::span<const uint8_t>(buf, static_cast<size_t>(n)), [&](uint8_t s, uint8_t d1, uint8_t d2) {
            const uint32_t i = index_of(s, d1, d2);
            if (i >= samples) return;
            ++r.received;
            if (static_cast<int64_t>(i) != last + 1) ++r.out_of_order;
            last = i;
            r.at[i] = arrived;
        });
    }
    return r;
}

}  // namespace bench
