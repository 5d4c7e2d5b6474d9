// The proxy under test as a child process: its standard output goes into a pipe that a thread
// drains all the time (so the trace never blocks it), and it counts as started once it printed
// "Proxy is running!".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace bench {

class proxy_process_t {
public:
    // Starts args[0] with `args` and the environment `env` ("NAME=value"), standard input
    // /dev/null; fails unless it starts within `start_timeout_ns`.
    proxy_process_t(std::span<const std::string> args, std::span<const std::string> env, uint64_t start_timeout_ns);
    ~proxy_process_t();
    proxy_process_t(const proxy_process_t&) = delete;
    proxy_process_t& operator=(const proxy_process_t&) = delete;

    // SIGTERM, then its wait status; once only.
    int stop();
    // Its wait status if it ended by itself (it is then reaped), else nothing.
    std::optional<int> ended();

    pid_t pid() const { return pid_; }
    // Everything it printed so far.
    uint64_t output_bytes() const { return output_bytes_.load(); }
    // What it printed before "Proxy is running!".
    std::string start_text() const;

private:
    void drain();

    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::thread drain_;
    std::atomic<bool> running_{false}, eof_{false};
    std::atomic<uint64_t> output_bytes_{0};
    std::string head_;  // written by the drain until running_
};

}  // namespace bench
