// End-to-end benchmark of the proxy's executable over loopback UDP, against the floor measured in
// the same run (scripts/bench-e2e runs it; docs/performance.md says what each figure measures).
// The executable is the production one with the device stand-in preloaded (--preload), or the
// proxy's main on the bench double (midi-osc-proxy-bench). The proxy runs twice, its trace going
// into a pipe, then with --quiet; --smoke runs every phase once, briefly.
//
//   e2e_driver --proxy PATH [--preload SO] [--poll] [--smoke] [--trial-seconds S] [--idle-seconds S]
//              [--latency-only] [--latency-samples N]
//
// Here: the command line and the order of the phases. floor.cpp measures the floor,
// e2e_loads.cpp the phases, e2e_report.cpp prints the table.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e_report.h"

const char* const bench::program_name = "e2e_driver";

namespace {

using namespace e2e;

e2e::run_t run_proxy(const options_t& o, bool quiet, bool idle, double ceiling) {
    e2e::run_t r;
    r.quiet = quiet;
    std::fprintf(stderr, "proxy%s:\n", quiet ? " --quiet" : ", trace into a pipe");
    proxy_t p(o, quiet);
    if (idle) {
        std::fprintf(stderr, "  idle %.0f s\n", o.idle_seconds);
        r.idle = measure_idle(p, o.idle_seconds);
        r.idle_measured = true;
    }
    std::fprintf(stderr, "  OSC->MIDI latency, %u datagrams at 1000/s\n", o.latency_samples);
    r.osc_midi = osc_to_midi_latency(p, o.latency_samples, 1000000u);
    std::fprintf(stderr, "  OSC->MIDI latency, %u datagrams at 2000/s\n", o.latency_samples);
    r.osc_midi_fast = osc_to_midi_latency(p, o.latency_samples, 500000u);
    if (o.latency_only) {
        r.trace_bytes = p.trace_bytes();  // the checks want the trace read, in this mode as well
        r.clean_exit = p.stop();
        return r;
    }
    if (!quiet) {
        std::fprintf(stderr, "  MIDI->OSC latency, %u events at 500/s\n", o.input_samples);
        r.midi_osc = midi_to_osc_latency(p, o.input_samples);
    }
    std::fprintf(stderr, "  sustained rate, %.2f s per trial\n", o.trial_seconds);
    r.sustained = find_sustained(p, std::min(20000.0, ceiling), ceiling, o.trial_seconds, o.smoke ? 2 : 14);
    r.vm_hwm_kib = p.status_kib("VmHWM:");
    r.rss_shmem_kib = p.status_kib("RssShmem:");
    r.trace_bytes = p.trace_bytes();
    r.clean_exit = p.stop();
    return r;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: e2e_driver --proxy PATH [--preload SO] [--poll] [--smoke] [--trial-seconds S] [--idle-seconds S]\n"
                 "                  [--latency-only] [--latency-samples N]\n");
    std::exit(2);
}

options_t parse(int argc, char** argv) {
    options_t o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
    if (o.smoke) {
        o.trial_seconds = 0.05;
        o.idle_seconds = 0.5;
        o.latency_samples = 100;
        o.input_samples = 50;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const options_t o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    floors_t floor;
    std::fprintf(stderr, "floor: UDP ping-pong, 1 per ms\n");
    floor.half_rtt = bench::ping_pong({.samples = o.latency_samples});
    floor.half_rtt_poll = bench::ping_pong({.samples = o.latency_samples, .echo_polls = true});
    std::fprintf(stderr, "floor: sendto/recv blast\n");
    floor.plain = bench::blast(o.smoke || o.latency_only ? 0.1 : 2.0);
    // The rate search goes no higher than half again what loopback carries without the proxy.
    const double ceiling = std::max(40000.0, 1.5 * floor.plain.received_per_s);
    std::fprintf(stderr, "floor: a bare 1 ms timer thread, %.0f s\n", o.idle_seconds);
    floor.timer_cpu = o.latency_only ? 0.0 : bench::bare_timer_cpu(o.idle_seconds);

    const e2e::run_t traced = run_proxy(o, false, !o.latency_only, ceiling);
    const e2e::run_t quiet = run_proxy(o, true, false, ceiling);
    return report(o, floor, traced, quiet) ? 0 : 1;
}
