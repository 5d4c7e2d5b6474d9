/*
 * Measures loopback UDP and a timer thread with nothing else in the path. ping_pong times round
 * trips between two sockets and an echo thread, blast floods one socket while a thread counts what
 * arrives, and bare_timer_cpu samples the run time of a ticking thread. Each starts its helper
 * thread, signals it through an atomic flag and joins it before using its results or closing its
 * sockets.
 */
#include "floor.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "procfs.h"
#include "udp.h"

namespace bench {
namespace {

// A /midi ,m datagram of the size the proxy is sent (note-on 90 00 00): the floor's packets cost
// what the benchmark's do.
constexpr std::array<uint8_t, 16> kPing = {'/', 'm', 'i', 'd', 'i', 0, 0, 0, ',', 'm', 0, 0, 0x90, 0, 0, 0};

}  // namespace

stats_t ping_pong(const ping_pong_t& how) {
    const int a = udp_socket();
    const int b = udp_socket();
    const sockaddr_in to_b = loopback(port_of(b));
    const sockaddr_in to_a = loopback(port_of(a));
    set_receive_timeout(a, how.reply_timeout_ms);
    // Bounds the echo's blocking recv, so it looks at stop again at least about every 200 ms and
    // the join below can finish.
    set_receive_timeout(b, 200);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[64];
        while (!stop.load()) {
            if (how.echo_polls) {
                pollfd fd{b, POLLIN, 0};
                if (poll(&fd, 1, 200) <= 0) continue;
            }
            // After poll() the read must not block: if nothing is there after all, recv returns at
            // once and the loop goes round.
            const ssize_t n = recv(b, buf, sizeof buf, how.echo_polls ? MSG_DONTWAIT : 0);
            if (n > 0) send_to(b, to_a, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        }
    });
    std::vector<uint64_t> half;
    half.reserve(how.samples);
    uint8_t buf[64];
    // The first ping is due 10 ms from now, which gives the echo thread time to start.
    uint64_t next = now_ns() + 10000000u;
    // Send times are absolute and advance by a fixed interval, even through the continue below.
    // After a stall the overdue pings go out at once, because sleep_until returns immediately for
    // a past time.
    for (uint32_t i = 0; i < how.samples + how.warm_up; ++i, next += how.interval_ns) {
        sleep_until(next);
        const uint64_t t0 = now_ns();
        send_to(a, to_b, kPing);
        // A ping without a reply adds no sample, so the summary may hold fewer than how.samples.
        if (recv(a, buf, sizeof buf, 0) <= 0) continue;
        const uint64_t t1 = now_ns();
        if (i >= how.warm_up) half.push_back((t1 - t0) / 2);
    }
    stop = true;
    echo.join();
    close(a);
    close(b);
    return summarize(std::move(half));
}

blast_t blast(double seconds) {
    const int a = udp_socket();
    const int b = udp_socket();
    const sockaddr_in to_b = loopback(port_of(b));
    set_receive_timeout(b, 100);
    std::atomic<bool> sending{true};
    // Plain variables are enough: only the receiver writes them, and the sender reads them after
    // join().
    uint64_t received = 0, first = 0, last = 0;
    std::thread receiver([&] {
        uint8_t buf[64];
        for (;;) {
            const ssize_t n = recv(b, buf, sizeof buf, 0);
            if (n <= 0) {
                // Leaves only when a receive came back empty and sending is over, so datagrams
                // still queued at the end are counted.
                if (!sending.load()) break;
                continue;
            }
            last = now_ns();
            if (received++ == 0) first = last;
        }
    });
    blast_t r;
    const uint64_t t0 = now_ns();
    const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
    uint64_t t = t0;
    while (t < end) {
        // The clock is read once per 64 datagrams, so reading it costs the sender little.
        for (int i = 0; i < 64; ++i) {
            if (send_to(a, to_b, kPing)) ++r.sent;
        }
        t = now_ns();
    }
    // Divides by the time up to the last clock reading, which may lie past the requested end
    // because a batch of 64 is always finished.
    r.sent_per_s = static_cast<double>(r.sent) / (static_cast<double>(t - t0) / 1e9);
    sending = false;
    receiver.join();
    r.received = received;
    // n arrivals span n - 1 gaps: three datagrams at 0, 1 and 2 ms give 2 / 0.002 s = 1000 per
    // second. With fewer than two distinct times the rate stays 0.
    if (last > first) r.received_per_s = static_cast<double>(received - 1) / (static_cast<double>(last - first) / 1e9);
    close(a);
    close(b);
    return r;
}

double bare_timer_cpu(double seconds) {
    std::atomic<bool> running{true};
    std::atomic<pid_t> tid{0};
    std::thread timer([&] {
        tid = gettid();
        const uint64_t start = now_ns();
        auto now_ms = [&] { return static_cast<long>((now_ns() - start) / 1000000u); };
        long tick = 1;
        while (running.load(std::memory_order_relaxed)) {
            // Ticks are counted from start, so lateness does not add up. At 4 ms, tick 5 waits 1
            // ms; at 7 ms the difference is -2, clamped to 0, and select returns at once until the
            // ticks have caught up.
            long delay = tick++ - now_ms();
            if (delay < 0) delay = 0;
            timeval timeout{0, static_cast<suseconds_t>(delay * 1000)};
            select(0, nullptr, nullptr, nullptr, &timeout);
        }
    });
    while (tid.load() == 0) sleep_ms(1);
    const pid_t self = getpid();
    // Keeps the thread's start-up out of the measured window.
    sleep_ms(200);
    const task_t t0 = thread_stats(self, tid);
    const uint64_t w0 = now_ns();
    sleep_ms(seconds * 1000);
    const task_t t1 = thread_stats(self, tid);
    const double wall = static_cast<double>(now_ns() - w0) / 1e9;
    running = false;
    timer.join();
    // Run time gained over wall time: 0.02 s in 2 s is 1 percent.
    return 100 * (t1.run_s - t0.run_s) / wall;
}

}  // namespace bench
