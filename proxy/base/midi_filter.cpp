/*
 * Parses the filter options into bit masks and keeps the account of what the filters dropped or
 * merged. The parsers split a list into words, gather bits in a local variable and store them only
 * if the whole list was good. While messages flow, count_filtered and count_coalesced add to
 * filter_totals and trace a line the first time a case occurs, guarded by its `told` flag.
 * format_filter_totals turns the counts into text. The filters are plain data and must be set
 * before threads start; the totals are relaxed atomics, so threads may count at the same time.
 */
#include "midi_filter.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "trace.h"

midi_filter_t input_filter;
midi_filter_t output_filter;
filter_totals_t filter_totals;

namespace {

// Indexed by midi_kind's value, so the order must be the enum's. parse_kind_list also turns an
// index here into a kind bit, so a swapped name would drop the wrong messages.
constexpr std::string_view kKindNames[kMidiKindCount] = {
    "clock", "transport", "active-sensing", "realtime", "sysex", "note", "polypressure",
    "cc",    "program",   "pressure",       "bend",     "mtc",   "song", "other"};

// The first four kinds, bits 0 to 3, which makes 0x000F.
constexpr uint16_t kEveryRealtime = kind_bit(midi_kind::clock) | kind_bit(midi_kind::transport) |
                                    kind_bit(midi_kind::active_sensing) | kind_bit(midi_kind::realtime);

// Calls `word` for each comma-separated word of `text`; stops at the first that returns false
// and sets `bad` to it.
template <typename F>
int32_t each_word(std::string_view text, std::string_view* bad, F word) {
    for (;;) {
        const std::size_t comma = text.find(',');
        // On the last word comma is npos and substr takes all that is left. Empty words are passed
        // on too: "clock," yields "clock" and then "", and an empty text yields one "". The
        // callers' functions refuse them. `bad` points into the caller's text and lives only as
        // long as that does.
        const std::string_view next = text.substr(0, comma);
        if (!word(next)) {
            *bad = next;
            return -1;
        }
        if (comma == std::string_view::npos) return 0;
        text.remove_prefix(comma + 1);
    }
}

// The whole text must be digits: "12x" stops early and fails, as do a sign, a space or a value too
// large for uint32_t. *number may have been written even when this returns false.
bool read_number(std::string_view text, uint32_t* number) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return error == std::errc{} && end == text.data() + text.size();
}

bool read_channel(std::string_view text, uint32_t* channel) {
    return read_number(text, channel) && *channel >= 1 && *channel <= 16;
}

// Relaxed is enough because no other data is read on the strength of a count.
void count(filter_count_t& total) { total.fetch_add(1, std::memory_order_relaxed); }

std::size_t index_of(midi_kind kind) { return static_cast<std::size_t>(kind); }

const char* tag_of(filter_direction direction) { return direction == filter_direction::in ? "[MIDI_IN]" : "[MIDI_OUT]"; }

const midi_filter_t& filter_for(filter_direction direction) {
    return direction == filter_direction::in ? input_filter : output_filter;
}

// The option that named `kind`, as given.
const char* option_dropping(const midi_filter_t& filter, midi_kind kind) {
    // Meaningful only for a kind that is dropped: anything without the one-way bit is put down to
    // --drop.
    const bool one_way = (filter.dropped_by_one_way & kind_bit(kind)) != 0;
    return one_way ? filter.one_way_option : "--drop";
}

// True for the first caller only.
bool first_time(std::atomic<bool>& told) {
    // The plain load spares later calls the write that exchange makes. The exchange decides
    // between threads that both loaded false: only one of them gets false back.
    return !told.load(std::memory_order_relaxed) && !told.exchange(true, std::memory_order_relaxed);
}

void tell_filtered(filter_direction direction, midi_kind kind, filtered_by by) {
    const midi_filter_t& filter = filter_for(direction);
    const std::string_view name = kind_name(kind);
    // A string_view need not end in a zero byte, so names are printed with %.*s, which takes its
    // length as an int.
    const int length = static_cast<int>(name.size());
    if (by == filtered_by::kind) {
        trace_line("%s %.*s filtered (%s %.*s): not traced or sent from now on\n", tag_of(direction), length,
                   name.data(), option_dropping(filter, kind), length, name.data());
    } else {
        trace_line("%s %.*s filtered (%s): other channels not traced or sent from now on\n", tag_of(direction),
                   length, name.data(), filter.channels_option != nullptr ? filter.channels_option : "--channels");
    }
}

unsigned long long value_of(const filter_count_t& total) { return total.load(std::memory_order_relaxed); }

// "; <head> 1000 clock, 3 active-sensing" for one row of counts, at `text`; nothing when all are 0.
int format_counts(std::span<char> text, const char* head, const filter_count_t (&counts)[kMidiKindCount]) {
    int written = 0;
    for (std::size_t kind = 0; kind < kMidiKindCount; ++kind) {
        const unsigned long long n = value_of(counts[kind]);
        if (n == 0) continue;
        // snprintf returns the length the text needed, not what fitted, so `written` can pass the
        // end of the buffer. Clamped, the remaining size is 0, nothing more is stored and the
        // length still adds up. The return value can therefore exceed text.size().
        const std::size_t at = std::min(static_cast<std::size_t>(written), text.size());
        const int length = static_cast<int>(kKindNames[kind].size());
        // The head goes before the first count that isn't 0 and a comma before the others: 1000
        // clock and 3 active-sensing give "; filtered 1000 clock, 3 active-sensing".
        written += std::snprintf(text.data() + at, text.size() - at, "%s %llu %.*s", written == 0 ? head : ",", n,
                                 length, kKindNames[kind].data());
    }
    return written;
}

}  // namespace

