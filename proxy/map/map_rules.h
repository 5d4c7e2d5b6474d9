// The map: the user's own OSC addresses onto MIDI and back, one rule a line of a text file.
//
//   # OSC address   argument types and ranges   direction   MIDI side (one target per argument)
//   /1/fader1       f 0..1                      <->         cc 1 7
//   /1/fader{n}     f                           <->         cc 1 {n}
//   /3/xy           f f                         <->         cc 2 1, cc 2 2
//   /go                                         ->          note 10 36 127
//   /sx             i                           ->          sysex F0 43 10 4C 00 00 7E $1 F7
//
// A rule set is built once per load and never changed after: an exact-address table, the
// patterns with captures, and the MIDI side indexed by (kind, channel). Looking a datagram or a
// MIDI message up allocates nothing. What changes while it runs (the last values of a rule's
// arguments, a 14-bit controller's MSB, the parameter an NRPN selected) is kept in atomics beside
// the rules: the OSC side fills them on the main thread, the MIDI side on whichever thread reads
// the inputs (one at a time, under the streams lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrel_osc.h"

inline constexpr uint32_t kMaxMapArguments = 8;
inline constexpr uint32_t kMaxMapCaptures = 4;
inline constexpr uint32_t kMaxMapTargets = 8;
inline constexpr uint32_t kMaxMapElements = 8;
inline constexpr std::size_t kMaxMapAddress = 128;
// The longest address a file may give: its captures' digits (at most 5 each, for 16383) still fit
// in kMaxMapAddress.
inline constexpr std::size_t kMaxMapAddressText = 100;
inline constexpr uint32_t kMaxMapSysex = 64;

enum class map_kind : uint8_t { note, cc, cc14, nrpn, program, pressure, polypressure, bend, sysex };

// A rule's direction, as bits.
inline constexpr uint8_t kMapToMidi = 1;
inline constexpr uint8_t kMapToOsc = 2;

// A channel, note, controller or parameter number: fixed, or taken from a capture.
struct map_number_t {
    int32_t value;
    int8_t capture;  // -1: the fixed value
};

// One SysEx byte: fixed, an argument scaled to 0..127, or a capture.
struct map_sysex_item_t {
    enum class source : uint8_t { fixed, argument, capture } from;
    uint8_t value;  // the byte, the argument's index or the capture's
};

inline constexpr int32_t kNoFixedValue = -1;

struct map_target_t {
    map_kind kind;
    map_number_t channel;  // 1..16
    map_number_t number;   // note, controller (0..127, cc14 0..31) or parameter (0..16383)
    int32_t fixed;         // kNoFixedValue: the value is the argument's
    int8_t argument;       // the argument that gives the value, -1 for none
    uint32_t state;        // a cc14 target's first MSB in the set's live state
    uint8_t sysex_count;
    map_sysex_item_t sysex[kMaxMapSysex];
};

struct map_argument_t {
    char type;  // 'f' or 'i'
    bool ranged;
    double lo, hi;
};

// One element of the address: a literal, or a literal followed by a capture of decimal digits
// (the literal then empty for a whole element).
struct map_element_t {
    uint16_t start, length;  // the literal, in the rule's address
    int8_t capture;
};

struct map_rule_t {
    std::string address;  // as written
    uint32_t line;
    uint8_t direction;
    uint8_t num_arguments;
    map_argument_t arguments[kMaxMapArguments];
    uint8_t num_elements;
    map_element_t elements[kMaxMapElements];
    uint8_t num_captures;
    std::string capture_names[kMaxMapCaptures];
    uint8_t num_targets;
    uint32_t first_target;  // in the set's targets
};

// A rule's remembered values and 14-bit MSBs, written while the proxy runs.
struct map_live_t {
    std::unique_ptr<std::atomic<double>[]> remembered;  // kMaxMapArguments per rule, OSC values
    // A cc14 target's MSBs (16 channels by 32 numbers from its `state`): -1, or the last MSB.
    std::unique_ptr<std::atomic<int32_t>[]> msb;
    mutable std::atomic<int32_t> nrpn_parameter[16];  // per channel: -1, or the parameter selected
    mutable std::atomic<int32_t> nrpn_parameter_msb[16];
    mutable std::atomic<int32_t> nrpn_data_msb[16];
};

