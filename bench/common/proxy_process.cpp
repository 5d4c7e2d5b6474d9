/*
 * Spawns the proxy with its standard output on a pipe and follows it until it ends. The
 * constructor starts the drain thread and then waits until that thread has seen the start line,
 * the pipe has closed or the deadline has passed. The thread publishes its progress through
 * running_, eof_ and output_bytes_. pid_ is positive only while the child is still to be reaped;
 * stop() and ended() both set it to -1.
 */
#include "proxy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

constexpr std::string_view kRunning = "Proxy is running!";

// The result borrows the strings' storage, so they must outlive its use. The closing null pointer
// is what posix_spawn takes as the end of the list.
std::vector<char*> pointers(std::span<const std::string> strings) {
    std::vector<char*> p;
    for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

}  // namespace

proxy_process_t::proxy_process_t(std::span<const std::string> args, std::span<const std::string> env,
                                 uint64_t start_timeout_ns) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on standard
    // output stays open there.
    if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    if (const int e = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()); e != 0) {
        // posix_spawn returns its error instead of setting errno, which fail() prints.
        errno = e;
        fail("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the drain would never see end of file.
    close(out[1]);
    output_fd_ = out[0];
    drain_ = std::thread([this] { drain(); });
    const uint64_t deadline = now_ns() + start_timeout_ns;
    while (!running_.load()) {
        if (now_ns() > deadline || eof_.load()) fail_msg("the proxy did not start: " + head_);
        sleep_ms(1);
    }
}

proxy_process_t::~proxy_process_t() {
    if (pid_ > 0) stop();
    // The thread reads output_fd_, so it has to finish before the descriptor is closed.
    if (drain_.joinable()) drain_.join();
    if (output_fd_ >= 0) close(output_fd_);
}

int proxy_process_t::stop() {
    int status = 0;
    // Guards against kill(-1), which would signal every process the user may signal. After ended()
    // has reaped the child, stop() only joins the thread and returns 0.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    return status;
}

std::optional<int> proxy_process_t::ended() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, which gives nullopt here.
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
}

std::string proxy_process_t::start_text() const {
    // head_ may be read once running_ is set, because the drain no longer changes it from then on.
    return running_.load() ? head_.substr(0, head_.find(kRunning)) : "";
}

void proxy_process_t::drain() {
    // Large reads: the traced proxy writes a line or more per datagram.
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(output_fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        if (!running_.load(std::memory_order_relaxed)) {
            // Appended before the search, so a start line split over two reads is still found.
            // Later output is only counted.
            head_.append(buf.data(), static_cast<size_t>(n));
            if (head_.find(kRunning) != std::string::npos) running_.store(true);
        }
    }
    // Lets the constructor give up early when the child exits before its start line.
    eof_.store(true);
}

}  // namespace bench