std::string_view kind_name(midi_kind kind) { return kKindNames[index_of(kind)]; }

int32_t parse_kind_list(std::string_view text, uint16_t* kinds, std::string_view* bad) {
    uint16_t found = 0;
    const int32_t status = each_word(text, bad, [&found](std::string_view word) {
        // Must come before the table, which holds "realtime" as well and would set only that one
        // kind's bit.
        if (word == "realtime") {
            found |= kEveryRealtime;
            return true;
        }
        for (std::size_t kind = 0; kind + 1 < kMidiKindCount; ++kind) {  // "other" is no word of the list
            if (word != kKindNames[kind]) continue;
            found |= kind_bit(static_cast<midi_kind>(kind));
            return true;
        }
        return false;
    });
    if (status == 0) *kinds = found;
    return status;
}

int32_t parse_channel_list(std::string_view text, uint16_t* channels, std::string_view* bad) {
    uint16_t found = 0;
    const int32_t status = each_word(text, bad, [&found](std::string_view word) {
        const std::size_t dash = word.find('-');
        uint32_t first = 0;
        uint32_t last = 0;
        // "1-4,10" sets bits 0 to 3 and bit 9, 0x020F. A missing end ("-4", "4-"), a backward
        // range ("4-1") and a second dash ("1-2-3") are all refused.
        if (!read_channel(word.substr(0, dash), &first)) return false;
        last = first;
        if (dash != std::string_view::npos && (!read_channel(word.substr(dash + 1), &last) || last < first)) {
            return false;
        }
        for (uint32_t channel = first; channel <= last; ++channel) found |= static_cast<uint16_t>(1u << (channel - 1));
        return true;
    });
    if (status == 0) *channels = found;
    return status;
}

int32_t parse_coalesce_ms(std::string_view text, uint32_t* ms) {
    uint32_t value = 0;
    // 0 is refused because in midi_filter_t it means that nothing is coalesced.
    if (!read_number(text, &value) || value < 1 || value > kMaxCoalesceMs) return -1;
    *ms = value;
    return 0;
}

// Each message is counted, whichever reason dropped it, but the trace flag is kept by direction,
// reason and kind. Notes dropped by channel and notes dropped by kind are thus announced
// separately while sharing one count.
bool count_filtered(filter_direction direction, midi_kind kind, filtered_by by) {
    const auto way = static_cast<std::size_t>(direction);
    count(filter_totals.filtered[way][index_of(kind)]);
    if (!first_time(filter_totals.told[way][static_cast<std::size_t>(by)][index_of(kind)])) return false;
    tell_filtered(direction, kind, by);
    return true;
}

void count_coalesced(filter_direction direction, midi_kind kind) {
    const auto way = static_cast<std::size_t>(direction);
    count(filter_totals.coalesced[way][index_of(kind)]);
    // Coalescing borrows the `nothing` slot, so its flag can't collide with those of the two
    // filter reasons.
    if (!first_time(filter_totals.told[way][static_cast<std::size_t>(filtered_by::nothing)][index_of(kind)])) return;
    const midi_filter_t& filter = filter_for(direction);
    const std::string_view name = kind_name(kind);
    trace_line("%s %.*s coalesced (%s %u): one value each %u ms for each channel and number from now on, the "
               "last always sent\n",
               tag_of(direction), static_cast<int>(name.size()), name.data(),
               direction == filter_direction::in ? "--coalesce" : "--coalesce-out", filter.coalesce_ms,
               filter.coalesce_ms);
}

// Clears one value at a time, so a count that another thread adds meanwhile may or may not
// survive.
void reset_filter_totals() {
    for (auto& way : filter_totals.filtered) {
        for (filter_count_t& total : way) total.store(0, std::memory_order_relaxed);
    }
    for (auto& way : filter_totals.coalesced) {
        for (filter_count_t& total : way) total.store(0, std::memory_order_relaxed);
    }
    for (auto& way : filter_totals.told) {
        for (auto& by : way) {
            for (std::atomic<bool>& told : by) told.store(false, std::memory_order_relaxed);
        }
    }
}

int format_filter_totals(std::span<char> text) {
    int written = 0;
    // Once the text is full this is an empty span, and format_counts goes on measuring without
    // storing.
    const auto rest = [&text, &written] {
        const std::size_t at = std::min(static_cast<std::size_t>(written), text.size());
        return text.subspan(at);
    };
    // Index 0 is filter_direction::in and 1 is out. A row without counts adds nothing, and each
    // other row brings its own "; ", so the rows can simply follow one another.
    written += format_counts(rest(), "; filtered", filter_totals.filtered[0]);
    written += format_counts(rest(), "; filtered out", filter_totals.filtered[1]);
    written += format_counts(rest(), "; coalesced", filter_totals.coalesced[0]);
    written += format_counts(rest(), "; coalesced out", filter_totals.coalesced[1]);
    return written;
}
