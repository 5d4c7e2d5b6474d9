// CPU per message of the production executable on a real ALSA sequencer, both ways, against a
// bare sequencer client of this benchmark's own that only bridges (MIDI->OSC: read an event, send
// a datagram; OSC->MIDI: receive a datagram, write an event). scripts/bench-vm-cpu runs it inside
// the VM of tests/alsa-vm. Rows: the trace to /dev/null, the trace into a pipe that this process
// reads, --quiet, and the bare client; the rounds interleave, and each figure is the median of
// the rounds. Then a floor: the trace's write alone, into /dev/null and into a pipe, by a loop
// that does nothing else (--write-loop). Figures are reported, not checked; the run fails only if
// messages are lost.
//
// With --before, another executable (the previous version) is measured in the same rounds, its
// rows between the others, so that the load of a shared host hits both alike. With
// --batch-reader 1 the trace's reader is a SCHED_BATCH thread, which the kernel does not let
// preempt the writer that woke it: the piped rows then show what the pipe costs without it. With
// --peers N (2 to 8) one more row runs -q with N peers (the remote host and N - 1 --peer, each a
// socket here that is read and thrown away): what each further peer costs against the -q row's
// one.
//
//   cpu_vm_bench --proxy PATH [--before PATH] [--rate N] [--seconds S] [--rounds R] [--strace-rate N] [--strace-seconds S]
//                [--batch-reader 0|1] [--peers N]
//   cpu_vm_bench --bare PEER_PORT LOCAL_PORT SOURCE_CLIENT:PORT DEST_CLIENT:PORT   (the bare client)
//   cpu_vm_bench --write-loop RATE COUNT   (the floor's loop: its standard output is the sink)
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bare_client.h"
#include "bench_support.h"
#include "cpu_loads.h"
#include "cpu_options.h"
#include "procfs.h"
#include "syscall_count.h"
#include "trace_sink.h"
#include "udp.h"

const char* const bench::program_name = "cpu_vm_bench";

