// The production executable side by side with osmid (m2o and o2m, the bridges a user would pick
// instead) and with a bare sequencer client of this benchmark's own (the floor: read an event,
// send a datagram; receive a datagram, write an event), on a real ALSA sequencer, in the same
// rounds. scripts/bench-vm-peers runs it inside the VM of tests/alsa-vm. Each round starts every
// bridge in turn (a new order each round), plays numbered notes through it at the rate both ways,
// and keeps each note's latency, the bridge's CPU per message (all its threads' run time over the
// messages delivered) and its resident memory. The first notes after a bridge starts are timed
// apart (--warm-up), and a round of the bare client before the first warms the VM's kernel paths. The proxy runs with -q and osmid with its log off
// (-m 6): neither prints a line a message. Figures are reported, not checked; the run fails only
// if notes are lost.
//
//   peers_vm_bench --proxy PATH [--m2o PATH --o2m PATH] [--rate N] [--seconds S] [--rounds R]
//                  [--worst N] [--warm-up N] [--bridges proxy,osmid,bare] [--dump DIR]
//   peers_vm_bench --bare PEER_PORT LOCAL_PORT SOURCE_CLIENT:PORT DEST_CLIENT:PORT   (the floor)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bare_client.h"
#include "bench_support.h"
#include "cpu_loads.h"
#include "peer_loads.h"
#include "peers_report.h"
#include "procfs.h"
#include "udp.h"

const char* const bench::program_name = "peers_vm_bench";

namespace {

using namespace bench;
using namespace peers_bench;

enum class bridge { proxy, osmid, bare };

struct options_t {
    std::string proxy, m2o = "/usr/bin/m2o", o2m = "/usr/bin/o2m";
    std::string in = "5", out = "2";                 // VirMIDI 0-1 in, VirMIDI 0-0 out, as PortMidi numbers them
    std::string in_name = "VirMIDI 0-1", out_name = "VirMIDI 0-0";  // as osmid names them
    std::string source = "17:0", dest = "16:0";     // their sequencer ports
    int rate = 2000;
    double seconds = 3;
    int rounds = 5;
    int worst = 3;  // the slowest notes of each round and way listed
    int warm_up = 100;  // notes each way before the timed ones; the first one's latency is shown apart
    std::string dump;  // a folder for every note's times, a file a round, bridge and way
    bool measured[kBridges] = {true, true, true};  // --bridges: which of them
};

// --bridges proxy,osmid,bare (any of them, in any order).
void choose_bridges(options_t& o, const std::string& list) {
    constexpr const char* kKeys[kBridges] = {"proxy", "osmid", "bare"};
    for (int b = 0; b < kBridges; ++b) o.measured[b] = ("," + list + ",").find(std::string(",") + kKeys[b] + ",") != std::string::npos;
}

// The bridge's processes, started; their standard output goes to /dev/null.
std::vector<pid_t> start_bridge(const options_t& o, bridge b, const std::string& self, int peer_port, int local_port) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<pid_t> pids;
    const std::string peer = std::to_string(peer_port), local = std::to_string(local_port);
    switch (b) {
        case bridge::proxy:
            pids.push_back(cpu_bench::spawn({o.proxy, "127.0.0.1", peer, local, "--in", o.in, "--out", o.out, "-q"}, null_fd));
            break;
        case bridge::osmid:
            pids.push_back(cpu_bench::spawn({o.m2o, "-i", o.in_name, "-o", peer, "-m", "6"}, null_fd));
            pids.push_back(cpu_bench::spawn({o.o2m, "-o", o.out_name, "-i", local, "-L", "-m", "6"}, null_fd));
            break;
        case bridge::bare:
            pids.push_back(cpu_bench::spawn({self, "--bare", peer, local, o.source, o.dest}, null_fd));
            break;
    }
    close(null_fd);
    return pids;
}

void stop_bridge(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) kill(pid, SIGTERM);
    for (const pid_t pid : pids) {
        int status = 0;
        for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
            if (waited_ms == 3000) kill(pid, SIGKILL);
            usleep(10000);
        }
    }
}

double run_time_s(const std::vector<pid_t>& pids) {
    double s = 0;
    for (const pid_t pid : pids) s += process_cpu(pid).schedstat_s;
    return s;
}

// Every note's number, when it was sent and when it arrived (CLOCK_MONOTONIC ns; 0: never), under
// a line with the bridge's process ids.
void dump_notes(const options_t& o, int round, bridge b, int way, const std::vector<pid_t>& pids, const timed_notes_t& t) {
    if (o.dump.empty() || round < 0) return;
    const std::string path = o.dump + "/round" + std::to_string(round + 1) + "-" + std::to_string(static_cast<int>(b)) +
                             "-" + std::to_string(way) + ".txt";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) fail("cannot write " + path);
    std::fprintf(f, "# %s %s, pids", kBridgeNames[static_cast<int>(b)], kWayNames[way]);
    for (const pid_t pid : pids) std::fprintf(f, " %d", static_cast<int>(pid));
    std::fprintf(f, "\n");
    for (size_t i = 0; i < t.sent.size(); ++i) {
        std::fprintf(f, "%zu %llu %llu\n", i, static_cast<unsigned long long>(t.sent[i]),
                     static_cast<unsigned long long>(t.arrived[i]));
    }
    std::fclose(f);
}

