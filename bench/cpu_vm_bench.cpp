// CPU per message of the production executable on a real ALSA sequencer, both ways, against a
// bare sequencer client of this benchmark's own that only bridges (MIDI->OSC: read an event, send
// a datagram; OSC->MIDI: receive a datagram, write an event). scripts/bench-vm-cpu runs it inside
// the VM of tests/alsa-vm. Rows: the trace to /dev/null, the trace into a pipe that this process
// reads, --quiet, and the bare client; the rounds interleave, and each figure is the median of
// the rounds. Figures are reported, not checked; the run fails only if messages are lost.
//
//   cpu_vm_bench --proxy PATH [--rate N] [--seconds S] [--rounds R]
//   cpu_vm_bench --bare PEER_PORT LOCAL_PORT SOURCE_CLIENT:PORT DEST_CLIENT:PORT   (the bare client)
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
    std::string in = "5", out = "2";                    // VirMIDI 0-1 in, VirMIDI 0-0 out, as PortMidi numbers them
    std::string write_device = "/dev/snd/midiC0D1";     // the rawmidi side of the input port
    std::string read_device = "/dev/snd/midiC0D0";      // the rawmidi side of the output port
    std::string source = "17:0", dest = "16:0";         // their sequencer ports
    int rate = 2000;
    double seconds = 3;
    int rounds = 5;
};

// --- the bare client -------------------------------------------------------------------------

constexpr uint8_t kNoteDatagramHead[] = {'/', '1', '/', 'n', 'o', 't', 'e', 0, ',', 'i', 'i', 0};

int run_bare(int peer_port, int local_port, const char* source, const char* dest) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return 1;
    const int port = snd_seq_create_simple_port(seq, "bare", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_READ,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_addr_t from{}, to{};
    if (snd_seq_parse_address(seq, &from, source) < 0 || snd_seq_parse_address(seq, &to, dest) < 0) return 1;
    snd_seq_connect_from(seq, port, from.client, from.port);
    snd_seq_connect_to(seq, port, to.client, to.port);
    const int udp = udp_socket(static_cast<uint16_t>(local_port));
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

void sleep_until(timespec& next, long period_ns) {
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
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
    usleep(300000);
    done.store(true);
    counter.join();
    close(raw);
    return received.load();
}

// OSC->MIDI: /1/note datagrams to the bridge; the bytes read at the output's rawmidi side.
long osc_to_midi(const options_t& o, int local_port, int count) {
    const int raw = open(o.read_device.c_str(), O_RDONLY | O_NONBLOCK);
    if (raw < 0) fail("cannot open " + o.read_device);
    std::atomic<long> bytes{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        uint8_t buffer[4096];
        while (!done.load()) {
            pollfd p{raw, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(raw, buffer, sizeof buffer);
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
    usleep(300000);
    done.store(true);
    counter.join();
    close(sender);
    close(raw);
    return bytes.load() / 2;
}

enum class row { dev_null, piped, quiet, bare };
constexpr const char* kRowNames[] = {"trace to /dev/null", "trace into a pipe", "-q", "bare client"};

struct figures_t {
    double us_per_message[2];  // MIDI->OSC, OSC->MIDI
    long delivered[2];
};

figures_t measure(const options_t& o, row r, const std::string& self) {
    const int peer = udp_socket();
    const int probe = udp_socket();
    const int local_port = port_of(probe);
    close(probe);
    int out_fd = open("/dev/null", O_WRONLY);
    int pipe_fds[2] = {-1, -1};
    std::atomic<bool> reading{true};
    std::thread reader;
    if (r == row::piped) {
        if (pipe(pipe_fds) != 0) fail("pipe");
        close(out_fd);
        out_fd = pipe_fds[1];
        reader = std::thread([&] {
            char buffer[65536];
            while (read(pipe_fds[0], buffer, sizeof buffer) > 0) {
            }
        });
    }
    std::vector<std::string> args;
    if (r == row::bare) {
        args = {self, "--bare", std::to_string(port_of(peer)), std::to_string(local_port), o.source, o.dest};
    } else {
        args = {o.proxy, "127.0.0.1", std::to_string(port_of(peer)), std::to_string(local_port), "--in", o.in,
                "--out", o.out};
        if (r == row::quiet) args.push_back("-q");
    }
    const pid_t pid = spawn(args, out_fd);
    close(out_fd);
    usleep(1500000);  // started, the devices opened
    const int count = static_cast<int>(o.rate * o.seconds);
    figures_t f{};
    double before = process_cpu(pid).schedstat_s;
    f.delivered[0] = midi_to_osc(o, peer, count);
    double after = process_cpu(pid).schedstat_s;
    f.us_per_message[0] = (after - before) * 1e6 / std::max(1L, f.delivered[0]);
    before = after;
    f.delivered[1] = osc_to_midi(o, local_port, count);
    after = process_cpu(pid).schedstat_s;
    f.us_per_message[1] = (after - before) * 1e6 / std::max(1L, f.delivered[1]);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (reader.joinable()) {
        reader.join();
        close(pipe_fds[0]);
    }
    close(peer);
    (void)reading;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--bare") == 0) return run_bare(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
    options_t o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--proxy") o.proxy = argv[i + 1];
        else if (name == "--rate") o.rate = std::atoi(argv[i + 1]);
        else if (name == "--seconds") o.seconds = std::atof(argv[i + 1]);
        else if (name == "--rounds") o.rounds = std::atoi(argv[i + 1]);
        else fail("unknown option " + name);
    }
    if (o.proxy.empty()) fail("--proxy PATH is needed");
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) fail("cannot find myself");
    std::vector<double> us[4][2];
    const long expected = static_cast<long>(o.rate * o.seconds);
    bool lost = false;
    for (int round = 0; round < o.rounds; ++round) {
        for (const row r : {row::bare, row::dev_null, row::piped, row::quiet}) {
            const figures_t f = measure(o, r, self);
            for (int way = 0; way < 2; ++way) {
                us[static_cast<int>(r)][way].push_back(f.us_per_message[way]);
                if (f.delivered[way] < expected) {
                    std::printf("%s, %s: %ld of %ld delivered\n", kRowNames[static_cast<int>(r)],
                                way == 0 ? "MIDI->OSC" : "OSC->MIDI", f.delivered[way], expected);
                    lost = true;
                }
            }
        }
    }
    std::printf("\nCPU per delivered message, %d messages/s each way, median of %d rounds (µs; ratio to the bare client)\n",
                o.rate, o.rounds);
    std::printf("| | MIDI->OSC | OSC->MIDI |\n|---|---|---|\n");
    const double bare[2] = {median(us[3][0]), median(us[3][1])};
    for (const row r : {row::dev_null, row::piped, row::quiet, row::bare}) {
        const int i = static_cast<int>(r);
        const double a = median(us[i][0]), b = median(us[i][1]);
        std::printf("| %s | %.1f (%.2fx) | %.1f (%.2fx) |\n", kRowNames[i], a, a / bare[0], b, b / bare[1]);
    }
    return lost ? 1 : 0;
}
