// Running totals since start, for the line of totals printed at the end and on request.
//
// Every thread of the proxy counts (main, the input's reader, the scheduler) and the main thread
// prints them, so each total is a lock-free atomic, counted with relaxed order: a total needs no
// ordering with anything else, only to be whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

using total_t = std::atomic<uint64_t>;
static_assert(total_t::is_always_lock_free);

struct totals_t {
    // OSC in: every datagram received, those ignored by the sender check and those not valid OSC.
    total_t datagrams_received{0};
    total_t datagrams_ignored{0};
    total_t datagrams_invalid{0};
    // The proxy's own broadcast or multicast datagrams, heard back and not played.
    total_t datagrams_own{0};
    // OSC -> MIDI: written to an output.
    total_t messages_played{0};
    total_t sysex_played{0};
    // MIDI -> OSC: sent to the peer.
    total_t messages_forwarded{0};
    total_t sysex_forwarded{0};
    // Meant to be played or forwarded and not: a message refused or meant for a device that is
    // gone, one the schedule had no room for; a SysEx dropped (cut short, or with a hole in it).
    total_t messages_dropped{0};
    total_t sysex_dropped{0};
    // Writes to MIDI and sends to the peer that failed.
    total_t writes_failed{0};
    total_t sends_failed{0};
    // The map (--map): OSC messages and MIDI messages a rule took, and what --map-only dropped
    // because no rule took it. Shown only while a map is in use.
    total_t mapped_osc{0};
    total_t mapped_midi{0};
    total_t unmapped_dropped{0};
    // MIDI input lost before the proxy read it (an overflow, PortMidi's or the kernel's), once per
    // input it was told to.
    total_t input_losses{0};
};

// Set when a map is in use, before any thread starts: the totals then count what it took.
extern bool totals_show_map;

extern totals_t totals;

inline void count(total_t& total, uint64_t amount = 1) { total.fetch_add(amount, std::memory_order_relaxed); }

// The line of totals, with its line break:
//   "Totals: received 12 datagrams (ignored 1, invalid 2); played 8 MIDI messages, 1 SysEx;
//    forwarded 5 MIDI messages, 0 SysEx; dropped 0 messages, 0 SysEx; failed 0 writes, 0 sends\n"
// (one line), with "; dropped 120 trace lines" before its line break once the trace lost any,
// "; ignored 3 own datagrams" before that once the proxy heard its own broadcast or multicast,
// "; input lost 2 times" before that once MIDI input was lost, and "; mapped 3 OSC messages, 2 MIDI
// messages, 0 unmatched dropped" before that while a map is in use, and
// what the filters dropped or coalesced after that ("; filtered 1000 clock, 3 active-sensing"). Returns
// its length, as snprintf does; `text` holds it whole from kTotalsTextSize on.
inline constexpr std::size_t kTotalsTextSize = 2560;
int format_totals(std::span<char> text);
