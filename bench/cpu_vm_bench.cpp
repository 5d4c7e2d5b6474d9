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
// preempt the writer that woke it: the piped rows then show what the pipe costs without it.
//
//   cpu_vm_bench --proxy PATH [--before PATH] [--rate N] [--seconds S] [--rounds R] [--strace-rate N] [--strace-seconds S]
//                [--batch-reader 0|1]
//   cpu_vm_bench --bare PEER_PORT LOCAL_PORT SOURCE_CLIENT:PORT DEST_CLIENT:PORT   (the bare client)
//   cpu_vm_bench --write-loop RATE COUNT   (the floor's loop: its standard output is the sink)
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "procfs.h"
#include "udp.h"

extern char** environ;

const char* const bench::program_name = "cpu_vm_bench";

namespace {

using namespace bench;

struct options_t {
    std::string proxy;
    std::string before;  // measured beside `proxy` when given
    std::string in = "5", out = "2";                    // VirMIDI 0-1 in, VirMIDI 0-0 out, as PortMidi numbers them
    std::string write_device = "/dev/snd/midiC0D1";     // the rawmidi side of the input port
    std::string read_device = "hw:0,0";                 // the rawmidi side of the output port
    std::string source = "17:0", dest = "16:0";         // their sequencer ports
    int rate = 2000;
    double seconds = 3;
    int rounds = 5;
    // The system calls are counted apart, slowly: strace costs the emulated VM so much that at a
    // higher rate the bridge falls behind and each call serves several messages (0: not counted).
    int strace_rate = 50;
    double strace_seconds = 4;
    // The trace's reader as SCHED_BATCH, which the kernel never lets preempt on its wake-up: what
    // the pipe costs the bridge when its reader waits for the bridge to sleep.
    bool batch_reader = false;
};

// --- the bare client -------------------------------------------------------------------------

constexpr uint8_t kNoteDatagramHead[] = {'/', '1', '/', 'n', 'o', 't', 'e', 0, ',', 'i', 'i', 0};

int run_bare(int peer_port, int local_port, const char* source, const char* dest) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return 1;
    // Room for a burst, as PortMidi's input has: a bare client that loses events measures nothing.
    snd_seq_set_client_pool_input(seq, 2000);
    snd_seq_set_input_buffer_size(seq, 1 << 16);
    const int port = snd_seq_create_simple_port(seq, "bare", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_READ,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_addr_t from{}, to{};
    if (snd_seq_parse_address(seq, &from, source) < 0 || snd_seq_parse_address(seq, &to, dest) < 0) return 1;
    snd_seq_connect_from(seq, port, from.client, from.port);
    snd_seq_connect_to(seq, port, to.client, to.port);
    const int udp = udp_socket(static_cast<uint16_t>(local_port));
    // The proxy's socket buffer: a stall of the emulated VM must not drop datagrams at the bare
    // client's socket alone.
    const int receive_buffer = 4 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(peer_port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pollfd fds[2] = {{udp, POLLIN, 0}, {}};
    snd_seq_poll_descriptors(seq, &fds[1], 1, POLLIN);
    uint8_t datagram[64];
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) {
            const ssize_t n = recv(udp, datagram, sizeof datagram, MSG_DONTWAIT);
            if (n == 20 && std::memcmp(datagram, kNoteDatagramHead, sizeof kNoteDatagramHead) == 0) {
                snd_seq_event_t ev{};
                snd_seq_ev_set_source(&ev, port);
                snd_seq_ev_set_subs(&ev);
                snd_seq_ev_set_direct(&ev);
                snd_seq_ev_set_noteon(&ev, 0, datagram[15], datagram[19]);
                snd_seq_event_output_direct(seq, &ev);
            }
        }
        if (fds[1].revents != 0) {
            snd_seq_event_t* ev = nullptr;
            while (snd_seq_event_input(seq, &ev) >= 0 && ev != nullptr) {
                if (ev->type != SND_SEQ_EVENT_NOTEON) continue;
                // The proxy's datagram for one note: a bundle of one /midi1 ,m message.
                uint8_t out[48] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16,
                                   '/', 'm', 'i', 'd', 'i', '1', 0, 0, ',', 'm', 0, 0};
                out[32] = 0x90;
                out[33] = ev->data.note.note;
                out[34] = ev->data.note.velocity;
                sendto(udp, out, 36, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            }
        }
    }
}

// --- the loads -------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail(std::string("cannot start ") + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// After the last message: until all `count` have arrived, or `delivered` stopped growing for a
// second. The emulated VM can stall a bridge for longer than any fixed wait; what it still holds
// then is late, not lost, and its CPU is counted with it.
void await_delivery(const std::atomic<long>& delivered, long count) {
    long seen = delivered.load();
    for (int quiet_ms = 0; seen < count && quiet_ms < 1000; quiet_ms += 10) {
        usleep(10000);
        const long now = delivered.load();
        if (now != seen) quiet_ms = 0;
        seen = now;
    }
    usleep(20000);  // a message that came with the last one is counted too
}