namespace {

using namespace bench;
using namespace cpu_bench;

enum class row { dev_null, piped, quiet, bare, quiet_peers };
constexpr const char* kRowNames[] = {"trace to /dev/null", "trace into a pipe", "-q", "bare client"};

// The further peers' sockets of the row of several peers, read by a thread of their own and
// thrown away, as a healthy peer's would be.
class further_peers_t {
public:
    explicit further_peers_t(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = udp_socket();
            const int receive_buffer = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            fds_.push_back(fd);
        }
        if (count > 0) reader_ = std::thread([this] { drain(); });
    }
    further_peers_t(const further_peers_t&) = delete;
    further_peers_t& operator=(const further_peers_t&) = delete;
    ~further_peers_t() {
        done_.store(true);
        if (reader_.joinable()) reader_.join();
        for (const int fd : fds_) close(fd);
    }
    // --peer 127.0.0.1:PORT for each.
    void add_options(std::vector<std::string>& args) const {
        for (const int fd : fds_) {
            args.push_back("--peer");
            args.push_back("127.0.0.1:" + std::to_string(port_of(fd)));
        }
    }

private:
    void drain() {
        std::vector<pollfd> polls;
        for (const int fd : fds_) polls.push_back({fd, POLLIN, 0});
        uint8_t buffer[2048];
        while (!done_.load()) {
            if (poll(polls.data(), polls.size(), 100) <= 0) continue;
            for (const pollfd& p : polls) {
                if ((p.revents & POLLIN) != 0) recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            }
        }
    }
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

struct figures_t {
    double us_per_message[2];  // MIDI->OSC, OSC->MIDI
    // Every thread's context switches per delivered message, and the preemptions among them.
    double switches_per_message[2];
    double preempted_per_message[2];
    long delivered[2];
    // Datagrams the kernel dropped at the receiving socket: the peer's (MIDI->OSC), the bridge's
    // (OSC->MIDI).
    long socket_drops[2] = {0, 0};
    calls_t calls[2];
};

figures_t measure(const options_t& o, row r, const std::string& self, bool strace, const std::string& proxy) {
    const int peer = peer_socket();
    const int local_port = free_port();
    trace_sink_t sink(r == row::piped, o.batch_reader);
    const further_peers_t further(r == row::quiet_peers ? o.peers - 1 : 0);
    std::vector<std::string> args;
    if (r == row::bare) {
        args = {self, "--bare", std::to_string(port_of(peer)), std::to_string(local_port), o.source, o.dest};
    } else {
        args = {proxy, "127.0.0.1", std::to_string(port_of(peer)), std::to_string(local_port), "--in", o.in,
                "--out", o.out};
        if (r == row::quiet || r == row::quiet_peers) args.push_back("-q");
        further.add_options(args);
    }
    const pid_t pid = spawn(args, sink.write_end());
    sink.child_started();
    usleep(1500000);  // started, the devices opened
    const int count = static_cast<int>(o.rate * o.seconds);
    // The trace's reader ends when the proxy does and its pipe closes.
    const auto stop = [&] {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        sink.finish();
        close(peer);
    };
    figures_t f{};
    if (strace) {
        f.calls[0] = count_calls(pid, [&] { return f.delivered[0] = midi_to_osc(o, peer, count); });
        f.calls[1] = count_calls(pid, [&] { return f.delivered[1] = osc_to_midi(o, local_port, count); });
        stop();
        return f;
    }
    const auto per_message = [&](int way, const cpu_t& before, const cpu_t& after) {
        const auto delivered = static_cast<double>(std::max(1L, f.delivered[way]));
        f.us_per_message[way] = (after.schedstat_s - before.schedstat_s) * 1e6 / delivered;
        f.switches_per_message[way] = static_cast<double>(after.switches - before.switches) / delivered;
        f.preempted_per_message[way] = static_cast<double>(after.preempted - before.preempted) / delivered;
    };
    const cpu_t start = process_cpu(pid);
    f.delivered[0] = midi_to_osc(o, peer, count);
    const cpu_t between = process_cpu(pid);
    f.socket_drops[0] = socket_drops(static_cast<uint16_t>(port_of(peer)));
    f.delivered[1] = osc_to_midi(o, local_port, count);
    const cpu_t end = process_cpu(pid);
    f.socket_drops[1] = socket_drops(static_cast<uint16_t>(local_port));
    per_message(0, start, between);
    per_message(1, between, end);
    stop();
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The rows of --proxy (slots 0-3, by `row`), then those of --before (4-6; the bare client once),
// then the row of several peers (7).
constexpr int kSlots = 8;
constexpr int kPeersSlot = 7;
// How the tables list them: each --before row under its own, several peers under -q, the bare
// client last.
constexpr int kTableOrder[] = {0, 4, 1, 5, 2, 6, kPeersSlot, 3};

int peers_shown = 1;

std::string slot_name(int slot) {
    if (slot == kPeersSlot) return "-q, " + std::to_string(peers_shown) + " peers";
    return std::string(kRowNames[slot % 4]) + (slot >= 4 ? " (before)" : "");
}

// The median over a row's rounds of one figure of one way.
double median_of(const std::vector<figures_t>& rounds, double (figures_t::*figure)[2], int way) {
    std::vector<double> values;
    for (const figures_t& f : rounds) values.push_back((f.*figure)[way]);
    return median(values);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--bare") == 0) return run_bare(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
    if (argc == 4 && std::strcmp(argv[1], "--write-loop") == 0) return run_write_loop(std::atoi(argv[2]), std::atoi(argv[3]));
    options_t o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--proxy") o.proxy = argv[i + 1];
        else if (name == "--before") o.before = argv[i + 1];
        else if (name == "--rate") o.rate = std::atoi(argv[i + 1]);
        else if (name == "--seconds") o.seconds = std::atof(argv[i + 1]);
        else if (name == "--rounds") o.rounds = std::atoi(argv[i + 1]);
        else if (name == "--strace-rate") o.strace_rate = std::atoi(argv[i + 1]);
        else if (name == "--strace-seconds") o.strace_seconds = std::atof(argv[i + 1]);
        else if (name == "--batch-reader") o.batch_reader = std::atoi(argv[i + 1]) != 0;
        else if (name == "--peers") o.peers = std::atoi(argv[i + 1]);
        else fail("unknown option " + name);
    }
    if (o.proxy.empty()) fail("--proxy PATH is needed");
    if (o.peers < 1 || o.peers > 8) fail("--peers takes 1 to 8");
    peers_shown = o.peers;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) fail("cannot find myself");
    std::vector<figures_t> rounds_of[kSlots];
    struct variant_t {
        row r;
        bool before;
    };
    std::vector<variant_t> order = {{row::bare, false}, {row::dev_null, false}, {row::piped, false}, {row::quiet, false}};
    if (!o.before.empty()) {
        order = {{row::bare, false},  {row::dev_null, false}, {row::dev_null, true}, {row::piped, false},
                 {row::piped, true},  {row::quiet, false},    {row::quiet, true}};
    }
    if (o.peers > 1) order.push_back({row::quiet_peers, false});
    const long expected = static_cast<long>(o.rate * o.seconds);
    bool lost = false;
    for (int round = 0; round < o.rounds; ++round) {
        // Each round in another order: no row always follows the same one.
        for (size_t k = 0; k < order.size(); ++k) {
            const variant_t v = order[(k + static_cast<size_t>(round)) % order.size()];
            const figures_t f = measure(o, v.r, self, false, v.before ? o.before : o.proxy);
            const int slot = v.r == row::quiet_peers ? kPeersSlot : static_cast<int>(v.r) + (v.before ? 4 : 0);
            rounds_of[slot].push_back(f);
            for (int way = 0; way < 2; ++way) {
                if (f.delivered[way] < expected) {
                    std::printf("%s, %s: %ld of %ld delivered (%ld dropped at the %s socket)\n",
                                slot_name(slot).c_str(), way == 0 ? "MIDI->OSC" : "OSC->MIDI", f.delivered[way], expected,
                                f.socket_drops[way], way == 0 ? "peer's" : "bridge's");
                    lost = true;
                }
            }
        }
    }
    std::printf("\nCPU per delivered message, %d messages/s each way, median of %d rounds (µs; ratio to the bare client)\n",
                o.rate, o.rounds);
    std::printf("| | MIDI->OSC | OSC->MIDI |\n|---|---|---|\n");
    const auto cpu = [&](int slot, int way) { return median_of(rounds_of[slot], &figures_t::us_per_message, way); };
    const double bare[2] = {cpu(3, 0), cpu(3, 1)};
    for (const int slot : kTableOrder) {
        if (rounds_of[slot].empty()) continue;
        const double a = cpu(slot, 0), b = cpu(slot, 1);
        std::printf("| %s | %.1f (%.2fx) | %.1f (%.2fx) |\n", slot_name(slot).c_str(), a, a / bare[0], b, b / bare[1]);
    }
    // A switch costs the emulated VM more than most system calls, and a preemption is one the
    // bridge did not ask for: where a row's CPU goes beyond the calls it makes.
    std::printf("\nContext switches per delivered message, all threads, median of %d rounds (of which preemptions)\n",
                o.rounds);
    std::printf("| | MIDI->OSC | OSC->MIDI |\n|---|---|---|\n");
    for (const int slot : kTableOrder) {
        const std::vector<figures_t>& r = rounds_of[slot];
        if (r.empty()) continue;
        std::printf("| %s | %.2f (%.2f) | %.2f (%.2f) |\n", slot_name(slot).c_str(),
                    median_of(r, &figures_t::switches_per_message, 0), median_of(r, &figures_t::preempted_per_message, 0),
                    median_of(r, &figures_t::switches_per_message, 1), median_of(r, &figures_t::preempted_per_message, 1));
    }
    // The floor of a line per message into a pipe: the write loop alone, both ways, interleaved.
    std::vector<double> loop_us[2], loop_preempted[2];
    for (int round = 0; round < o.rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool piped = (k + round) % 2 == 1;
            const write_loop_t w = write_loop(o, self, piped);
            loop_us[piped ? 1 : 0].push_back(w.us);
            loop_preempted[piped ? 1 : 0].push_back(w.preempted);
        }
    }
    const double null_us = median(loop_us[0]), pipe_us = median(loop_us[1]);
    std::printf("\nThe trace's write alone: 250 bytes %d times a second and a sleep, nothing else, median of %d rounds\n",
                o.rate, o.rounds);
    std::printf("| into /dev/null | into a pipe | what the pipe adds | that against the bare client's OSC->MIDI |\n");
    std::printf("|---|---|---|---|\n| %.1f µs | %.1f µs | %.1f µs | %.2fx |\n", null_us, pipe_us, pipe_us - null_us,
                (pipe_us - null_us) / bare[1]);
    std::printf("(preempted %.2f times a write into /dev/null, %.2f into the pipe)\n", median(loop_preempted[0]),
                median(loop_preempted[1]));
    if (o.strace_rate > 0) {
        options_t slow = o;
        slow.rate = o.strace_rate;
        slow.seconds = o.strace_seconds;
        std::printf("\nSystem calls per delivered message under strace -f -c, %d messages/s, %.0f s each way\n",
                    slow.rate, slow.seconds);
        std::printf("| | MIDI->OSC | OSC->MIDI |\n|---|---|---|\n");
        for (const row r : {row::dev_null, row::piped, row::quiet, row::quiet_peers, row::bare}) {
            if (r == row::quiet_peers && o.peers == 1) continue;
            const figures_t f = measure(slow, r, self, true, o.proxy);
            const std::string name = r == row::quiet_peers ? slot_name(kPeersSlot) : kRowNames[static_cast<int>(r)];
            std::printf("| %s | %.2f (%s) | %.2f (%s) |\n", name.c_str(), f.calls[0].total, f.calls[0].top.c_str(),
                        f.calls[1].total, f.calls[1].top.c_str());
        }
    }
    return lost ? 1 : 0;
}
