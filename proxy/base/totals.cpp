/*
 * Holds the process-wide counters that other code raises, sets them back to zero, and renders them
 * as one line of text. Loads and stores are relaxed atomics, so each number is whole, but a line
 * formatted while other threads count is no snapshot of a single instant. The trace-line and
 * filter counts are kept elsewhere; they are reset and printed together with these.
 */
#include "totals.h"

#include <algorithm>
#include <cstdio>

#include "totals_testing.h"
#include "midi_filter.h"
#include "trace_output.h"

totals_t totals;
bool totals_show_map = false;

void reset_totals() {
    // A counter missing from this list keeps its old value across a reset. The per-peer counters
    // are not here: clear_further_peers zeroes those.
    for (total_t* total : {&totals.datagrams_received, &totals.datagrams_ignored, &totals.datagrams_invalid, &totals.datagrams_own,
                           &totals.messages_played, &totals.sysex_played, &totals.messages_forwarded,
                           &totals.sysex_forwarded, &totals.messages_dropped, &totals.sysex_dropped,
                           &totals.writes_failed, &totals.sends_failed, &totals.mapped_osc, &totals.mapped_midi,
                           &totals.unmapped_dropped, &totals.input_losses}) {
        total->store(0, std::memory_order_relaxed);
    }
    reset_trace_lines_dropped();
    reset_filter_totals();
}

namespace {

// The return type is what %llu expects, whatever integer the atomic holds.
unsigned long long value_of(const total_t& total) { return total.load(std::memory_order_relaxed); }

}  // namespace

int format_totals(std::span<char> text) {
    // Read once into a local, as are losses and own, because the wording around a number depends
    // on it and another thread may count in between.
    const unsigned long long dropped_lines = trace_lines_dropped();
    const unsigned long long losses = value_of(totals.input_losses);
    // Stays empty without a map, so its %s adds nothing. Three 20-digit counts still fit: 58
    // characters of text, 60 digits and the terminator make 119.
    char mapped[120] = "";
    if (totals_show_map) {
        std::snprintf(mapped, sizeof mapped, "; mapped %llu OSC messages, %llu MIDI messages, %llu unmatched dropped",
                      value_of(totals.mapped_osc), value_of(totals.mapped_midi), value_of(totals.unmapped_dropped));
    }
    const unsigned long long own = value_of(totals.datagrams_own);
    // %.0llu prints nothing for zero, so an optional part disappears entirely when its strings are
    // empty too: losses of 0 add nothing, 1 adds "; input lost 1 time".
    const int head = std::snprintf(text.data(), text.size(),
                         "Totals: received %llu datagrams (ignored %llu, invalid %llu); "
                         "played %llu MIDI messages, %llu SysEx; forwarded %llu MIDI messages, %llu SysEx; "
                         "dropped %llu messages, %llu SysEx; failed %llu writes, %llu sends"
                         "%s%s%.0llu%s%s%.0llu%s%s%.0llu%s",
                         value_of(totals.datagrams_received), value_of(totals.datagrams_ignored),
                         value_of(totals.datagrams_invalid), value_of(totals.messages_played),
                         value_of(totals.sysex_played), value_of(totals.messages_forwarded),
                         value_of(totals.sysex_forwarded), value_of(totals.messages_dropped),
                         value_of(totals.sysex_dropped), value_of(totals.writes_failed),
                         value_of(totals.sends_failed), mapped, own != 0 ? "; ignored " : "", own,
                         own != 0 ? " own datagrams" : "", losses != 0 ? "; input lost " : "", losses,
                         losses == 0 ? "" : losses == 1 ? " time" : " times", dropped_lines != 0 ? "; dropped " : "",
                         dropped_lines,
                         dropped_lines != 0 ? " trace lines" : "");
    // snprintf returns the length it wanted, not what fitted: 300 for a 256-byte text is clamped
    // to 256, leaving an empty span rather than one past the end.
    const auto rest = [&text](int written) { return text.subspan(std::min(static_cast<std::size_t>(written), text.size())); };
    const int filters = format_filter_totals(rest(head));
    return head + filters + std::snprintf(rest(head + filters).data(), rest(head + filters).size(), "\n");
}
