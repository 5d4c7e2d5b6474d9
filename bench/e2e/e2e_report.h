// The end-to-end driver's table (the one docs/performance.md shows) and its correctness checks.
#pragma once

#include "e2e_loads.h"
#include "e2e_options.h"
#include "floor.h"

namespace e2e {

struct floors_t {
    bench::stats_t half_rtt;       // the echo in a blocking recvfrom
    bench::stats_t half_rtt_poll;  // the echo in poll() then recvfrom, as the proxy waits
    bench::blast_t plain;
    double timer_cpu = 0;  // percent of one core
};

// One proxy's phases; what was not run stays zero.
struct run_t {
    bool quiet = false;
    idle_t idle;
    bool idle_measured = false;
    osc_midi_t osc_midi;       // 1000 datagrams a second
    osc_midi_t osc_midi_fast;  // 2000 a second
    midi_osc_t midi_osc;
    sustained_t sustained;
    long vm_hwm_kib = 0, rss_shmem_kib = 0;
    uint64_t trace_bytes = 0;
    bool clean_exit = false;
};

// Prints the table and the checks; true when every check passed.
bool report(const options_t& o, const floors_t& floor, const run_t& traced, const run_t& quiet);

}  // namespace e2e
