/*
 * Prints the results of both proxy runs beside the floor and decides whether the benchmark's
 * checks passed. Each row helper formats one kind of measurement, dividing it by its floor or
 * fixed target and marking whether the bound holds. Those marks are for the reader only: the
 * returned value depends on losses, wrong writes, ordering, trace output and clean exits, not on
 * speed.
 */
#include "e2e_report.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "report.h"

namespace e2e {
namespace {

using namespace bench;

void osc_row(const char* rate, const char* label, const osc_midi_t& m, const stats_t& half_rtt) {
    // The 99th percentiles are compared with each other: 60 µs over a floor of 30 µs gives 2.00,
    // which still meets the bound.
    const double ratio = m.latency.p99 / half_rtt.p99;
    print_row(format("OSC→MIDI latency at %s, %s (p50 / p99 / max)", rate, label), p50_p99_max(m.latency),
              format("%.1f µs", half_rtt.p99), format("%.2f", ratio), format("≤ 2: %s", mark(ratio <= 2.0)));
}

void split_row(const char* label, const osc_midi_t& m) {
    // The 100 µs in the label repeats kNearPollNs of e2e_loads.cpp, so the two must change
    // together. This row has no floor or target of its own.
    print_row(format("— of it at %s, written within 100 µs after a Pm_Read / the others (n: p99)", label),
              format("%zu: %.1f µs / %zu: %.1f µs", m.near_poll.n, m.near_poll.p99, m.away.n, m.away.p99));
}

void rate_row(const char* label, const sustained_t& s, double plain_rate, double target) {
    // 120000/s against a plain 200000/s gives 0.600, enough for the traced run's 0.5 but not for
    // the 0.8 asked of --quiet.
    const double ratio = s.rate / plain_rate;
    const std::string loss =
        s.first_fail > 0 ? "first loss at " + std::to_string(static_cast<long>(s.first_fail)) + " /s" : "no loss seen";
    print_row(format("sustained OSC→MIDI rate, nothing lost, %s", label),
              format("%.0f /s%s (%s)", s.rate, s.sender_limited ? " (sender limited)" : "", loss.c_str()),
              format("%.0f /s", plain_rate), format("%.3f", ratio), format("≥ %.1f: %s", target, mark(ratio >= target)));
}

// Needs the phases that --latency-only skips; in that mode these fields hold their zero defaults,
// so report() leaves the rows out.
void full_rows(const floors_t& floor, const run_t& traced, const run_t& quiet) {
    const double plain_rate = floor.plain.received_per_s;
    rate_row("trace into a pipe", traced.sustained, plain_rate, 0.5);
    rate_row("--quiet", quiet.sustained, plain_rate, 0.8);
    // MIDI->OSC crosses the proxy's poll() as the floor's echo does.
    const stats_t& in = traced.midi_osc.latency;
    const stats_t& hp = floor.half_rtt_poll;
    // Median and 99th percentile are each held against the same figure of the floor, and both
    // bounds must be met.
    const double in50 = in.p50 / hp.p50, in99 = in.p99 / hp.p99;
    print_row("MIDI→OSC latency at 500/s, trace into a pipe (p50 / p99 / max)", p50_p99_max(in), p50_p99(hp),
              format("%.2f / %.2f", in50, in99), format("≤ 1 / ≤ 2: %s", mark(in50 <= 1.0 && in99 <= 2.0)));
    // Only the traced run has an idle window. The verdict uses the /proc stat figure, with
    // schedstat shown beside it: 0.05 % against the 0.1 % target gives 0.50.
    const idle_t& idle = traced.idle;
    print_row(format("idle CPU over %.0f s, /proc stat (schedstat)", idle.seconds),
              format("%.2f %% (%.3f %%) of one core", idle.cpu_stat_pct, idle.cpu_sched_pct), "0.1 %",
              format("%.2f", idle.cpu_stat_pct / 0.1), format("≤ 1: %s", mark(idle.cpu_stat_pct <= 0.1)));
    print_row("— of it: available to read / read to peer (p50 / p99)",
              p50_p99(traced.midi_osc.wait_for_poll) + ", " + p50_p99(traced.midi_osc.poll_to_peer));
    print_row("idle polls (reads that found nothing) / context switches per second",
              format("%.0f / %.0f", idle.polls_per_s, idle.switches_per_s));
    print_timer_row(floor.timer_cpu);
    // The larger peak of the two runs counts, with the shared memory left in: 5120 KiB is 5.00
    // MiB, a ratio of 0.83.
    const double peak_mib = static_cast<double>(std::max(traced.vm_hwm_kib, quiet.vm_hwm_kib)) / 1024.0;
    print_row("peak RSS (VmHWM; of it the stand-in's shared memory)",
              format("%.2f MiB (%ld KiB)", peak_mib, std::max(traced.rss_shmem_kib, quiet.rss_shmem_kib)), "6 MiB",
              format("%.2f", peak_mib / 6.0), format("≤ 1: %s", mark(peak_mib < 6.0)));
}

// uint64_t may be unsigned long, which does not match %llu without a cast.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

bool report(const options_t& o, const floors_t& floor, const run_t& traced, const run_t& quiet) {
    print_header("measure", "floor / target");
    print_row("loopback ping-pong, half round trip (p50 / p99 / max)", p50_p99_max(floor.half_rtt));
    print_row("— the echo waiting in poll() then recvfrom, as the proxy does", p50_p99_max(floor.half_rtt_poll));
    print_row("loopback sendto/recv, 16-byte datagrams",
              format("%.0f /s received (%.0f /s sent)", floor.plain.received_per_s, floor.plain.sent_per_s));
    osc_row("1000/s", "trace into a pipe", traced.osc_midi, floor.half_rtt);
    osc_row("1000/s", "--quiet", quiet.osc_midi, floor.half_rtt);
    osc_row("2000/s", "trace into a pipe", traced.osc_midi_fast, floor.half_rtt);
    osc_row("2000/s", "--quiet", quiet.osc_midi_fast, floor.half_rtt);
    split_row("2000/s, trace into a pipe", traced.osc_midi_fast);
    split_row("2000/s, --quiet", quiet.osc_midi_fast);
    // The rows above rest on the floor and the OSC->MIDI latency phases, which run in either mode.
    if (!o.latency_only) full_rows(floor, traced, quiet);

    std::printf("\nchecks: OSC->MIDI latency phases lost %llu/%llu, wrong %llu/%llu; MIDI->OSC received %llu of %llu "
                "(%llu out of order); trace read %llu bytes; clean exits %s/%s\n",
                ull(traced.osc_midi.lost + traced.osc_midi_fast.lost), ull(quiet.osc_midi.lost + quiet.osc_midi_fast.lost),
                ull(traced.osc_midi.wrong + traced.osc_midi_fast.wrong),
                ull(quiet.osc_midi.wrong + quiet.osc_midi_fast.wrong), ull(traced.midi_osc.received),
                ull(traced.midi_osc.sent), ull(traced.midi_osc.out_of_order), ull(traced.trace_bytes),
                traced.clean_exit ? "yes" : "NO", quiet.clean_exit ? "yes" : "NO");
    // Looks at the latency phases only. Losses in the rate search do not count here, since that
    // search raises the rate until something is lost.
    auto clean = [](const run_t& r) {
        return r.clean_exit && r.osc_midi.wrong + r.osc_midi_fast.wrong == 0 && r.osc_midi.lost + r.osc_midi_fast.lost == 0;
    };
    // With --latency-only both MIDI->OSC counts are 0 and compare equal, so the check still works.
    // The trace must have produced output in either mode, which is why run_proxy reads its size
    // before returning early.
    const bool ok = clean(traced) && clean(quiet) && traced.midi_osc.received == traced.midi_osc.sent &&
                    traced.midi_osc.out_of_order == 0 && traced.trace_bytes > 0;
    if (!ok) std::printf("e2e_driver: a correctness check failed (see above)\n");
    return ok;
}

}  // namespace e2e
