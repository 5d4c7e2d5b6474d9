// End-to-end benchmark of the proxy's executable on loopback UDP against the floor measured in
// the same run. The executable is the production one with a stand-in for its MIDI devices
// preloaded (--preload: libmidi-osc-proxy-bench-devices.so, see e2e_double.cpp and
// e2e_sequencer.cpp; PortTime stays the real one), or the proxy's main on the bench double of
// PortMidi and PortTime (midi-osc-proxy-bench).
//
//   e2e_driver --proxy PATH [--preload SO] [--poll] [--smoke] [--trial-seconds S] [--idle-seconds S]
//              [--latency-only] [--latency-samples N]
//
// Floor: a UDP ping-pong between two loopback sockets, one ping per millisecond (half the round
// trip), and a plain sendto/recv blast between two loopback sockets (datagrams received per
// second). Then the proxy runs twice, with its trace going into a pipe this program drains, and
// with --quiet:
//   idle         CPU time over the idle period (utime + stime from /proc/<pid>/stat, and the
//                threads' schedstat run time), polls per second, wake-ups per second
//   osc->midi    1000 and 2000 /midi ,m datagrams per second, from the time before sendto to the
//                time the stand-in sees Pm_Write (p50, p99, max), and the p99 of the writes that
//                came within 100 us after a Pm_Read of the input's thread against the others
//   midi->osc    500 input events per second, each queued at a random time T and the proxy's
//                wake-up told (which the 1 ms poll ignores), to the time the bundle carrying it is
//                received here (p50, p99, max)
//   sustained    the highest send rate (paced, one trial per rate) at which every datagram is
//                written as MIDI, in order, with the right bytes
//   memory       VmHWM of the proxy at the end of the run
// --smoke runs everything once, very briefly, and checks only that the phases complete.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using namespace bench;

// The sample counts also set how long a phase takes: 3000 samples at 1000 per second last about 3
// s, and the same count at 2000 per second half of that. The latency sample count is used for the
// ping-pong floor as well.
struct options_t {
    std::string proxy;
    std::string preload;  // the device stand-in preloaded into a production executable
    bool smoke = false;
    double trial_seconds = 1.0;
    double idle_seconds = 10.0;
    uint32_t latency_samples = 3000;  // at 1000 per second
    uint32_t input_samples = 2000;    // at 500 per second
    bool latency_only = false;        // the floor and the OSC->MIDI latency phases only
    bool poll = false;                // the proxy runs with --poll
};

// Call it directly after the failing call, because errno is read here and another library call in
// between could change it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "e2e_driver: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// For failures that errno does not describe, such as a full input ring or a child that ended
// early.
[[noreturn]] void fail_msg(const std::string& what) {
    std::fprintf(stderr, "e2e_driver: %s\n", what.c_str());
    std::exit(1);
}


// ---------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------


// ---------------------------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------------------------


int udp_socket(uint16_t port = 0) {
    // With port 0 the kernel picks a free port at bind, and port_of tells which. Binding at once
    // means the address is known before the first datagram is sent.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
    return ntohs(a.sin_port);
}

// Without a timeout a receiving thread would stay blocked in recv and never look at its stop flag.
void set_receive_timeout(int fd, int ms) {
    // The microseconds must stay below one million, hence the split: 200 ms becomes {0, 200000}
    // and 1000 ms becomes {1, 0}.
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A /midi ,m datagram carrying the sequence number: 16 bytes.
struct datagram_t {
    uint8_t bytes[16];
    explicit datagram_t(uint32_t seq) {
        // OSC strings end in a zero and are padded to a multiple of four: "/midi" takes 8 bytes
        // and ",m" takes 4, which leaves the last 4 of the 16 for the argument.
        static constexpr uint8_t head[12] = {'/', 'm', 'i', 'd', 'i', 0, 0, 0, ',', 'm', 0, 0};
        std::memcpy(bytes, head, sizeof head);
        // The status sits in the lowest byte of the word, so it goes out first. Sequence number
        // 300 is 2 * 128 + 44 and becomes 90 2C 02 00.
        const uint32_t m = e2e::message_of(seq);
        bytes[12] = static_cast<uint8_t>(m);
        bytes[13] = static_cast<uint8_t>(m >> 8);
        bytes[14] = static_cast<uint8_t>(m >> 16);
        bytes[15] = 0;
    }
};

// Drops counted by the kernel for the UDP socket bound to `port` (/proc/net/udp), or -1.
long socket_drops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[8];
    // The kernel prints the local address as hexadecimal address:port, so port 8000 is looked for
    // as ":1F40". The colon keeps a match from starting inside the address part.
    std::snprintf(want, sizeof want, ":%04X", port);
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
        // The drop count is the last column, so the loop keeps overwriting until the line is used
        // up, whatever stands in between.
        std::string last, word;
        while (f >> word) last = word;
        return std::atol(last.c_str());
    }
    // trial subtracts two of these results, so a socket missing both times gives a difference of
    // 0.
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Floor
// ---------------------------------------------------------------------------------------------

// Half the round trip of a ping answered by an echo thread, one ping per millisecond. With
// `echo_polls`, the echo waits in poll() and then reads with recvfrom, as the proxy's loop does.
stats_t ping_pong(uint32_t samples, bool echo_polls = false) {
    const int a = udp_socket();
    const int b = udp_socket();
    const sockaddr_in to_b = loopback(port_of(b));
    const sockaddr_in to_a = loopback(port_of(a));
    // A ping whose answer is lost costs at most this second and is then left out of the samples.
    set_receive_timeout(a, 1000);
    // Bounds how long the echo thread can sit in recvfrom after stop is set, since no more pings
    // arrive to wake it.
    set_receive_timeout(b, 200);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[64];
        while (!stop.load()) {
            if (echo_polls) {
                pollfd fd{b, POLLIN, 0};
                if (poll(&fd, 1, 200) <= 0) continue;
            }
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            // After poll() has reported data, the read must not block again, so the polling
            // variant passes MSG_DONTWAIT; the other variant does its waiting right here.
            const ssize_t n = recvfrom(b, buf, sizeof buf, echo_polls ? MSG_DONTWAIT : 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n > 0) sendto(b, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to_a), sizeof to_a);
        }
    });
    std::vector<uint64_t> half;
    half.reserve(samples);
    const datagram_t d(0);
    uint8_t buf[64];
    // Ten milliseconds of lead give the echo thread time to reach its first wait.
    uint64_t next = now_ns() + 10000000u;
    // The schedule advances by a fixed millisecond from the start rather than from the last
    // answer, so a slow round trip does not shift the later pings.
    for (uint32_t i = 0; i < samples + 100; ++i, next += 1000000u) {
        sleep_until(next);
        const uint64_t t0 = now_ns();
        sendto(a, d.bytes, sizeof d.bytes, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b);
        if (recv(a, buf, sizeof buf, 0) <= 0) continue;
        const uint64_t t1 = now_ns();
        // Both stamps come from this thread's clock; a round trip of 40000 ns counts as 20000 ns
        // one way.
        if (i >= 100) half.push_back((t1 - t0) / 2);  // the first 100 warm up
    }
    stop = true;
    echo.join();
    close(a);
    close(b);
    return summarize(std::move(half));
}

