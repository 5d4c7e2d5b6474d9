// The MIDI input of the production executable on a real ALSA sequencer (scripts/bench-vm runs
// this inside the VM of tests/alsa-vm), against the VM's own floors measured in the same run:
//
//   floor        UDP ping-pong between two loopback sockets (half the round trip), the echo
//                waiting in poll() as the proxy waits, one ping every 2 ms; and the CPU of a bare
//                1 ms select() loop (PortTime's) over the idle window
//   sequencer    the same control changes, written the same way, to a sequencer client of this
//                program subscribed to the input's port, waiting in poll() on its descriptor:
//                from just before write() to snd_seq_event_input() returning the event (what any
//                program that reads this input through the sequencer must wait at least)
//   MIDI->OSC    control changes written one at a time into the rawmidi side of the proxy's
//                input port, gaps uniform in 2-4 ms, from just before write() to the peer's recv()
//                of the bundle carrying it (p50, p99, max)
//   idle CPU     utime + stime of the proxy (/proc/<pid>/stat) and its context switches over the
//                idle window
//
// Each measure runs for the proxy as it starts by default (on ALSA: waiting for input) and with
// --poll. Figures are reported, not checked; the run fails only if an event is lost or reordered.
//
//   vm_bench --proxy PATH [--in N --out N --write /dev/snd/midiCcDd --source C:P] [--samples N]
//            [--idle-seconds S]
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using namespace bench;

struct options_t {
    std::string proxy;
    std::string in = "5";    // VirMIDI 0-1, as PortMidi numbers it in the VM
    std::string out = "2";   // VirMIDI 0-0
    std::string write_device = "/dev/snd/midiC0D1";  // the rawmidi side of the input port
    int source_client = 17, source_port = 0;         // its sequencer port
    uint32_t samples = 1000;
    double idle_seconds = 10;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vm_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}





int udp_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    const timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
    return ntohs(a.sin_port);
}

// Half the round trip of a ping answered by an echo thread that waits in poll(), every 2 ms.
stats_t ping_pong(uint32_t samples) {
    const int a = udp_socket();
    const int b = udp_socket();
    const sockaddr_in to_b = loopback(port_of(b));
    const sockaddr_in to_a = loopback(port_of(a));
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[64];
        while (!stop.load()) {
            pollfd fd{b, POLLIN, 0};
            if (poll(&fd, 1, 200) <= 0) continue;
            const ssize_t n = recv(b, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) sendto(b, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to_a), sizeof to_a);
        }
    });
    std::vector<uint64_t> half;
    uint8_t buf[64] = {1};
    uint64_t next = now_ns() + 10000000u;
    for (uint32_t i = 0; i < samples + 50; ++i, next += 2000000u) {
        sleep_until(next);
        const uint64_t t0 = now_ns();
        sendto(a, buf, 16, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b);
        if (recv(a, buf, sizeof buf, 0) <= 0) continue;
        if (i >= 50) half.push_back((now_ns() - t0) / 2);
    }
    stop = true;
    echo.join();
    close(a);
    close(b);
    return summarize(std::move(half));
}

// CPU of one thread of this process in seconds (schedstat run time).
double thread_cpu(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long run = 0;
    in >> run;
    return static_cast<double>(run) / 1e9;
}

// PortTime's loop with an empty callback, in percent of one core.
double bare_timer_cpu(double seconds) {
    std::atomic<bool> running{true};
    std::atomic<pid_t> tid{0};
    std::thread timer([&] {
        tid = gettid();
        const uint64_t start = now_ns();
        long tick = 1;
        while (running.load(std::memory_order_relaxed)) {
            long delay = tick++ - static_cast<long>((now_ns() - start) / 1000000u);
            if (delay < 0) delay = 0;
            timeval timeout{0, static_cast<suseconds_t>(delay * 1000)};
            select(0, nullptr, nullptr, nullptr, &timeout);
        }
    });
    while (tid.load() == 0) sleep_ms(1);
    sleep_ms(200);
    const double c0 = thread_cpu(tid);
    const uint64_t w0 = now_ns();
    sleep_ms(seconds * 1000);
    const double c1 = thread_cpu(tid);
    const double wall = static_cast<double>(now_ns() - w0) / 1e9;
    running = false;
    timer.join();
    return 100 * (c1 - c0) / wall;
}

