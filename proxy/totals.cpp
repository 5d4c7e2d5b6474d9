/*
 * Defines the program's one set of counters and returns the listed ones to zero, each by its own
 * relaxed store, not together in one step.
 */
#include "totals.h"

totals_t totals;

void reset_totals() {
    for (total_t* total : {&totals.datagrams_received, &totals.datagrams_ignored, &totals.datagrams_invalid,
                           &totals.messages_played, &totals.sysex_played, &totals.messages_forwarded,
                           &totals.sysex_forwarded, &totals.messages_dropped, &totals.sysex_dropped,
                           &totals.writes_failed, &totals.sends_failed}) {
        total->store(0, std::memory_order_relaxed);
    }
}
