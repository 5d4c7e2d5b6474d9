// The side-by-side benchmark's figures: each round's notes summed up, and its tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peer_loads.h"

namespace peers_bench {

constexpr int kBridges = 3;
constexpr const char* kBridgeNames[kBridges] = {"midi-osc-proxy -q", "osmid (m2o, o2m; -m 6)", "bare client (floor)"};
constexpr const char* kWayNames[2] = {"MIDI->OSC", "OSC->MIDI"};

// A note of a round: its number, when it was sent (from the start of its load), its latency, and
// whether the benchmark's own writer stalled while it was on its way: a gap between two of its
// sends of more than three periods, which no bridge causes (the emulated VM stops both its CPUs
// now and then for milliseconds, and shows no event of any kind meanwhile).
struct note_t {
    int index = 0;
    double at_ms = 0, latency_us = 0;
    bool writer_stalled = false;
};

struct way_t {
    std::vector<double> latencies_us;  // of the notes that arrived
    std::vector<note_t> slowest;       // slowest first
    double slowest_unstalled_us = 0;   // the slowest note while the writer kept its pace
    int writer_stalls = 0;
    double us_per_message = 0;
    long delivered = 0;
};

struct round_t {
    way_t way[2];
    double first_us[2] = {0, 0};  // the first note after the bridge started, each way (0: lost)
    // After the load: each process's VmRSS, VmHWM and RssAnon (osmid: m2o, then o2m), in KiB.
    std::vector<long> rss_kib, hwm_kib, anon_kib;
};

// One way of a round: `cpu_s` is the bridge's run time over the load; `worst` notes are kept.
way_t summarize_way(const timed_notes_t& t, int rate, double cpu_s, int worst);

struct report_options_t {
    int rate = 0, rounds = 0, worst = 0;
    double seconds = 0;
};

// The bridges side by side: CPU and memory the median of the rounds, latency over all their notes.
void print_summary(const report_options_t& o, const std::vector<round_t> (&rounds)[kBridges]);
// Each round's slowest notes, with the round's median beside them.
void print_slowest(const report_options_t& o, const std::vector<round_t> (&rounds)[kBridges]);

}  // namespace peers_bench
