// The proxy under test of the end-to-end driver, on its stand-in devices: the memory it shares
// with them (e2e_shared.h), the socket that sends it datagrams, the peer it sends bundles to and
// the eventfd that wakes its input.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "e2e_options.h"
#include "e2e_shared.h"
#include "procfs.h"
#include "proxy_process.h"

namespace e2e {

// A /midi ,m datagram carrying the sequence number: 16 bytes.
struct datagram_t {
    uint8_t bytes[16];
    explicit datagram_t(uint32_t seq);
};

class proxy_t {
public:
    proxy_t(const options_t& o, bool quiet);
    ~proxy_t();
    proxy_t(const proxy_t&) = delete;
    proxy_t& operator=(const proxy_t&) = delete;

    // SIGTERM, then the exit status; true when the proxy ended cleanly.
    bool stop();
    bench::cpu_t cpu() const { return bench::process_cpu(pid_); }
    // The main thread: the receive loop.
    bench::task_t main_thread() const { return bench::thread_stats(pid_, pid_); }
    long status_kib(const char* field) const { return bench::status_kib(pid_, field); }

    void send(uint32_t seq);
    // Waits until no MIDI has been written for 30 ms (at most `max_ms`); fails if the proxy ended.
    void settle(double max_ms = 2000);
    // Tells the proxy's sequencer stand-in that input was queued.
    void wake() const;

    int peer() const { return peer_; }
    uint16_t local_port() const { return local_port_; }
    uint64_t trace_bytes() const { return process_->output_bytes(); }

    shared_t* s = nullptr;
    uint64_t send_errors = 0;
    uint32_t next_seq = 0;

private:
    std::string shm_path_;
    int peer_ = -1, sender_ = -1, wake_fd_ = -1;
    uint16_t local_port_ = 0;
    sockaddr_in proxy_addr_{};
    pid_t pid_ = -1;
    std::optional<bench::proxy_process_t> process_;
};

}  // namespace e2e