round_t measure(const options_t& o, int round, bridge b, const std::string& self) {
    const int peer = peer_socket();
    const int local_port = free_port();
    const std::vector<pid_t> pids = start_bridge(o, b, self, port_of(peer), local_port);
    usleep(2000000);  // started, the ports opened and subscribed (the emulated VM starts slowly)
    load_options_t load;
    load.rate = o.rate;
    load.count = std::min(kMostNotes, static_cast<int>(o.rate * o.seconds));
    const dialect d = b == bridge::osmid ? dialect::osmid : dialect::proxy;
    round_t r;
    // The first notes after the start run code and touch memory for the first time: they are
    // played and timed apart, and the timed load starts once the bridge is warm.
    if (o.warm_up > 0) {
        load_options_t warm = load;
        warm.count = o.warm_up;
        const timed_notes_t first[2] = {timed_midi_to_osc(warm, d, peer),
                                        timed_osc_to_midi(warm, d, local_port)};
        for (int w = 0; w < 2; ++w) {
            if (first[w].arrived[0] != 0) r.first_us[w] = static_cast<double>(first[w].arrived[0] - first[w].sent[0]) / 1e3;
        }
        usleep(300000);
    }
    const double before = run_time_s(pids);
    const timed_notes_t in = timed_midi_to_osc(load, d, peer);
    const double between = run_time_s(pids);
    const timed_notes_t out = timed_osc_to_midi(load, d, local_port);
    const double after = run_time_s(pids);
    for (const pid_t pid : pids) {
        r.rss_kib.push_back(status_kib(pid, "VmRSS:"));
        r.hwm_kib.push_back(status_kib(pid, "VmHWM:"));
        r.anon_kib.push_back(status_kib(pid, "RssAnon:"));
    }
    dump_notes(o, round, b, 0, pids, in);
    dump_notes(o, round, b, 1, pids, out);
    r.way[0] = summarize_way(in, o.rate, between - before, o.worst);
    r.way[1] = summarize_way(out, o.rate, after - between, o.worst);
    stop_bridge(pids);
    close(peer);
    return r;
}

options_t parse(int argc, char** argv) {
    options_t o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--proxy") o.proxy = value;
        else if (name == "--m2o") o.m2o = value;
        else if (name == "--o2m") o.o2m = value;
        else if (name == "--rate") o.rate = std::atoi(value.c_str());
        else if (name == "--seconds") o.seconds = std::atof(value.c_str());
        else if (name == "--rounds") o.rounds = std::atoi(value.c_str());
        else if (name == "--worst") o.worst = std::atoi(value.c_str());
        else if (name == "--warm-up") o.warm_up = std::atoi(value.c_str());
        else if (name == "--dump") o.dump = value;
        else if (name == "--bridges") choose_bridges(o, value);
        else fail_msg("unknown option " + name);
    }
    if (o.proxy.empty()) fail_msg("--proxy PATH is needed");
    if (o.rate <= 0 || o.seconds <= 0 || o.rounds <= 0 || o.worst < 0) fail_msg("--rate, --seconds, --rounds want > 0");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--bare") == 0) {
        return cpu_bench::run_bare(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
    }
    const options_t o = parse(argc, argv);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) fail("cannot find myself");
    std::vector<round_t> rounds[kBridges];
    const long expected = std::min(kMostNotes, static_cast<int>(o.rate * o.seconds));
    bool lost = false;
    // The emulated VM runs each kernel path slowly the first time (its first loopback datagram
    // spent 5-9 ms in sendto): a round of the bare client, not counted, runs them before any
    // bridge is timed.
    std::fprintf(stderr, "warming the VM up: a round of the bare client, not counted\n");
    measure(o, -1, bridge::bare, self);
    for (int round = 0; round < o.rounds; ++round) {
        for (int k = 0; k < kBridges; ++k) {
            const int b = (k + round) % kBridges;
            if (!o.measured[b]) continue;
            std::fprintf(stderr, "round %d: %s\n", round + 1, kBridgeNames[b]);
            rounds[b].push_back(measure(o, round, static_cast<bridge>(b), self));
            for (int w = 0; w < 2; ++w) {
                const long delivered = rounds[b].back().way[w].delivered;
                if (delivered == expected) continue;
                std::printf("round %d, %s, %s: %ld of %ld delivered\n", round + 1, kBridgeNames[b], kWayNames[w],
                            delivered, expected);
                lost = true;
            }
        }
    }
    const report_options_t shown{o.rate, o.rounds, o.worst, o.seconds};
    print_summary(shown, rounds);
    print_slowest(shown, rounds);
    return lost ? 1 : 0;
}