struct proxy_cpu_t {
    double seconds = 0;       // utime + stime
    uint64_t switches = 0;    // all threads
};

proxy_cpu_t proxy_cpu(pid_t pid) {
    proxy_cpu_t c;
    c.seconds = process_cpu_seconds(pid);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (int tid = pid; tid < pid + 64; ++tid) {
        std::ifstream st(tasks + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                c.switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return c;
}

class proxy_t {
public:
    proxy_t(const options_t& o, bool poll) {
        peer_ = udp_socket();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int probe = udp_socket();
        const std::string local = std::to_string(port_of(probe));
        close(probe);
        std::vector<std::string> args = {o.proxy, "127.0.0.1", std::to_string(port_of(peer_)), local,
                                         "--in", o.in, "--out", o.out, "--quiet"};
        if (poll) args.push_back("--poll");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, o.proxy.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        trace_fd_ = out[0];
        drain_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = read(trace_fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
                if (n > 0) head_.append(buf, static_cast<size_t>(n));
                if (head_.find("Proxy is running!") != std::string::npos) running_ = true;
            }
            ended_ = true;
        });
        const uint64_t deadline = now_ns() + 20000000000u;
        while (!running_.load()) {
            if (now_ns() > deadline || ended_.load()) {
                std::fprintf(stderr, "vm_bench: the proxy did not start\n");
                std::exit(1);
            }
            sleep_ms(5);
        }
    }

    ~proxy_t() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        drain_.join();
        close(trace_fd_);
        close(peer_);
    }

    pid_t pid() const { return pid_; }
    int peer() const { return peer_; }
    // What the proxy printed (only start-up lines: it runs with --quiet).
    std::string text() const { return running_.load() ? head_.substr(0, head_.find("Proxy is running!")) : ""; }

private:
    pid_t pid_ = -1;
    int peer_ = -1, trace_fd_ = -1;
    std::thread drain_;
    std::atomic<bool> running_{false}, ended_{false};
    std::string head_;
};

// Control changes B0 <seq & 7F> <seq >> 7> written at gaps of 2-4 ms; `written` gets the time
// before each write.
void write_control_changes(const options_t& o, std::vector<uint64_t>& written) {
    const int device = open(o.write_device.c_str(), O_WRONLY | O_CLOEXEC);
    if (device < 0) fail(o.write_device);
    std::mt19937_64 random(4242);
    std::uniform_int_distribution<uint64_t> gap(2000000u, 4000000u);
    uint64_t next = now_ns() + 20000000u;
    for (uint32_t i = 0; i < o.samples; ++i, next += gap(random)) {
        sleep_until(next);
        const uint8_t message[3] = {0xB0, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)};
        written[i] = now_ns();
        if (write(device, message, sizeof message) != static_cast<ssize_t>(sizeof message)) fail("write");
    }
    sleep_ms(500);
    close(device);
}