void sleep_until(timespec& next, long period_ns) {
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

// The trace's write alone, as a program of its own: one datagram's trace (its five lines, about
// 250 bytes) written to standard output at `rate`, `count` times, sleeping in between, and
// nothing else. Into a pipe, each write also wakes the reader, as the proxy's write once per
// wake-up does: what no writer of a line per message can avoid.
int run_write_loop(int rate, int count) {
    char block[250];
    std::memset(block, 'x', sizeof block);
    block[sizeof block - 1] = '\n';
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        if (write(1, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return 1;
        sleep_until(next, 1000000000L / rate);
    }
    return 0;
}

// MIDI->OSC: note-ons written to the input's rawmidi side; the datagrams counted at the peer.
long midi_to_osc(const options_t& o, int peer, int count) {
    const int raw = open(o.write_device.c_str(), O_WRONLY);
    if (raw < 0) fail("cannot open " + o.write_device);
    std::atomic<long> received{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        uint8_t buffer[256];
        while (!done.load()) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            // The proxy sends up to 8 messages a bundle, the bare client one: the messages count.
            for (ssize_t at = 0; at + 10 <= n; at += 4) {
                if (std::memcmp(buffer + at, "/midi1\0\0,m", 10) == 0) received.fetch_add(1);
            }
        }
    });
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        const uint8_t note[3] = {0x90, static_cast<uint8_t>(i % 128), 0x40};
        if (write(raw, note, 3) != 3) fail("rawmidi write failed");
        sleep_until(next, 1000000000L / o.rate);
    }
    await_delivery(received, count);
    done.store(true);
    counter.join();
    close(raw);
    return received.load();
}

// OSC->MIDI: /1/note datagrams to the bridge; the bytes read at the output's rawmidi side, whose
// buffer is enlarged so that a reader preempted in the emulated VM loses nothing.
long osc_to_midi(const options_t& o, int local_port, int count) {
    snd_rawmidi_t* raw = nullptr;
    if (snd_rawmidi_open(&raw, nullptr, o.read_device.c_str(), SND_RAWMIDI_NONBLOCK) < 0) {
        fail("cannot open " + o.read_device);
    }
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_malloc(&params);
    snd_rawmidi_params_current(raw, params);
    snd_rawmidi_params_set_buffer_size(raw, params, 1 << 20);
    snd_rawmidi_params(raw, params);
    snd_rawmidi_params_free(params);
    pollfd raw_poll{};
    snd_rawmidi_poll_descriptors(raw, &raw_poll, 1);
    std::atomic<long> bytes{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        uint8_t buffer[4096];
        while (!done.load()) {
            pollfd p = raw_poll;
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = snd_rawmidi_read(raw, buffer, sizeof buffer);
                // Data bytes: the rawmidi side may use running status, two of them a note.
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] < 0x80) bytes.fetch_add(1);
                }
            }
        }
    });
    const int sender = udp_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(local_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        uint8_t datagram[20] = {'/', '1', '/', 'n', 'o', 't', 'e', 0, ',', 'i', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0x40};
        datagram[15] = static_cast<uint8_t>(i % 128);
        sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sleep_until(next, 1000000000L / o.rate);
    }
    await_delivery(bytes, 2L * count);
    done.store(true);
    counter.join();
    close(sender);
    snd_rawmidi_close(raw);
    return bytes.load() / 2;
}

// System calls of `pid` (all its threads) while `load` runs, from strace's summary: the total
// and the five most frequent, each per delivered message.
struct calls_t {
    double total = 0;
    std::string top;
};

std::vector<pid_t> thread_ids(pid_t pid) {
    std::vector<pid_t> ids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::FILE* list = popen(("ls " + dir).c_str(), "r");
    if (list == nullptr) return {pid};
    long id = 0;
    while (std::fscanf(list, "%ld", &id) == 1) ids.push_back(static_cast<pid_t>(id));
    pclose(list);
    return ids;
}

template <typename Load>
calls_t count_calls(pid_t pid, Load load) {
    const std::string file = "/tmp/cpu_vm_bench.strace." + std::to_string(pid);
    // Every thread of it: -p takes one thread, and -f follows only threads started afterwards.
    std::vector<std::string> args = {"/usr/bin/strace", "-f", "-c", "-o", file};
    for (const pid_t tid : thread_ids(pid)) {
        args.push_back("-p");
        args.push_back(std::to_string(tid));
    }
    const pid_t tracer = spawn(args, 2);
    usleep(700000);  // attached to every thread
    const long delivered = std::max(1L, load());
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    calls_t calls;
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return calls;
    std::vector<std::pair<long, std::string>> counts;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char name[64] = "";
        double percent = 0, seconds = 0;
        long per_call = 0, number = 0, errors = 0;
        // "% time seconds usecs/call calls [errors] syscall"
        if (std::sscanf(line, "%lf %lf %ld %ld %ld %63s", &percent, &seconds, &per_call, &number, &errors, name) == 6 ||
            std::sscanf(line, "%lf %lf %ld %ld %63s", &percent, &seconds, &per_call, &number, name) == 5) {
            if (std::strcmp(name, "total") == 0) {
                calls.total = static_cast<double>(number) / static_cast<double>(delivered);
            } else {
                counts.emplace_back(number, name);
            }
        }
    }
    std::fclose(f);
    unlink(file.c_str());
    std::sort(counts.rbegin(), counts.rend());
    for (size_t i = 0; i < counts.size() && i < 5; ++i) {
        char piece[96];
        std::snprintf(piece, sizeof piece, "%s%s %.2f", i == 0 ? "" : ", ", counts[i].second.c_str(),
                      static_cast<double>(counts[i].first) / static_cast<double>(delivered));
        calls.top += piece;
    }
    return calls;
}