// The two rates cover different spans: the sending rate runs over the whole send loop, the
// receiving one from the first arrival to the last.
struct blast_t {
    double sent_per_s = 0, received_per_s = 0;
    uint64_t sent = 0, received = 0;
};

// One thread sends /midi ,m-sized datagrams as fast as it can for `seconds`, another receives
// them with recv.
blast_t blast(double seconds) {
    const int a = udp_socket();
    const int b = udp_socket();
    const sockaddr_in to_b = loopback(port_of(b));
    // The timeout doubles as the end signal: once sending has stopped, 100 ms without a datagram
    // means the socket's queue is empty.
    set_receive_timeout(b, 100);
    std::atomic<bool> sending{true};
    uint64_t received = 0, first = 0, last = 0;
    std::thread receiver([&] {
        uint8_t buf[64];
        for (;;) {
            const ssize_t n = recv(b, buf, sizeof buf, 0);
            if (n <= 0) {
                // The flag is looked at only after a timeout, so datagrams still queued when the
                // sender stops are counted before the thread ends.
                if (!sending.load()) break;
                continue;
            }
            last = now_ns();
            // The first arrival opens the measured span, which keeps the thread's start-up wait
            // out of the rate.
            if (received++ == 0) first = last;
        }
    });
    const datagram_t d(0);
    blast_t r;
    const uint64_t t0 = now_ns();
    const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
    uint64_t t = t0;
    while (t < end) {
        // Sending in batches of 64 keeps the cost of reading the clock small next to the sends.
        // The loop can therefore run past the end by part of a batch, and the rate below uses the
        // time really taken.
        for (int i = 0; i < 64; ++i) {
            if (sendto(a, d.bytes, sizeof d.bytes, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b) ==
                static_cast<ssize_t>(sizeof d.bytes)) {
                ++r.sent;
            }
        }
        t = now_ns();
    }
    r.sent_per_s = static_cast<double>(r.sent) / (static_cast<double>(t - t0) / 1e9);
    sending = false;
    receiver.join();
    r.received = received;
    // N arrivals span N - 1 intervals: 1001 datagrams with 0.5 s between first and last give 2000
    // per second. With none or one received, last equals first and the rate stays 0 instead of
    // dividing by zero.
    if (last > first) r.received_per_s = static_cast<double>(received - 1) / (static_cast<double>(last - first) / 1e9);
    close(a);
    close(b);
    return r;
}

// ---------------------------------------------------------------------------------------------
// The proxy under test
// ---------------------------------------------------------------------------------------------

struct task_t {
    // Both are running totals since the thread began, so a figure for a period is the difference
    // of two readings.
    double run_s = 0;
    uint64_t switches = 0;
};

