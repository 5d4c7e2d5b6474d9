// The phases the end-to-end driver runs against one proxy: the idle window, OSC->MIDI and
// MIDI->OSC latency, and the search for the highest rate at which nothing is lost.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "e2e_proxy.h"

namespace e2e {

struct idle_t {
    double seconds = 0, cpu_stat_pct = 0, cpu_sched_pct = 0, polls_per_s = 0, switches_per_s = 0;
};

idle_t measure_idle(proxy_t& p, double seconds);

struct osc_midi_t {
    bench::stats_t latency;
    bench::stats_t near_poll;  // of them, written soon after a Pm_Read of the input's thread
    bench::stats_t away;       // the others
    uint64_t lost = 0, wrong = 0;
};

// One datagram every `interval_ns`, from just before sendto to the stand-in's Pm_Write.
osc_midi_t osc_to_midi_latency(proxy_t& p, uint32_t samples, uint64_t interval_ns);

struct midi_osc_t {
    bench::stats_t latency;
    bench::stats_t wait_for_poll;  // available -> Pm_Read returned it
    bench::stats_t poll_to_peer;   // Pm_Read -> received by the peer
    uint64_t sent = 0, received = 0, out_of_order = 0;
};

// Input events at 500 per second on average, each available from a random time.
midi_osc_t midi_to_osc_latency(proxy_t& p, uint32_t samples);

struct trial_t {
    double rate = 0, achieved = 0;
    bool pass = false, sender_limited = false;
    uint64_t sent = 0, written = 0, wrong = 0;
    long drops = 0;
    double cpu_us_per_datagram = 0, switches_per_datagram = 0;  // the receive loop's thread
};

struct sustained_t {
    double rate = 0;  // highest passing rate
    double first_fail = 0;
    bool sender_limited = false;
    std::vector<trial_t> trials;
};

// Doubles from `start` up to `ceiling` until a trial fails, then bisects; each trial's line goes
// to standard error.
sustained_t find_sustained(proxy_t& p, double start, double ceiling, double seconds, int max_trials);

}  // namespace e2e
