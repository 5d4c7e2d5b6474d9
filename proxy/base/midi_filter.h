// What the user keeps off the network and off the synth: a MIDI message's kind and channel, the
// kinds and channels --drop and --channels let through, each direction on its own, and what the
// filters dropped, counted by kind.
//
// Both directions classify a message the same way (classify_status, classify_sysex). The
// filters are set by main before any thread starts and only read from then on.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

// The kinds a message falls into. `realtime` alone is the real-time bytes that have no kind of
// their own (F9, FD, FF); the word "realtime" in a list stands for every real-time byte. `other`
// (tune request, the undefined F4 and F5) is never dropped.
enum class midi_kind : uint8_t {
    clock,           // F8
    transport,       // FA start, FB continue, FC stop
    active_sensing,  // FE
    realtime,        // F9, FD, FF
    sysex,           // F0 .. F7, other than an MTC full frame
    note,            // 8n, 9n
    polypressure,    // An
    cc,              // Bn
    program,         // Cn
    pressure,        // Dn
    bend,            // En
    mtc,             // F1 quarter frame, and the full-frame SysEx F0 7F <device> 01 01 .. F7
    song,            // F2 song position, F3 song select
    other,
};
inline constexpr uint32_t kMidiKindCount = 14;

constexpr uint16_t kind_bit(midi_kind kind) { return static_cast<uint16_t>(1u << static_cast<uint32_t>(kind)); }

// The name a list and the totals use ("active-sensing").
std::string_view kind_name(midi_kind kind);

// The kind of a short message (or of a SysEx by its start byte alone).
constexpr midi_kind classify_status(uint8_t status) {
    if (status < 0xF0) {
        constexpr midi_kind kChannelKinds[8] = {midi_kind::note,    midi_kind::note,     midi_kind::polypressure,
                                                midi_kind::cc,      midi_kind::program,  midi_kind::pressure,
                                                midi_kind::bend,    midi_kind::bend};
        return status < 0x80 ? midi_kind::other : kChannelKinds[(status >> 4) - 8];
    }
    constexpr midi_kind kSystemKinds[16] = {
        midi_kind::sysex,     midi_kind::mtc,       midi_kind::song,      midi_kind::song,
        midi_kind::other,     midi_kind::other,     midi_kind::other,     midi_kind::sysex,
        midi_kind::clock,     midi_kind::realtime,  midi_kind::transport, midi_kind::transport,
        midi_kind::transport, midi_kind::realtime,  midi_kind::active_sensing, midi_kind::realtime};
    return kSystemKinds[status & 0x0F];
}

// A whole SysEx, or its first bytes: an MTC full frame (F0 7F <device> 01 01 ...) is mtc.
constexpr midi_kind classify_sysex(std::span<const uint8_t> start) {
    const bool full_frame = start.size() >= 5 && start[1] == 0x7F && start[3] == 0x01 && start[4] == 0x01;
    return full_frame ? midi_kind::mtc : midi_kind::sysex;
}

constexpr bool is_channel_status(uint8_t status) { return status >= 0x80 && status < 0xF0; }

inline constexpr uint16_t kEveryChannel = 0xFFFF;

// One direction's filter. `dropped` holds a kind_bit for each kind dropped; `channels` a bit for
// each channel (bit 0: channel 1) whose channel messages pass. The trace names the option that
// dropped a kind ("--drop clock", "--drop-in sysex") and the channel list ("--channels 1-4,10").
struct midi_filter_t {
    uint16_t dropped = 0;
    uint16_t dropped_by_one_way = 0;  // of those, the kinds only --drop-in or --drop-out named
    uint16_t channels = kEveryChannel;
    const char* one_way_option = "--drop-in";  // or "--drop-out"
    const char* channels_option = nullptr;     // "--channels 1-4,10"
    uint32_t coalesce_ms = 0;                  // 0: nothing coalesced
};

// What filters a message: nothing, its kind, or its channel.
enum class filtered_by : uint8_t { nothing, kind, channel };

constexpr filtered_by filter_of(const midi_filter_t& filter, midi_kind kind, uint8_t status) {
    if ((filter.dropped & kind_bit(kind)) != 0) return filtered_by::kind;
    if (is_channel_status(status) && (filter.channels & (1u << (status & 0x0F))) == 0) return filtered_by::channel;
    return filtered_by::nothing;
}

// The two directions: MIDI input to OSC, OSC to the MIDI output.
enum class filter_direction : uint8_t { in, out };

// Main sets them from the options before any thread starts.
extern midi_filter_t input_filter;
extern midi_filter_t output_filter;

constexpr bool filters_anything(const midi_filter_t& filter) {
    return filter.dropped != 0 || filter.channels != kEveryChannel;
}

// The words a list of kinds may hold, for the messages that name them.
inline constexpr const char* kKindListWords =
    "clock, transport, active-sensing, realtime, sysex, note, polypressure, cc, program, pressure, bend, mtc, song";

// A list of kinds ("clock,active-sensing", "realtime"): the kind bits. 0, or -1 with `bad` set to
// the word that is no kind (an empty one included).
int32_t parse_kind_list(std::string_view text, uint16_t* kinds, std::string_view* bad);

// A list of channels ("1-4,10"): the channel bits. 0, or -1 with `bad` set to the word that is
// no channel 1..16 or range of them.
int32_t parse_channel_list(std::string_view text, uint16_t* channels, std::string_view* bad);

// --coalesce's milliseconds, 1..1000: 0, or -1 when `text` is no such number.
int32_t parse_coalesce_ms(std::string_view text, uint32_t* ms);

inline constexpr uint32_t kMaxCoalesceMs = 1000;

// What was filtered, by direction and kind, and what was coalesced; shown in the totals.
// Relaxed atomics, as the totals are (totals.h, which prints them).
using filter_count_t = std::atomic<uint64_t>;
struct filter_totals_t {
    filter_count_t filtered[2][kMidiKindCount]{};
    filter_count_t coalesced[2][kMidiKindCount]{};
    // Whether the start of each kind's coalescing (at filtered_by::nothing), filtering by kind and
    // by channel has been traced.
    std::atomic<bool> told[2][3][kMidiKindCount]{};
};
extern filter_totals_t filter_totals;

// A message of `kind` dropped by `by`: counted, and the first of its kind traced once
// ("[MIDI_IN] clock filtered (--drop clock): not traced or sent from now on"). True when it traced
// that line.
bool count_filtered(filter_direction direction, midi_kind kind, filtered_by by);

// A value coalesced away (a later one of the same channel and number replaced it): counted, and
// the first traced once.
void count_coalesced(filter_direction direction, midi_kind kind);

// Zero again, nothing told (start-up and tests).
void reset_filter_totals();

// Appends "; filtered 1000 clock, 3 active-sensing" and the like to the totals text from `at`;
// nothing when nothing was filtered. Returns the length of the text written there.
int format_filter_totals(std::span<char> text);