// Where one kind of MIDI message of one channel finds the targets that may take it.
struct map_back_entry_t {
    uint32_t rule;
    uint32_t target;
};
inline constexpr uint32_t kMapBackBuckets = 6 * 16;  // status 9x (and 8x)..Ex, 16 channels

struct map_set_t {
    std::string file;
    std::string text;  // what was read: --learn adds a line to it and parses it again
    std::vector<map_rule_t> rules;
    std::vector<map_target_t> targets;
    // The rules towards MIDI without captures, by address; those with captures by their first
    // element where it is a literal, the others in file order. Each sorted by (key, rule).
    std::vector<std::pair<std::string_view, uint32_t>> exact;
    std::vector<std::pair<std::string_view, uint32_t>> patterns_by_first;
    std::vector<uint32_t> patterns_any;
    // The targets towards OSC that may take a message, by (status's kind, channel, first data
    // byte): entries [back_start[k], back_start[k + 1]) for k = bucket * 128 + data1, file order.
    std::vector<map_back_entry_t> back;
    std::vector<uint32_t> back_start;
    // The nrpn targets of each channel, in file order.
    std::vector<map_back_entry_t> nrpn_back[16];
    bool nrpn_on_channel[16];
    map_live_t live;
};

// Parses the text of file `file_name`. Null, with the line's number and what is wrong (naming
// the word) in `error`, when a line cannot be used.
struct map_error_t {
    uint32_t line;
    std::string what;
};
std::unique_ptr<map_set_t> parse_map(std::string_view file_name, std::string_view text, map_error_t* error);

// Reads the file and parses it; a file that cannot be read is an error of line 0.
std::unique_ptr<map_set_t> load_map_file(const char* path, map_error_t* error);

// "ERROR: <file>:<line>: <what>" (or "ERROR: <file>: <what>" for line 0), without a line break.
std::string map_error_text(std::string_view file_name, const map_error_t& error);

// --- OSC to MIDI ---------------------------------------------------------------------------

// What one target plays for a message: up to four short messages (PortMidi's form, with how many
// bytes each has), or a SysEx.
struct map_played_t {
    uint32_t messages[4];
    uint8_t lengths[4];
    uint8_t count;
    uint8_t sysex[kMaxMapSysex];
    uint8_t sysex_length;
    bool clamped;          // a value was outside its range and was clamped
    const char* refused;   // not played, and why ("argument 1 is no number"); null when played
    int32_t value;         // the MIDI value played (for the trace), -1 for none
};

// Every rule towards MIDI that the address matches, in file order, into `rules` (at most
// `room`); returns how many.
uint32_t map_match_address(const map_set_t& set, const char* address, uint32_t* rules, uint32_t room);

// What target `target` (0-based, of the rule's) plays for the message's arguments. Remembers the
// arguments' values for the way back.
map_played_t map_play_target(const map_set_t& set, uint32_t rule, uint32_t target, const char* address,
                             const osc_method_args_t* args);

// --- MIDI to OSC ---------------------------------------------------------------------------

// One OSC message a MIDI message gives.
struct map_osc_message_t {
    char address[kMaxMapAddress];
    uint8_t num_arguments;
    char types[kMaxMapArguments];
    double values[kMaxMapArguments];
    uint32_t rule;
};

// Calls `send` for each OSC message the short message gives, in file order; true when any rule
// took the message (a 14-bit MSB or an NRPN's first parts are taken and give nothing yet).
using map_send_t = void (*)(void* context, const map_osc_message_t& message);
bool map_midi_message(const map_set_t& set, uint8_t status, uint8_t data1, uint8_t data2, map_send_t send,
                      void* context);

// The last values of `from`'s rules and its 14-bit MSBs, into `to`, whose rules begin with the
// same ones (a rule was added after them).
void carry_map_state(const map_set_t& from, const map_set_t& to);

// --- Learning ------------------------------------------------------------------------------

// The rule line --learn appends for an address with `types` (i, f, d or h each): one cc per
// argument on `channel` (1..16), the lowest controller numbers no rule of `set` uses (or null)
// and none of fixed meaning. Empty when there are not enough free numbers.
std::string map_learned_line(const map_set_t* set, const char* address, std::string_view types, int32_t channel);

// True for the numbers --learn never gives: bank select, data entry, increment and parameter
// numbers, channel mode.
constexpr bool controller_reserved(int32_t number) {
    return number == 0 || number == 32 || number == 6 || number == 38 || (number >= 96 && number <= 101) ||
           number >= 120;
}