// Where a child's standard output goes: /dev/null, or a pipe that a thread here reads at once.
class trace_sink_t {
public:
    trace_sink_t(bool piped, bool batch_reader) {
        if (!piped) {
            write_end_ = open("/dev/null", O_WRONLY);
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) fail("pipe");
        read_end_ = fds[0];
        write_end_ = fds[1];
        reader_ = std::thread([fd = read_end_, batch_reader] {
            const sched_param normal{};
            if (batch_reader && sched_setscheduler(0, SCHED_BATCH, &normal) != 0) fail("SCHED_BATCH refused");
            char buffer[65536];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    trace_sink_t(const trace_sink_t&) = delete;
    trace_sink_t& operator=(const trace_sink_t&) = delete;
    ~trace_sink_t() { finish(); }

    int write_end() const { return write_end_; }
    // The child has its own copy: the pipe ends when the child does.
    void child_started() {
        if (write_end_ >= 0) close(write_end_);
        write_end_ = -1;
    }
    // After the child ended: the reader has read everything.
    void finish() {
        child_started();
        if (reader_.joinable()) reader_.join();
        if (read_end_ >= 0) close(read_end_);
        read_end_ = -1;
    }

private:
    int write_end_ = -1;
    int read_end_ = -1;
    std::thread reader_;
};

struct write_loop_t {
    double us = 0;         // CPU per write (user and system time of the whole process)
    double preempted = 0;  // involuntary context switches per write
};

write_loop_t write_loop(const options_t& o, const std::string& self, bool piped) {
    const int count = static_cast<int>(o.rate * o.seconds);
    trace_sink_t sink(piped, o.batch_reader);
    const pid_t pid = spawn({self, "--write-loop", std::to_string(o.rate), std::to_string(count)},
                            sink.write_end());
    sink.child_started();
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    sink.finish();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the write loop failed");
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return {seconds * 1e6 / count, static_cast<double>(usage.ru_nivcsw) / count};
}

enum class row { dev_null, piped, quiet, bare };
constexpr const char* kRowNames[] = {"trace to /dev/null", "trace into a pipe", "-q", "bare client"};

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
    const int peer = udp_socket();
    const int receive_buffer = 4 << 20;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const int probe = udp_socket();
    const int local_port = port_of(probe);
    close(probe);
    trace_sink_t sink(r == row::piped, o.batch_reader);
    std::vector<std::string> args;
    if (r == row::bare) {
        args = {self, "--bare", std::to_string(port_of(peer)), std::to_string(local_port), o.source, o.dest};
    } else {
        args = {proxy, "127.0.0.1", std::to_string(port_of(peer)), std::to_string(local_port), "--in", o.in,
                "--out", o.out};
        if (r == row::quiet) args.push_back("-q");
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

// The rows of --proxy (slots 0-3, by `row`), then those of --before (4-6; the bare client once).
constexpr int kSlots = 7;
// How the tables list them: each --before row under its own, the bare client last.
constexpr int kTableOrder[] = {0, 4, 1, 5, 2, 6, 3};

std::string slot_name(int slot) { return std::string(kRowNames[slot % 4]) + (slot >= 4 ? " (before)" : ""); }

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
        else fail("unknown option " + name);
    }
    if (o.proxy.empty()) fail("--proxy PATH is needed");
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
    const long expected = static_cast<long>(o.rate * o.seconds);
    bool lost = false;
    for (int round = 0; round < o.rounds; ++round) {
        // Each round in another order: no row always follows the same one.
        for (size_t k = 0; k < order.size(); ++k) {
            const variant_t v = order[(k + static_cast<size_t>(round)) % order.size()];
            const figures_t f = measure(o, v.r, self, false, v.before ? o.before : o.proxy);
            const int slot = static_cast<int>(v.r) + (v.before ? 4 : 0);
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
        for (const row r : {row::dev_null, row::piped, row::quiet, row::bare}) {
            const figures_t f = measure(slow, r, self, true, o.proxy);
            std::printf("| %s | %.2f (%s) | %.2f (%s) |\n", kRowNames[static_cast<int>(r)], f.calls[0].total,
                        f.calls[0].top.c_str(), f.calls[1].total, f.calls[1].top.c_str());
        }
    }
    return lost ? 1 : 0;
}
