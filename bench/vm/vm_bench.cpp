// The MIDI input of the production executable on a real ALSA sequencer, against the VM's own
// floors measured in the same run (scripts/bench-vm runs it inside the VM of tests/alsa-vm;
// docs/performance.md says what each figure measures). Each measure runs for the proxy as it
// starts (on ALSA: waiting for input) and with --poll. Figures are reported, not checked; the run
// fails only if an event is lost or reordered.
//
//   vm_bench --proxy PATH [--in N --out N --write /dev/snd/midiCcDd --source C:P] [--samples N]
//            [--idle-seconds S]
//
// The floors, the proxy process, /proc and the table are those of every driver (bench/common/:
// floor.cpp, proxy_process.cpp, procfs.cpp, report.cpp); what is the VM's own is here.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arrivals.h"
#include "bench_support.h"
#include "floor.h"
#include "procfs.h"
#include "proxy_process.h"
#include "report.h"
#include "udp.h"

extern char** environ;

const char* const bench::program_name = "vm_bench";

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

// The proxy with --quiet, sending to `peer`.
proxy_process_t start_proxy(const options_t& o, bool poll, int peer) {
    const int probe = udp_socket();  // a free port for the proxy
    const std::string local = std::to_string(port_of(probe));
    close(probe);
    std::vector<std::string> args = {o.proxy, "127.0.0.1", std::to_string(port_of(peer)), local,
                                     "--in",  o.in,        "--out",                       o.out, "--quiet"};
    if (poll) args.push_back("--poll");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // The emulated VM starts slowly.
    return proxy_process_t(args, env, 20000000000u);
}

// Control changes B0 <seq & 7F> <seq >> 7> written one at a time at gaps of 2-4 ms; `written`
// gets the time before each write.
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
    // The last events' way out of the sequencer, before the readers are told to stop.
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
    return latencies(written, arrived);
}

struct input_result_t {
    stats_t latency;
    uint64_t sent = 0, received = 0, out_of_order = 0;
    double idle_cpu_pct = 0, idle_switches_per_s = 0;
    bool waits = false;  // the proxy did not say it polls instead
};

input_result_t measure_input(const options_t& o, bool poll) {
    const int peer = udp_socket();
    set_receive_timeout(peer, 200);
    proxy_process_t p = start_proxy(o, poll, peer);
    input_result_t r;
    r.waits = !poll && p.start_text().find("polling it every millisecond") == std::string::npos;
    sleep_ms(500);
    const cpu_t c0 = process_cpu(p.pid());
    const uint64_t w0 = now_ns();
    sleep_ms(o.idle_seconds * 1000);
    const cpu_t c1 = process_cpu(p.pid());
    const double wall = static_cast<double>(now_ns() - w0) / 1e9;
    r.idle_cpu_pct = 100 * (c1.stat_s - c0.stat_s) / wall;
    r.idle_switches_per_s = static_cast<double>(c1.switches - c0.switches) / wall;

    std::vector<uint64_t> written(o.samples, 0);
    std::atomic<bool> writing{true};
    arrivals_t in;
    std::thread receiver([&] {
        in = receive_arrivals(
            peer, o.samples,
            [&](uint8_t status, uint8_t data1, uint8_t data2) {
                return (status & 0xF0) == 0xB0 ? uint32_t{data1} | uint32_t{data2} << 7 : o.samples;
            },
            [&](const arrivals_t&) { return !writing.load(); });
    });
    write_control_changes(o, written);
    r.sent = o.samples;
    writing = false;
    receiver.join();
    p.stop();
    close(peer);
    r.received = in.received;
    r.out_of_order = in.out_of_order;
    r.latency = latencies(written, in.at);
    return r;
}

options_t parse(int argc, char** argv) {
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
                std::exit(2);
            }
        }
        else if (a == "--samples") o.samples = static_cast<uint32_t>(std::atoi(value().c_str()));
        else if (a == "--idle-seconds") o.idle_seconds = std::atof(value().c_str());
        else {
            std::fprintf(stderr, "usage: vm_bench --proxy PATH [--in N --out N --write DEV --source C:P] [--samples N] "
                                 "[--idle-seconds S]\n");
            std::exit(2);
        }
    }
    // Control changes number the events in 14 bits.
    if (o.proxy.empty() || o.samples == 0 || o.samples > 16384) {
        std::fprintf(stderr, "vm_bench: --proxy is needed; --samples 1..16384\n");
        std::exit(2);
    }
    return o;
}

void input_rows(const char* label, const input_result_t& r, const stats_t& half, double timer) {
    print_row(format("MIDI→OSC, %s (p50 / p99 / max)", label), p50_p99_max(r.latency), p50_p99(half),
              format("%.2f / %.2f", r.latency.p50 / half.p50, r.latency.p99 / half.p99), "≤ 1 / ≤ 2");
    print_row(format("idle CPU, %s (context switches /s)", label),
              format("%.2f %% of one core (%.0f /s)", r.idle_cpu_pct, r.idle_switches_per_s), format("%.2f %%", timer),
              format("%.3f", timer > 0 ? r.idle_cpu_pct / timer : 0.0), "≤ 0.2");
}

}  // namespace

int main(int argc, char** argv) {
    const options_t o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "floor: UDP ping-pong, one every 2 ms\n");
    const stats_t half = ping_pong(
        {.samples = o.samples, .interval_ns = 2000000u, .warm_up = 50, .echo_polls = true, .reply_timeout_ms = 200});
    std::fprintf(stderr, "floor: a bare 1 ms timer thread, %.0f s\n", o.idle_seconds);
    const double timer = bare_timer_cpu(o.idle_seconds);
    std::fprintf(stderr, "floor: the sequencer's delivery to a client of its own, %u events\n", o.samples);
    const stats_t sequencer = sequencer_floor(o);
    std::fprintf(stderr, "proxy, waiting for input: idle %.0f s, then %u events\n", o.idle_seconds, o.samples);
    const input_result_t waits = measure_input(o, false);
    std::fprintf(stderr, "proxy --poll: idle %.0f s, then %u events\n", o.idle_seconds, o.samples);
    const input_result_t polls = measure_input(o, true);

    print_header("measure (in the VM)", "floor");
    print_row("UDP half round trip, echo in poll() (p50 / p99 / max)", p50_p99_max(half));
    print_timer_row(timer);
    print_row("rawmidi write to a sequencer client's read (p50 / p99 / max)", p50_p99_max(sequencer));
    input_rows(waits.waits ? "waiting for input" : "default (it fell back to polling)", waits, half, timer);
    const double beyond50 = waits.latency.p50 - sequencer.p50, beyond99 = waits.latency.p99 - sequencer.p99;
    print_row("— of it beyond the sequencer's own delivery (p50 / p99)", format("%.1f / %.1f µs", beyond50, beyond99),
              p50_p99(half), format("%.2f / %.2f", beyond50 / half.p50, beyond99 / half.p99));
    input_rows("--poll", polls, half, timer);
    std::printf("\nchecks: received %llu of %llu (%llu out of order) waiting, %llu of %llu (%llu out of order) polling\n",
                static_cast<unsigned long long>(waits.received), static_cast<unsigned long long>(waits.sent),
                static_cast<unsigned long long>(waits.out_of_order), static_cast<unsigned long long>(polls.received),
                static_cast<unsigned long long>(polls.sent), static_cast<unsigned long long>(polls.out_of_order));
    const bool ok = waits.received == waits.sent && polls.received == polls.sent && waits.out_of_order == 0 &&
                    polls.out_of_order == 0;
    return ok ? 0 : 1;
}