// The sequencer's own delivery: a client of this program on the input's port, as the proxy's
// wake-up client is, but reading the event itself.
stats_t sequencer_floor(const options_t& o) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) fail("snd_seq_open");
    snd_seq_set_client_name(seq, "vm_bench floor");
    const int port = snd_seq_create_simple_port(seq, "floor", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    pollfd descriptor{};
    if (port < 0 || snd_seq_connect_from(seq, port, o.source_client, o.source_port) < 0 ||
        snd_seq_poll_descriptors(seq, &descriptor, 1, POLLIN) != 1) {
        fail("subscribing to the input's port");
    }
    std::vector<uint64_t> written(o.samples, 0), arrived(o.samples, 0);
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing.load()) {
            pollfd fd = descriptor;
            if (poll(&fd, 1, 100) <= 0) continue;
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input(seq, &event) >= 0 && event != nullptr) {
                const uint64_t t = now_ns();
                if (event->type != SND_SEQ_EVENT_CONTROLLER) continue;
                const uint32_t i = event->data.control.param | static_cast<uint32_t>(event->data.control.value) << 7;
                if (i < o.samples) arrived[i] = t;
            }
        }
    });
    write_control_changes(o, written);
    writing = false;
    reader.join();
    snd_seq_close(seq);
    std::vector<uint64_t> latency;
    for (uint32_t i = 0; i < o.samples; ++i) {
        if (arrived[i] >= written[i] && arrived[i] != 0) latency.push_back(arrived[i] - written[i]);
    }
    return summarize(std::move(latency));
}

struct input_result_t {
    stats_t latency;
    uint32_t sent = 0, received = 0, out_of_order = 0;
    double idle_cpu_pct = 0, idle_switches_per_s = 0;
    bool waits = false;  // the proxy did not say it polls instead
};

