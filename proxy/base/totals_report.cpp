/*
 * Totals are formatted into a local buffer and gathered with the peers' lines in the calling
 * thread's block, then handed over; the final print also stops the trace and falls back to
 * standard error.
 */
#include "totals_report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "peers.h"
#include "totals.h"
#include "trace.h"
#include "trace_output.h"

namespace {

// With several peers: each peer's own line after the totals.
void print_peer_lines() {
    for (uint32_t index = 0; index < kPeerTotalsLines; ++index) {
        char line[200];
        if (format_peer_totals(index, line, sizeof line) > 0) report_line("%s", line);
    }
}

}  // namespace

void print_totals() {
    char text[kTotalsTextSize];
    format_totals(text);
    report_line("%s", text);
    print_peer_lines();
    trace_flush();
}

void print_final_totals() {
    char text[kTotalsTextSize];
    const int length = format_totals(text);
    report_line("%s", text);
    print_peer_lines();
    trace_flush();
    const trace_output_end_t end = trace_stop();
    if (end.lines_not_written != 0) {
        std::fprintf(stderr, "midi-osc-proxy: %llu trace lines not written - standard output was not read in time\n",
                     static_cast<unsigned long long>(end.lines_not_written));
    }
    // Tested apart from the count above, which stays 0 when the reader closed standard output. The
    // length is what the whole text needs, as from snprintf, so it is capped at the 2559
    // characters before the terminating zero.
    if (!end.last_written && length > 0) {
        std::fwrite(text, 1, std::min(static_cast<std::size_t>(length), sizeof text - 1), stderr);
    }
    std::fflush(stderr);
}