// schedstat run time and context switches of one thread.
task_t task_stats(const std::string& task_dir) {
    task_t t;
    std::ifstream in(task_dir + "/schedstat");
    // The first number in schedstat is the time spent on a CPU in nanoseconds. A thread that has
    // ended has no such file any more, and its figures then stay 0.
    unsigned long long run = 0;
    in >> run;
    t.run_s = static_cast<double>(run) / 1e9;
    std::ifstream st(task_dir + "/status");
    std::string line;
    while (std::getline(st, line)) {
        // rfind with position 0 tests for a prefix. The voluntary and involuntary counts stand on
        // two lines and are added up.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            t.switches += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return t;
}

// The CPU a bare 1 ms timer thread costs: the bench double's PortTime loop (PortMidi's Linux one)
// with an empty callback, in percent of one core.
double bare_timer_cpu(double seconds) {
    std::atomic<bool> running{true};
    std::atomic<pid_t> tid{0};
    std::thread timer([&] {
        // /proc names a thread by its kernel id, which only the thread itself can ask for with
        // gettid; the main thread waits until it is nonzero.
        tid = gettid();
        const uint64_t start = now_ns();
        auto now_ms = [&] { return static_cast<long>((now_ns() - start) / 1000000u); };
        long tick = 1;
        while (running.load(std::memory_order_relaxed)) {
            // The delay aims at a whole millisecond since the start, so errors do not add up. With
            // tick 5 at 4 ms it is 1; with tick 5 at 7 ms it would be -2 and is raised to 0, and
            // the loop catches up without sleeping.
            long delay = tick++ - now_ms();
            if (delay < 0) delay = 0;
            timeval timeout{0, static_cast<suseconds_t>(delay * 1000)};
            select(0, nullptr, nullptr, nullptr, &timeout);
        }
    });
    while (tid.load() == 0) sleep_ms(1);
    const std::string dir = "/proc/self/task/" + std::to_string(tid.load());
    // Leaves the cost of starting the thread outside the measured window.
    sleep_ms(200);
    const task_t t0 = task_stats(dir);
    const uint64_t w0 = now_ns();
    sleep_ms(seconds * 1000);
    const task_t t1 = task_stats(dir);
    // The wall time is measured because the sleep and the reading of /proc can take longer than
    // asked; the percentage is taken of this real span.
    const double wall = static_cast<double>(now_ns() - w0) / 1e9;
    running = false;
    timer.join();
    return 100 * (t1.run_s - t0.run_s) / wall;
}

// stat_s moves in clock ticks, schedstat_s in nanoseconds. At the usual 100 ticks a second one
// tick is 10 ms, which over 10 idle seconds is already 0.1 % of a core, so the finer figure is
// kept beside it.
struct cpu_t {
    double stat_s = 0;       // utime + stime
    double schedstat_s = 0;  // sum over the threads
    uint64_t switches = 0;   // voluntary + involuntary, all threads
};

// Owns the child process, its shared memory file, the sockets, the eventfd and the thread that
// reads its output. Construction returns only once the child has printed that it is running, so
// the phases can send at once. The phases read the shared memory directly through s.
class proxy_t {
public:
    proxy_t(const options_t& o, bool quiet) : quiet_(quiet) {
        // mkstemp writes the chosen name into this array, so it must be a writable copy. The
        // /dev/shm name is the longer of the two, which is why the /tmp one fits in its place.
        char path[] = "/dev/shm/midi-osc-proxy-bench.XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) {
            std::strcpy(path, "/tmp/midi-osc-proxy-bench.XXXXXX");
            fd = mkstemp(path);
        }
        if (fd < 0) fail("mkstemp");
        shm_path_ = path;
        // Growing an empty file fills it with zeros, so the counters, the ring positions and the
        // record limit start at 0.
        if (ftruncate(fd, sizeof(e2e::shared_t)) != 0) fail("ftruncate");
        void* p = mmap(nullptr, sizeof(e2e::shared_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) fail("mmap");
        // The mapping outlives the descriptor, and the child opens the file by name.
        close(fd);
        s = static_cast<e2e::shared_t*>(p);
        // Must be set before the child starts: the double checks it when mapping the file and
        // otherwise measures into memory of its own, where nothing could be read from here.
        s->magic = e2e::kMagic;

        // Two sockets keep the directions apart: the proxy's bundles arrive at peer_, while the
        // test datagrams leave from sender_.
        peer_ = udp_socket();
        sender_ = udp_socket();
        // The kernel chooses the port; the probe must be closed before the proxy starts, or the
        // proxy could not bind it.
        const int probe = udp_socket();  // a free port for the proxy
        local_port_ = port_of(probe);
        close(probe);
        proxy_addr_ = loopback(local_port_);

        // Inherited: the stand-in's sequencer offers it to the proxy to wait on.
        wake_fd_ = eventfd(0, EFD_NONBLOCK);
        if (wake_fd_ < 0) fail("eventfd");
        int out[2];
        // Close-on-exec keeps both pipe ends themselves out of the child. It gets just the copy
        // that dup2 makes on standard output, so end of file arrives here once that copy is
        // closed.
        if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string peer_port = std::to_string(port_of(peer_));
        const std::string local_port = std::to_string(local_port_);
        // Device 0 is the double's input and device 1 its output.
        std::vector<std::string> args = {o.proxy, "127.0.0.1", peer_port, local_port, "--in", "0", "--out", "1"};
        if (quiet) args.push_back("--quiet");
        if (o.poll) args.push_back("--poll");
        std::vector<char*> argv;
        // These pointers refer into the strings of args, so args must not grow or change between
        // here and the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store = {"MIDI_OSC_PROXY_BENCH=" + shm_path_};
        env_store.push_back(std::string(e2e::kWakeFdVariable) + "=" + std::to_string(wake_fd_));
        if (!o.preload.empty()) env_store.push_back("LD_PRELOAD=" + o.preload);
        for (char** e = environ; *e != nullptr; ++e) {
            // Inherited settings are dropped so that those added above are the only ones. The
            // 20-character prefix also covers the variable for the wake descriptor, and an outer
            // LD_PRELOAD is removed even when no preload was asked for.
            if (std::strncmp(*e, "MIDI_OSC_PROXY_BENCH", 20) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
                env_store.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, o.proxy.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            fail("posix_spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        // As long as this process held the write end, the drain thread would never see end of file
        // and stop() would hang in its join.
        close(out[1]);
        trace_fd_ = out[0];
        // Reading has to begin before the wait below, because this thread is what recognises the
        // line that ends the wait.
        drain_ = std::thread([this] { drain(); });
        const uint64_t deadline = now_ns() + 5000000000u;
        while (!running_.load()) {
            // End of file means the child closed its output, most likely by exiting, so waiting
            // out the five seconds would be pointless.
            if (now_ns() > deadline || eof_.load()) fail_msg("the proxy did not start: " + head_);
            sleep_ms(1);
        }
    }

    ~proxy_t() {
        // stop() sets pid_ to -1, so a proxy already stopped by its phase is not stopped again. It
        // has to run before the munmap because it still reads the shared memory.
        if (pid_ > 0) stop();
        munmap(s, sizeof(e2e::shared_t));
        unlink(shm_path_.c_str());
        close(peer_);
        close(sender_);
        close(wake_fd_);
    }

    // SIGTERM, then the exit status; true when the proxy ended cleanly.
    bool stop() {
        // Requires a running child: with pid_ at -1, kill would signal every process this user may
        // signal. The destructor checks for that.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // The drain thread ends at end of file, which the child's exit brings about, so the join
        // comes after waitpid.
        drain_.join();
        close(trace_fd_);
        // A zero exit status alone is not enough: the value 2 shows that the proxy also reached
        // Pm_Terminate on its way out.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && s->initialized.load() == 2;
    }

    cpu_t cpu() const {
        cpu_t c;
        c.stat_s = process_cpu_seconds(pid_);
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR* dir = opendir(tasks.c_str()); dir != nullptr) {
            while (const dirent* e = readdir(dir)) {
                // Skips the entries "." and "..", since thread directories have numeric names.
                if (e->d_name[0] == '.') continue;
                const task_t t = task_stats(tasks + "/" + e->d_name);
                c.schedstat_s += t.run_s;
                c.switches += t.switches;
            }
            closedir(dir);
        }
        return c;
    }

    // The main thread: the receive loop.
    task_t main_thread() const {
        // On Linux the main thread's id equals the process id.
        return task_stats("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_));
    }

    // A field of /proc/<pid>/status in KiB.
    long status_kib(const char* field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            // The field is passed with its colon, as in "VmHWM:"; the one character skipped after
            // it is the tab, and atol passes over further blanks and stops before the unit.
            if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
        }
        return -1;
    }

    void send(uint32_t seq) {
        const datagram_t d(seq);
        // A failed send does not end the run. It is counted, and trial then marks its result as
        // limited by the sender.
        if (sendto(sender_, d.bytes, sizeof d.bytes, 0, reinterpret_cast<const sockaddr*>(&proxy_addr_),
                   sizeof proxy_addr_) != static_cast<ssize_t>(sizeof d.bytes)) {
            ++send_errors;
        }
    }

    // Waits until no MIDI has been written for 30 ms (at most `max_ms`).
    void settle(double max_ms = 2000) {
        int status = 0;
        // Checks without blocking whether the child has died, so that a crash is reported as such
        // instead of as lost messages. The check also reaps the child, hence the reset of pid_.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            fail_msg("the proxy ended during the benchmark (status " + std::to_string(status) + ")");
        }
        const uint64_t deadline = now_ns() + static_cast<uint64_t>(max_ms * 1e6);
        // The quiet period starts now, so a call with nothing under way returns after about 30 ms.
        uint64_t seen = s->writes.load(), quiet_since = now_ns();
        while (now_ns() < deadline) {
            sleep_ms(1);
            const uint64_t w = s->writes.load();
            if (w != seen) {
                // Each new write restarts the 30 ms, so a backlog is waited out however long it
                // takes, up to the deadline.
                seen = w;
                quiet_since = now_ns();
            } else if (now_ns() - quiet_since > 30000000u) {
                break;
            }
        }
    }

    int peer() const { return peer_; }
    // Tells the proxy's sequencer stand-in that input was queued.
    void wake() const {
        // An eventfd adds the written values up until it is read, so several wakes before the
        // proxy gets to it merge into one, and a single read clears them all.
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) fail("eventfd write");
    }
    uint16_t local_port() const { return local_port_; }
    uint64_t trace_bytes() const { return trace_bytes_.load(); }

    e2e::shared_t* s = nullptr;
    uint64_t send_errors = 0;
    // Runs on through the phases and is never reset. message_of reduces it to 18 bits, and since
    // 2^32 is a multiple of 2^18 the sequence stays unbroken even where this counter wraps.
    uint32_t next_seq = 0;

private:
    void drain() {
        // The large buffer lets one read take much of the trace at once. If nobody emptied the
        // pipe it would fill, and the proxy would block while writing its trace.
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = read(trace_fd_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            trace_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            // Text is collected only until the start line has been seen; after that the bytes are
            // just counted, so a long trace does not pile up in memory.
            if (!running_.load(std::memory_order_relaxed)) {
                head_.append(buf.data(), static_cast<size_t>(n));
                // The search covers all text so far, because the line may be split over two reads.
                if (head_.find("Proxy is running!") != std::string::npos) running_.store(true);
            }
        }
        eof_.store(true);
    }

    bool quiet_;
    std::string shm_path_;
    int peer_ = -1, sender_ = -1, trace_fd_ = -1, wake_fd_ = -1;
    uint16_t local_port_ = 0;
    sockaddr_in proxy_addr_{};
    pid_t pid_ = -1;
    std::thread drain_;
    // Set by the drain thread and polled by the constructor.
    std::atomic<bool> running_{false}, eof_{false};
    std::atomic<uint64_t> trace_bytes_{0};
    std::string head_;
};

struct idle_t {
    double seconds = 0, cpu_stat_pct = 0, cpu_sched_pct = 0, polls_per_s = 0, switches_per_s = 0;
};

idle_t measure_idle(proxy_t& p, double seconds) {
    // Lets the proxy finish its start-up work, which would otherwise count as idle CPU.
    sleep_ms(500);
    const cpu_t c0 = p.cpu();
    const uint64_t polls0 = p.s->polls.load();
    const uint64_t t0 = now_ns();
    sleep_ms(seconds * 1000);
    const cpu_t c1 = p.cpu();
    const uint64_t polls1 = p.s->polls.load();
    idle_t r;
    // The real span is the divisor for all figures below: 0.01 s of CPU over 10 s gives 0.1 %.
    r.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    r.cpu_stat_pct = 100 * (c1.stat_s - c0.stat_s) / r.seconds;
    r.cpu_sched_pct = 100 * (c1.schedstat_s - c0.schedstat_s) / r.seconds;
    r.polls_per_s = static_cast<double>(polls1 - polls0) / r.seconds;
    r.switches_per_s = static_cast<double>(c1.switches - c0.switches) / r.seconds;
    return r;
}

// Quiet proxy only: sets up the counters for a phase starting at p.next_seq.
void begin_phase(proxy_t& p, uint32_t record) {
    p.s->expected.store(p.next_seq % e2e::kSeqModulus);
    p.s->record_next.store(0);
    // The arrays hold 8192 entries, so the limit never goes beyond that. A limit of 0 turns
    // recording off.
    p.s->record_limit.store(std::min(record, e2e::kRecordCapacity));
}

// A write this soon after the input's thread last read counts as meeting a poll.
constexpr uint64_t kNearPollNs = 100000;

struct osc_midi_t {
    stats_t latency;
    stats_t near_poll;  // of them, written within kNearPollNs after a Pm_Read
    stats_t away;       // the others
    uint64_t lost = 0, wrong = 0;
};

// One datagram every `interval_ns`, from just before sendto to the stand-in's Pm_Write.
osc_midi_t osc_to_midi_latency(proxy_t& p, uint32_t samples, uint64_t interval_ns) {
    // Only the first 8192 writes can be recorded, so sending more would add datagrams without a
    // latency.
    samples = std::min(samples, e2e::kRecordCapacity);
    p.settle();
    begin_phase(p, samples);
    const uint64_t writes0 = p.s->writes.load(), wrong0 = p.s->wrong.load();
    const uint32_t base = p.next_seq;
    std::vector<uint64_t> sent(samples);
    uint64_t next = now_ns() + 1000000u;
    for (uint32_t i = 0; i < samples; ++i, next += interval_ns) {
        sleep_until(next);
        // The real time of sending is kept, not the planned one, so waking up late does not count
        // as latency of the proxy.
        sent[i] = now_ns();
        p.send(base + i);
    }
    p.next_seq += samples;
    // Datagrams still under way must be written before the records and counters are read.
    p.settle();
    osc_midi_t r;
    // Pairs with the release store in Pm_Write: the times and sequence numbers in all slots below
    // this index are visible here.
    const uint32_t recorded = p.s->record_next.load(std::memory_order_acquire);
    std::vector<uint64_t> lat, near_poll, away;
    for (uint32_t k = 0; k < recorded; ++k) {
        // Turns the recorded number back into an index into sent, also across the wrap: with base
        // 262140 a recorded 4 gives 8, because the numbers restart at 262144.
        const uint32_t i = (p.s->write_seq[k] - base) % e2e::kSeqModulus;
        // Skips records that belong to no datagram of this phase, and those whose subtraction
        // would go below zero.
        if (i >= samples || p.s->write_ns[k] < sent[i]) continue;
        const uint64_t l = p.s->write_ns[k] - sent[i];
        lat.push_back(l);
        // A 0 means that no read came before this write, so the sample goes with the others rather
        // than counting as extremely close.
        const uint64_t since = p.s->write_since_read_ns[k];
        (since != 0 && since < kNearPollNs ? near_poll : away).push_back(l);
    }
    r.latency = summarize(std::move(lat));
    r.near_poll = summarize(std::move(near_poll));
    r.away = summarize(std::move(away));
    r.lost = samples - (p.s->writes.load() - writes0);
    r.wrong = p.s->wrong.load() - wrong0;
    return r;
}

// A trial can pass and still be sender limited: all that was sent arrived, but the driver did not
// keep up with the rate it was asked for.
struct trial_t {
    double rate = 0, achieved = 0;
    bool pass = false, sender_limited = false;
    uint64_t sent = 0, written = 0, wrong = 0;
    long drops = 0;
    double cpu_us_per_datagram = 0, switches_per_datagram = 0;  // the receive loop's thread
};

// Sends at `rate` for `seconds`, paced by spinning; passes when every datagram was written in order.
trial_t trial(proxy_t& p, double rate, double seconds) {
    p.settle();
    begin_phase(p, 0);
    trial_t t;
    t.rate = rate;
    // At 20000 per second for 0.05 s this is 1000 datagrams; at least one is sent, so the
    // divisions by sent hold.
    t.sent = std::max<uint64_t>(1, static_cast<uint64_t>(rate * seconds));
    const uint64_t writes0 = p.s->writes.load(), wrong0 = p.s->wrong.load();
    const long drops0 = socket_drops(p.local_port());
    const uint64_t errors0 = p.send_errors;
    const task_t main0 = p.main_thread();
    const double period = 1e9 / rate;
    const uint64_t t0 = now_ns();
    for (uint64_t i = 0; i < t.sent; ++i) {
        // Each target is computed from the start, so rounding does not add up: at 20000 per second
        // the period is 50000 ns and datagram 3 is due at 150000 ns. After a delay the overdue
        // ones go out back to back.
        const uint64_t target = t0 + static_cast<uint64_t>(static_cast<double>(i) * period);
        // Spinning instead of sleeping, since a sleep is too coarse for gaps of some microseconds.
        while (now_ns() < target) {
        }
        p.send(p.next_seq++);
    }
    // Taken before settle(), whose waiting must not lower the rate achieved.
    const uint64_t t1 = now_ns();
    t.achieved = static_cast<double>(t.sent) / (static_cast<double>(t1 - t0) / 1e9);
    // If 100000 per second were asked for and 96000 reached, the trial is sender limited, since
    // the bound is 97000.
    t.sender_limited = t.achieved < 0.97 * rate || p.send_errors != errors0;
    p.settle();
    // Read after settle() so that the CPU time spent on the backlog is included.
    const task_t main1 = p.main_thread();
    t.cpu_us_per_datagram = 1e6 * (main1.run_s - main0.run_s) / static_cast<double>(t.sent);
    t.switches_per_datagram = static_cast<double>(main1.switches - main0.switches) / static_cast<double>(t.sent);
    t.written = p.s->writes.load() - writes0;
    t.wrong = p.s->wrong.load() - wrong0;
    t.drops = socket_drops(p.local_port()) - drops0;
    t.pass = t.written == t.sent && t.wrong == 0;
    return t;
}

struct sustained_t {
    double rate = 0;  // highest passing rate
    double first_fail = 0;
    bool sender_limited = false;
    std::vector<trial_t> trials;
};

// Doubles the rate until a trial fails, or halves it until one passes, then narrows the gap
// between the two. From 20000 with a loss at 80000 the rates are 20000, 40000, 80000, then 56569,
// and if that passes 67272.
sustained_t find_sustained(proxy_t& p, double start, double ceiling, double seconds, int max_trials) {
    sustained_t r;
    // lo is the highest rate passed and hi the lowest one failed; 0 means none yet. Every later
    // rate lies between them once both are set.
    double lo = 0, hi = 0, rate = start;
    for (int n = 0; n < max_trials; ++n) {
        const trial_t t = trial(p, rate, seconds);
        r.trials.push_back(t);
        std::fprintf(stderr,
                     "  %9.0f/s  %s  written %llu of %llu, wrong %llu, socket drops %ld; receive thread %.2f µs CPU "
                     "and %.2f context switches per datagram%s\n",
                     rate, t.pass ? "pass" : "FAIL", static_cast<unsigned long long>(t.written),
                     static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.wrong), t.drops,
                     t.cpu_us_per_datagram, t.switches_per_datagram, t.sender_limited ? " (sender limited)" : "");
        if (t.pass) {
            lo = rate;
            // Going higher would test this sender and not the proxy, so the search ends with the
            // rate marked.
            if (t.sender_limited) {
                r.sender_limited = true;
                break;
            }
        } else {
            hi = rate;
        }
        if (hi == 0) {
            rate = lo * 2;
            if (rate > ceiling) {
                // The ceiling itself gets one trial; once that has passed there is nothing left to
                // try.
                if (lo >= ceiling) break;
                rate = ceiling;
            }
        } else if (lo == 0) {
            rate = hi / 2;
        } else {
            // Stops when the two are within 6 %: with 76000 passed and 80000 failed the quotient
            // is 1.053.
            if (hi / lo < 1.06) break;
            // The geometric mean splits the gap into two equal factors, which fits a stop
            // condition that is itself a quotient.
            rate = std::sqrt(lo * hi);
        }
    }
    // Stays 0 when no trial passed, just as first_fail stays 0 when none failed.
    r.rate = lo;
    r.first_fail = hi;
    return r;
}