// Control changes B0 <seq & 7F> <seq >> 7>, one write each.
input_result_t measure_input(const options_t& o, bool poll) {
    proxy_t p(o, poll);
    input_result_t r;
    r.waits = !poll && p.text().find("polling it every millisecond") == std::string::npos;
    sleep_ms(500);
    const proxy_cpu_t c0 = proxy_cpu(p.pid());
    const uint64_t w0 = now_ns();
    sleep_ms(o.idle_seconds * 1000);
    const proxy_cpu_t c1 = proxy_cpu(p.pid());
    const double wall = static_cast<double>(now_ns() - w0) / 1e9;
    r.idle_cpu_pct = 100 * (c1.seconds - c0.seconds) / wall;
    r.idle_switches_per_s = static_cast<double>(c1.switches - c0.switches) / wall;

    std::vector<uint64_t> written(o.samples, 0), arrived(o.samples, 0);
    std::atomic<bool> writing{true};
    std::thread receiver([&] {
        uint8_t buf[2048];
        int64_t last = -1;
        for (;;) {
            const ssize_t n = recv(p.peer(), buf, sizeof buf, 0);
            const uint64_t t = now_ns();
            if (n <= 0) {
                if (!writing.load()) break;
                continue;
            }
            // "#bundle" + timetag, then elements of "/midi1\0\0,m\0\0" + 4 bytes, 16 each.
            for (ssize_t off = 16; off + 20 <= n; off += 20) {
                const uint8_t* m = buf + off + 4 + 12;
                if ((m[0] & 0xF0) != 0xB0) continue;
                const uint32_t seq = static_cast<uint32_t>(m[1]) | static_cast<uint32_t>(m[2]) << 7;
                if (seq >= o.samples) continue;
                ++r.received;
                if (static_cast<int64_t>(seq) != last + 1) ++r.out_of_order;
                last = seq;
                arrived[seq] = t;
            }
        }
    });
    write_control_changes(o, written);
    r.sent = o.samples;
    writing = false;
    receiver.join();
    std::vector<uint64_t> latency;
    for (uint32_t i = 0; i < o.samples; ++i) {
        if (arrived[i] >= written[i] && arrived[i] != 0) latency.push_back(arrived[i] - written[i]);
    }
    r.latency = summarize(std::move(latency));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    options_t o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vm_bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (a == "--proxy") o.proxy = value();
        else if (a == "--in") o.in = value();
        else if (a == "--out") o.out = value();
        else if (a == "--write") o.write_device = value();
        else if (a == "--source") {
            const std::string v = value();
            if (std::sscanf(v.c_str(), "%d:%d", &o.source_client, &o.source_port) != 2) {
                std::fprintf(stderr, "vm_bench: --source wants client:port\n");
                return 2;
            }
        }
        else if (a == "--samples") o.samples = static_cast<uint32_t>(std::atoi(value().c_str()));
        else if (a == "--idle-seconds") o.idle_seconds = std::atof(value().c_str());
        else {
            std::fprintf(stderr, "usage: vm_bench --proxy PATH [--in N --out N --write DEV --source C:P] [--samples N] "
                                 "[--idle-seconds S]\n");
            return 2;
        }
    }
    if (o.proxy.empty() || o.samples == 0 || o.samples > 16384) {
        std::fprintf(stderr, "vm_bench: --proxy is needed; --samples 1..16384\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "floor: UDP ping-pong, one every 2 ms\n");
    const stats_t half = ping_pong(o.samples);
    std::fprintf(stderr, "floor: a bare 1 ms timer thread, %.0f s\n", o.idle_seconds);
    const double timer = bare_timer_cpu(o.idle_seconds);
    std::fprintf(stderr, "floor: the sequencer's delivery to a client of its own, %u events\n", o.samples);
    const stats_t sequencer = sequencer_floor(o);
    std::fprintf(stderr, "proxy, waiting for input: idle %.0f s, then %u events\n", o.idle_seconds, o.samples);
    const input_result_t waits = measure_input(o, false);
    std::fprintf(stderr, "proxy --poll: idle %.0f s, then %u events\n", o.idle_seconds, o.samples);
    const input_result_t polls = measure_input(o, true);

    std::printf("\n| measure (in the VM) | figure | floor | ratio | target |\n|---|---:|---:|---:|---|\n");
    std::printf("| UDP half round trip, echo in poll() (p50 / p99 / max) | %.1f / %.1f / %.1f µs | | | |\n", half.p50,
                half.p99, half.max);
    std::printf("| a bare 1 ms timer thread (select loop, empty callback) | %.2f %% of one core | | | |\n", timer);
    std::printf("| rawmidi write to a sequencer client's read (p50 / p99 / max) | %.1f / %.1f / %.1f µs | | | |\n",
                sequencer.p50, sequencer.p99, sequencer.max);
    auto rows = [&](const char* label, const input_result_t& r) {
        std::printf("| MIDI→OSC, %s (p50 / p99 / max) | %.1f / %.1f / %.1f µs | %.1f / %.1f µs | %.2f / %.2f | ≤ 1 / ≤ 2 |\n",
                    label, r.latency.p50, r.latency.p99, r.latency.max, half.p50, half.p99, r.latency.p50 / half.p50,
                    r.latency.p99 / half.p99);
        std::printf("| idle CPU, %s (context switches /s) | %.2f %% of one core (%.0f /s) | %.2f %% | %.3f | ≤ 0.2 |\n", label,
                    r.idle_cpu_pct, r.idle_switches_per_s, timer, timer > 0 ? r.idle_cpu_pct / timer : 0.0);
    };
    rows(waits.waits ? "waiting for input" : "default (it fell back to polling)", waits);
    const double beyond50 = waits.latency.p50 - sequencer.p50, beyond99 = waits.latency.p99 - sequencer.p99;
    std::printf("| — of it beyond the sequencer's own delivery (p50 / p99) | %.1f / %.1f µs | %.1f / %.1f µs | %.2f / %.2f | |\n",
                beyond50, beyond99, half.p50, half.p99, beyond50 / half.p50, beyond99 / half.p99);
    rows("--poll", polls);
    std::printf("\nchecks: received %u of %u (%u out of order) waiting, %u of %u (%u out of order) polling\n",
                waits.received, waits.sent, waits.out_of_order, polls.received, polls.sent, polls.out_of_order);
    const bool ok = waits.received == waits.sent && polls.received == polls.sent && waits.out_of_order == 0 &&
                    polls.out_of_order == 0;
    return ok ? 0 : 1;
}
