// The totals as printed: on SIGUSR1 and at the end of the run.
#pragma once

// Prints the line of totals, then with several peers each peer's own line (peers.h), and flushes
// standard output; --quiet does not leave them out.
void print_totals();

// At the end: the totals, then the trace's stop (trace_stop). Where standard output did not take
// everything in time, standard error says how many lines were not written, and gets the totals
// when standard output did not take them:
//   "midi-osc-proxy: 1200 trace lines not written - standard output was not read in time\n"
void print_final_totals();