struct midi_osc_t {
    stats_t latency;
    stats_t wait_for_poll;  // available -> Pm_Read returned it
    stats_t poll_to_peer;   // Pm_Read -> received by the peer
    uint64_t sent = 0, received = 0, out_of_order = 0;
};

// Input events at 500 per second on average, each available from a random time.
midi_osc_t midi_to_osc_latency(proxy_t& p, uint32_t samples) {
    std::vector<uint64_t> available(samples);
    // The fixed seed gives both the same gaps on each run, so that runs can be compared.
    std::mt19937_64 random(12345);
    // Gaps of 1 to 3 ms average 2 ms, which makes the 500 per second. Their random length spreads
    // the events over the whole interval of a 1 ms poll instead of always hitting the same point
    // of it.
    std::uniform_int_distribution<uint64_t> gap(1000000u, 3000000u);
    uint64_t t = now_ns() + 20000000u;
    for (auto& a : available) a = t += gap(random);
    const uint32_t base = 0x2000;  // input sequence numbers, independent of the output ones
    midi_osc_t r;
    r.sent = samples;
    // An arrival time of 0 marks an event that was not received.
    std::vector<uint64_t> lat, arrival(samples, 0);
    lat.reserve(samples);
    const int peer = p.peer();
    // Remembers where this phase starts in the ring, so that the read times can be looked up
    // afterwards.
    const uint64_t first_slot = p.s->in_tail.load();
    set_receive_timeout(peer, 200);
    std::atomic<bool> producing{true};
    std::thread receiver([&] {
        uint8_t buf[2048];
        int64_t last = -1;
        for (;;) {
            const ssize_t n = recv(peer, buf, sizeof buf, 0);
            // Stamped before the bundle is parsed; all events in one bundle share this arrival
            // time.
            const uint64_t arrived = now_ns();
            if (n <= 0) {
                if (!producing.load() && r.received >= samples) break;
                // Gives up half a second after the last event was queued. The order of the
                // conditions matters: the main thread still changes available while producing is
                // true, so it may be read only after that flag is cleared.
                if (!producing.load() && now_ns() > available.back() + 500000000u) break;
                continue;
            }
            // A bundle opens with the eight bytes of "#bundle" and its zero, followed by an
            // eight-byte time tag, so the first element starts at offset 16.
            if (n < 16 || std::memcmp(buf, "#bundle", 8) != 0) continue;
            // Each element is a big-endian size followed by that many bytes: a size of 16 read at
            // offset 16 puts the content at 20 and the next size at 36.
            for (ssize_t off = 16; off + 4 <= n;) {
                const uint32_t size = uint32_t{buf[off]} << 24 | uint32_t{buf[off + 1]} << 16 |
                                      uint32_t{buf[off + 2]} << 8 | buf[off + 3];
                const ssize_t element = off + 4;
                off = element + size;
                // Stops at an element too short for the reads below or reaching past the received
                // bytes, before anything in it is touched.
                if (size < 12 || off > n) break;
                // "/midi1\0\0" ",m\0\0" then status, data1, data2, 0
                const uint8_t* m = buf + element + size - 4;
                // The MIDI bytes are the last four of the element, so they are found without
                // parsing the address.
                const int64_t seq = e2e::seq_of(m[0], m[1], m[2]);
                if (seq < 0) continue;
                const uint32_t i = (static_cast<uint32_t>(seq) - base) % e2e::kSeqModulus;
                if (i >= samples) continue;
                ++r.received;
                // Anything but the direct successor counts: after 0 and 1, a 3 counts once, so a
                // gap shows up here as well as a swap.
                if (static_cast<int64_t>(i) != last + 1) ++r.out_of_order;
                last = i;
                arrival[i] = arrived;
            }
        }
    });
    // Each event is queued at its time, available from then on, and the proxy's wake-up told.
    for (uint32_t i = 0; i < samples; ++i) {
        sleep_until(available[i]);
        const uint64_t head = p.s->in_head.load(std::memory_order_acquire);
        uint64_t tail = p.s->in_tail.load(std::memory_order_relaxed);
        // Both positions only grow and their difference is the number of unread events. At 4096
        // the next one would overwrite an entry not read yet.
        if (tail - head >= e2e::kInputRing) fail_msg("the input ring is full");
        // Replaces the planned time with the real one, so oversleeping here is not charged to the
        // proxy.
        available[i] = now_ns();
        p.s->input[tail % e2e::kInputRing] = e2e::input_event_t{available[i], e2e::message_of(base + i), 0, 0};
        // The release store publishes the entry: Pm_Read loads in_tail with acquire, so it never
        // sees the new tail without the finished event.
        p.s->in_tail.store(++tail, std::memory_order_release);
        // Comes after the publication, because a proxy woken earlier could find the ring empty and
        // go back to waiting.
        p.wake();
    }
    producing = false;
    // The receiver writes r and arrival without locks; they may be read here only because it has
    // ended.
    receiver.join();
    for (uint32_t i = 0; i < samples; ++i) {
        if (arrival[i] != 0) lat.push_back(arrival[i] - available[i]);
    }
    r.latency = summarize(std::move(lat));
    // With more samples than ring entries the early ones have been overwritten, so their read
    // times no longer exist.
    if (samples <= e2e::kInputRing) {
        std::vector<uint64_t> wait, deliver;
        for (uint32_t i = 0; i < samples; ++i) {
            const e2e::input_event_t& e = p.s->input[(first_slot + i) % e2e::kInputRing];
            // An event never read still has a read time of 0 and is skipped here, as are lost
            // ones; the unsigned differences below therefore cannot wrap.
            if (arrival[i] == 0 || e.read_ns < e.available_ns || arrival[i] < e.read_ns) continue;
            wait.push_back(e.read_ns - e.available_ns);
            deliver.push_back(arrival[i] - e.read_ns);
        }
        r.wait_for_poll = summarize(std::move(wait));
        r.poll_to_peer = summarize(std::move(deliver));
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// One run of the proxy
// ---------------------------------------------------------------------------------------------

struct run_t {
    bool quiet = false;
    idle_t idle;
    bool idle_measured = false;
    osc_midi_t osc_midi;       // 1000 datagrams a second
    osc_midi_t osc_midi_fast;  // 2000 a second
    midi_osc_t midi_osc;
    sustained_t sustained;
    long vm_hwm_kib = 0, rss_shmem_kib = 0;
    uint64_t trace_bytes = 0;
    bool clean_exit = false;
};

run_t run_proxy(const options_t& o, bool quiet, bool idle, double ceiling) {
    run_t r;
    r.quiet = quiet;
    std::fprintf(stderr, "proxy%s:\n", quiet ? " --quiet" : ", trace into a pipe");
    // Lives until the function returns, so the two runs never overlap and each begins with fresh
    // shared memory.
    proxy_t p(o, quiet);
    if (idle) {
        std::fprintf(stderr, "  idle %.0f s\n", o.idle_seconds);
        r.idle = measure_idle(p, o.idle_seconds);
        r.idle_measured = true;
    }
    std::fprintf(stderr, "  OSC->MIDI latency, %u datagrams at 1000/s\n", o.latency_samples);
    // The interval is in nanoseconds: 1000000 is one datagram per millisecond, and the 500000
    // below doubles the rate.
    r.osc_midi = osc_to_midi_latency(p, o.latency_samples, 1000000u);
    std::fprintf(stderr, "  OSC->MIDI latency, %u datagrams at 2000/s\n", o.latency_samples);
    r.osc_midi_fast = osc_to_midi_latency(p, o.latency_samples, 500000u);
    if (o.latency_only) {
        r.clean_exit = p.stop();
        return r;
    }
    if (!quiet) {
        std::fprintf(stderr, "  MIDI->OSC latency, %u events at 500/s\n", o.input_samples);
        r.midi_osc = midi_to_osc_latency(p, o.input_samples);
    }
    std::fprintf(stderr, "  sustained rate, %.2f s per trial\n", o.trial_seconds);
    // The first rate is 20000 per second unless the ceiling is lower. Fourteen trials bound the
    // search when it does not close in on a rate earlier.
    r.sustained = find_sustained(p, std::min(20000.0, ceiling), ceiling, o.trial_seconds, o.smoke ? 2 : 14);
    // These have to be read while the process exists, since its /proc entry is gone after stop().
    r.vm_hwm_kib = p.status_kib("VmHWM:");
    r.rss_shmem_kib = p.status_kib("RssShmem:");
    r.trace_bytes = p.trace_bytes();
    r.clean_exit = p.stop();
    return r;
}

void usage() {
    std::fprintf(stderr,
                 "usage: e2e_driver --proxy PATH [--preload SO] [--poll] [--smoke] [--trial-seconds S] [--idle-seconds S]\n"
                 "                  [--latency-only] [--latency-samples N]\n");
    std::exit(2);
}

const char* mark(bool met) { return met ? "met" : "**missed**"; }

}  // namespace

int main(int argc, char** argv) {
    options_t o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value fails the index test, matches no other branch and
        // ends in usage().
        if (a == "--proxy" && i + 1 < argc) {
            o.proxy = argv[++i];
        } else if (a == "--preload" && i + 1 < argc) {
            o.preload = argv[++i];
        } else if (a == "--poll") {
            o.poll = true;
        } else if (a == "--latency-only") {
            o.latency_only = true;
        } else if (a == "--latency-samples" && i + 1 < argc) {
            o.latency_samples = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--smoke") {
            o.smoke = true;
        } else if (a == "--trial-seconds" && i + 1 < argc) {
            o.trial_seconds = std::atof(argv[++i]);
        } else if (a == "--idle-seconds" && i + 1 < argc) {
            o.idle_seconds = std::atof(argv[++i]);
        } else {
            usage();
        }
    }
    if (o.proxy.empty()) usage();
    // Applied after all arguments are read, so --smoke overrides explicit durations and sample
    // counts wherever they stand.
    if (o.smoke) {
        o.trial_seconds = 0.05;
        o.idle_seconds = 0.5;
        o.latency_samples = 100;
        o.input_samples = 50;
    }
    // An ignored signal stays ignored across the spawn, so the proxy starts with SIGPIPE ignored
    // too.
    signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "floor: UDP ping-pong, 1 per ms\n");
    const stats_t half_rtt = ping_pong(o.latency_samples);
    const stats_t half_rtt_poll = ping_pong(o.latency_samples, true);
    std::fprintf(stderr, "floor: sendto/recv blast\n");
    const blast_t plain = blast(o.smoke || o.latency_only ? 0.1 : 2.0);
    // The search may go half again beyond the plain socket rate: 300000 received per second allow
    // 450000. The lower bound of 40000 leaves room for one doubling from the starting rate.
    const double ceiling = std::max(40000.0, 1.5 * plain.received_per_s);
    std::fprintf(stderr, "floor: a bare 1 ms timer thread, %.0f s\n", o.idle_seconds);
    const double timer_cpu = o.latency_only ? 0.0 : bare_timer_cpu(o.idle_seconds);

    // The idle period is measured in the traced run alone, which is why the idle rows below read
    // from traced.
    const run_t traced = run_proxy(o, false, !o.latency_only, ceiling);
    const run_t quiet = run_proxy(o, true, false, ceiling);

    const double plain_rate = plain.received_per_s;
    const double rate_ratio = traced.sustained.rate / plain_rate;
    const double rate_ratio_quiet = quiet.sustained.rate / plain_rate;
    // The larger of the two runs counts, converted from KiB to MiB.
    const double peak_mib = static_cast<double>(std::max(traced.vm_hwm_kib, quiet.vm_hwm_kib)) / 1024.0;

    std::printf("\n| measure | figure | floor / target | ratio | target |\n");
    std::printf("|---|---:|---:|---:|---|\n");
    std::printf("| loopback ping-pong, half round trip (p50 / p99 / max) | %.1f / %.1f / %.1f µs | | | |\n",
                half_rtt.p50, half_rtt.p99, half_rtt.max);
    std::printf("| — the echo waiting in poll() then recvfrom, as the proxy does | %.1f / %.1f / %.1f µs | | | |\n",
                half_rtt_poll.p50, half_rtt_poll.p99, half_rtt_poll.max);
    std::printf("| loopback sendto/recv, 16-byte datagrams | %.0f /s received (%.0f /s sent) | | | |\n",
                plain.received_per_s, plain.sent_per_s);
    auto osc_row = [&](const char* rate, const char* label, const osc_midi_t& m) {
        // Compares the 99th percentiles: 30 µs against a floor of 12 µs is 2.5 and misses the
        // target of 2.
        const double ratio = m.latency.p99 / half_rtt.p99;
        std::printf("| OSC→MIDI latency at %s, %s (p50 / p99 / max) | %.1f / %.1f / %.1f µs | %.1f µs | %.2f | ≤ 2: %s |\n",
                    rate, label, m.latency.p50, m.latency.p99, m.latency.max, half_rtt.p99, ratio, mark(ratio <= 2.0));
    };
    osc_row("1000/s", "trace into a pipe", traced.osc_midi);
    osc_row("1000/s", "--quiet", quiet.osc_midi);
    osc_row("2000/s", "trace into a pipe", traced.osc_midi_fast);
    osc_row("2000/s", "--quiet", quiet.osc_midi_fast);
    auto split_row = [&](const char* label, const osc_midi_t& m) {
        std::printf("| — of it at %s, written within 100 µs after a Pm_Read / the others (n: p99) | %zu: %.1f µs / %zu: %.1f µs | | | |\n",
                    label, m.near_poll.n, m.near_poll.p99, m.away.n, m.away.p99);
    };
    split_row("2000/s, trace into a pipe", traced.osc_midi_fast);
    split_row("2000/s, --quiet", quiet.osc_midi_fast);
    auto rate_row = [&](const char* label, const run_t& r, double ratio, double target) {
        std::printf("| sustained OSC→MIDI rate, nothing lost, %s | %.0f /s%s (%s) | %.0f /s | %.3f | ≥ %.1f: %s |\n",
                    label, r.sustained.rate, r.sustained.sender_limited ? " (sender limited)" : "",
                    r.sustained.first_fail > 0 ? ("first loss at " + std::to_string(static_cast<long>(r.sustained.first_fail)) + " /s").c_str() : "no loss seen",
                    plain_rate, ratio, target, mark(ratio >= target));
    };
    if (!o.latency_only) {
        rate_row("trace into a pipe", traced, rate_ratio, 0.5);
        rate_row("--quiet", quiet, rate_ratio_quiet, 0.8);
        const stats_t& in = traced.midi_osc.latency;
        // Measured against the floor whose echo waits in poll(), while the OSC rows above use the
        // blocking one.
        const double in50 = in.p50 / half_rtt_poll.p50, in99 = in.p99 / half_rtt_poll.p99;
        std::printf("| MIDI→OSC latency at 500/s, trace into a pipe (p50 / p99 / max) | %.1f / %.1f / %.1f µs | %.1f / %.1f µs | %.2f / %.2f | ≤ 1 / ≤ 2: %s |\n",
                    in.p50, in.p99, in.max, half_rtt_poll.p50, half_rtt_poll.p99, in50, in99,
                    mark(in50 <= 1.0 && in99 <= 2.0));
        // The ratio is taken to the target of 0.1 %: a measured 0.25 % gives 2.5.
        std::printf("| idle CPU over %.0f s, /proc stat (schedstat) | %.2f %% (%.3f %%) of one core | 0.1 %% | %.2f | ≤ 1: %s |\n",
                    traced.idle.seconds, traced.idle.cpu_stat_pct, traced.idle.cpu_sched_pct,
                    traced.idle.cpu_stat_pct / 0.1, mark(traced.idle.cpu_stat_pct <= 0.1));
        std::printf("| — of it: available to read / read to peer (p50 / p99) | %.1f / %.1f µs, %.1f / %.1f µs | | | |\n",
                    traced.midi_osc.wait_for_poll.p50, traced.midi_osc.wait_for_poll.p99, traced.midi_osc.poll_to_peer.p50,
                    traced.midi_osc.poll_to_peer.p99);
        std::printf("| idle polls (reads that found nothing) / context switches per second | %.0f / %.0f | | | |\n", traced.idle.polls_per_s,
                    traced.idle.switches_per_s);
        std::printf("| a bare 1 ms timer thread (select loop, empty callback) | %.2f %% of one core | | | |\n", timer_cpu);
        std::printf("| peak RSS (VmHWM; of it the stand-in's shared memory) | %.2f MiB (%ld KiB) | 6 MiB | %.2f | ≤ 1: %s |\n",
                    peak_mib, std::max(traced.rss_shmem_kib, quiet.rss_shmem_kib), peak_mib / 6.0, mark(peak_mib < 6.0));
    }

    std::printf("\nchecks: OSC->MIDI latency phases lost %llu/%llu, wrong %llu/%llu; MIDI->OSC received %llu of %llu "
                "(%llu out of order); trace read %llu bytes; clean exits %s/%s\n",
                static_cast<unsigned long long>(traced.osc_midi.lost + traced.osc_midi_fast.lost),
                static_cast<unsigned long long>(quiet.osc_midi.lost + quiet.osc_midi_fast.lost),
                static_cast<unsigned long long>(traced.osc_midi.wrong + traced.osc_midi_fast.wrong),
                static_cast<unsigned long long>(quiet.osc_midi.wrong + quiet.osc_midi_fast.wrong),
                static_cast<unsigned long long>(traced.midi_osc.received), static_cast<unsigned long long>(traced.midi_osc.sent),
                static_cast<unsigned long long>(traced.midi_osc.out_of_order), static_cast<unsigned long long>(traced.trace_bytes),
                traced.clean_exit ? "yes" : "NO", quiet.clean_exit ? "yes" : "NO");
    // Looks at the fixed-rate latency phases and the exit; the sustained search provokes losses on
    // purpose, so its trials do not count here.
    auto clean = [](const run_t& r) {
        return r.clean_exit && r.osc_midi.wrong + r.osc_midi_fast.wrong == 0 && r.osc_midi.lost + r.osc_midi_fast.lost == 0;
    };
    // Decides the exit status by correctness; a missed performance target shows up in the table
    // but does not fail the run.
    const bool ok = clean(traced) && clean(quiet) && traced.midi_osc.received == traced.midi_osc.sent &&
                    traced.midi_osc.out_of_order == 0 && traced.trace_bytes > 0;
    if (!ok) std::printf("e2e_driver: a correctness check failed (see above)\n");
    return ok ? 0 : 1;
}
