/*
 * Turns the text of a map into an indexed rule set and runs OSC and MIDI messages through it in
 * both directions. parse_map reads each non-blank line through line_parser into a rule and a
 * contiguous run of targets, then index_set builds the lookup tables once. From OSC,
 * map_match_address gives the rules an address fires and map_play_target makes the MIDI messages
 * of one target. From MIDI, map_midi_message finds the targets and passes finished OSC messages to
 * a callback. Both ways share set.live, whose atomics hold the last argument values and
 * half-received 14-bit numbers.
 */
#include "map_rules.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>

namespace {

// --- reading a line ------------------------------------------------------------------------

constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Carriage return counts as a blank, so a line ending in CR LF parses like one ending in LF. The
// result is a view into the given text and lives no longer than it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The line without its comment: a # at its start or after a blank.
std::string_view without_comment(std::string_view line) {
    // A # inside a word does not cut the line: /a#b stays whole here and is refused later by
    // address_character, while "/a f # note" ends before the #.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || blank(line[i - 1]))) return line.substr(0, i);
    }
    return line;
}

// The words are views into text, not copies; read_rule relies on that to compute where the
// direction word ends within its line. Runs of blanks give no empty words, so callers may take
// front() and back() of a word unchecked.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::string quoted(std::string_view word) {
    std::string text;
    text.reserve(word.size() + 2);
    text.push_back('\'');
    text.append(word);
    text.push_back('\'');
    return text;
}

// A whole decimal number, a sign allowed; false for anything else.
bool whole_number(std::string_view word, int64_t* value) {
    // from_chars accepts no leading plus, so it is skipped by hand. Requiring the parse to end at
    // the word's end refuses 12x, and the length limit turns away long digit strings before they
    // are parsed.
    if (word.empty() || word.size() > 12) return false;
    const char* first = word.data();
    if (*first == '+') ++first;
    const auto [end, error] = std::from_chars(first, word.data() + word.size(), *value);
    return error == std::errc{} && end == word.data() + word.size() && first != end;
}

bool real_number(std::string_view word, double* value) {
    if (word.empty()) return false;
    const char* first = word.data();
    if (*first == '+') ++first;
    const auto [end, error] = std::from_chars(first, word.data() + word.size(), *value);
    // from_chars also reads inf and nan; neither could serve as the end of a range, so isfinite
    // refuses them.
    return error == std::errc{} && end == word.data() + word.size() && std::isfinite(*value);
}

// --- the parts of a rule -------------------------------------------------------------------

struct line_parser {
    // The rule being filled, and the vector that all rules of the set share for their targets. A
    // parser serves a single line: parse_map makes a new one for the next.
    map_rule_t& rule;
    std::vector<map_target_t>& targets;
    std::string error;

    // Returns false so that a reader can end with "return fail(...)". The text goes up through
    // error to parse_map, which adds the line number and drops the whole set, so a half-filled
    // rule or targets already appended need no undoing.
    bool fail(std::string what) {
        error = std::move(what);
        return false;
    }

    // The position found here is also the capture's index in capture_values at run time. The
    // address is read before the MIDI side, so all captures of the rule are known when a target
    // refers to one.
    int8_t capture_index(std::string_view name) const {
        for (uint8_t i = 0; i < rule.num_captures; ++i) {
            if (rule.capture_names[i] == name) return static_cast<int8_t>(i);
        }
        return -1;
    }

    // Characters an address of the map may hold: printable, none of OSC's pattern characters.
    static bool address_character(char c) {
        // Bytes from 0x80 up fail whichever way char is signed: as negative values at the first
        // comparison, as large ones at the second.
        return c > 0x20 && c < 0x7F && c != '#' && c != '*' && c != '?' && c != '[' && c != ']' && c != ',' &&
               c != '{' && c != '}';
    }

    // Stores an element as a position in rule.address plus a length, without copying text. For
    // /strip/fader{n} the elements are start 1, length 5, capture -1 and start 7, length 5,
    // capture 0: with a capture, the length covers only the literal text before the brace.
    bool read_element(std::string_view element, uint16_t start) {
        if (rule.num_elements >= kMaxMapElements) {
            return fail("address " + quoted(rule.address) + " has more than " + std::to_string(kMaxMapElements) +
                        " elements");
        }
        map_element_t& e = rule.elements[rule.num_elements++];
        e = {start, static_cast<uint16_t>(element.size()), -1};
        const std::size_t open = element.find('{');
        const std::size_t close = element.find('}');
        if (open == std::string_view::npos && close == std::string_view::npos) {
            // A lone /, a doubled slash and a trailing slash all arrive here as an empty element.
            if (element.empty()) return fail("address " + quoted(rule.address) + " has an empty element");
            for (const char c : element) {
                if (!address_character(c)) {
                    return fail("address " + quoted(rule.address) + " holds " + quoted(std::string_view(&c, 1)) +
                                ", which a map's address cannot");
                }
            }
            return true;
        }
        // The first closing brace must be the element's last character, which limits an element to
        // one capture: {a}{b} and {n}x are both refused. address_matches needs this, since it
        // reads everything after the literal as digits.
        if (open == std::string_view::npos || close != element.size() - 1 || close < open) {
            return fail("capture in " + quoted(element) + " must end its element, as {n} or fader{n}");
        }
        const std::string_view name = element.substr(open + 1, close - open - 1);
        // Catches a second opening brace inside the name, as in {a{b}.
        if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
            return fail("capture in " + quoted(element) + " needs a name, as {n}");
        }
        for (const char c : element.substr(0, open)) {
            if (!address_character(c)) return fail("address " + quoted(rule.address) + " holds " + quoted({&c, 1}));
        }
        // A name must point to one place in the address, or a target naming it would have two
        // possible numbers.
        if (capture_index(name) >= 0) return fail("capture {" + std::string(name) + "} is given twice");
        if (rule.num_captures >= kMaxMapCaptures) {
            return fail("address " + quoted(rule.address) + " has more than " + std::to_string(kMaxMapCaptures) +
                        " captures");
        }
        rule.capture_names[rule.num_captures] = std::string(name);
        // Replaces the full element length set above, so that matching and rebuilding the address
        // see the literal part alone.
        e.length = static_cast<uint16_t>(open);
        e.capture = static_cast<int8_t>(rule.num_captures++);
        return true;
    }

    // Splits the address at its slashes and hands the pieces to read_element. The text is stored
    // first because the elements are offsets into it and the error messages quote it. The length
    // check comes before the split, as the offsets are kept in 16 bits.
    bool read_address(std::string_view word) {
        rule.address = std::string(word);
        if (word.front() != '/') return fail("address " + quoted(word) + " does not start with /");
        if (word.size() > kMaxMapAddressText) {
            return fail("address " + quoted(word) + " is longer than " + std::to_string(kMaxMapAddressText) +
                        " characters");
        }
        std::size_t start = 1;
        // The piece after the last slash is read as well, even when empty, so an address that is
        // accepted has at least one element; index_set looks at elements[0] without a check.
        for (;;) {
            const std::size_t slash = word.find('/', start);
            const std::size_t end = slash == std::string_view::npos ? word.size() : slash;
            if (!read_element(word.substr(start, end - start), static_cast<uint16_t>(start))) return false;
            if (slash == std::string_view::npos) return true;
            start = slash + 1;
        }
    }

    bool read_range(std::string_view word) {
        if (word.find("..") == std::string_view::npos) return fail(quoted(word) + " is no type (f or i) and no range lo..hi");
        if (rule.num_arguments == 0) return fail("range " + quoted(word) + " comes before any type (f or i)");
        // A range belongs to the type just before it: in "f -1..1 i" it applies to the f, and the
        // i keeps its default.
        map_argument_t& argument = rule.arguments[rule.num_arguments - 1];
        if (argument.ranged) return fail("argument " + std::to_string(rule.num_arguments) + " has a second range " + quoted(word));
        const std::size_t dots = word.find("..");
        double lo = 0;
        double hi = 0;
        if (dots == std::string_view::npos || !real_number(word.substr(0, dots), &lo) ||
            !real_number(word.substr(dots + 2), &hi)) {
            return fail(quoted(word) + " is no type (f or i) and no range lo..hi");
        }
        // to_midi divides by hi - lo, so the two must differ. They may be in falling order: 1..0
        // turns the control round, 1 giving the MIDI minimum and 0 the maximum.
        if (lo == hi) return fail("range " + quoted(word) + " is empty");
        argument.ranged = true;
        argument.lo = lo;
        argument.hi = hi;
        return true;
    }

    bool read_type(std::string_view word) {
        if (word == "f" || word == "i") {
            if (rule.num_arguments >= kMaxMapArguments) {
                return fail("more than " + std::to_string(kMaxMapArguments) + " arguments");
            }
            // An f without a range runs over 0..1. The zeros stored for an i are not used as its
            // range: range_for gives an unranged i the target's own 0..maximum.
            rule.arguments[rule.num_arguments++] = {word[0], false, 0.0, word[0] == 'f' ? 1.0 : 0.0};
            return true;
        }
        return read_range(word);
    }

    // A channel, note, controller or parameter: a number in lo..hi or a capture of the address.
    bool read_number(std::string_view word, const char* what, int32_t lo, int32_t hi, map_number_t* number) {
        // In a map_number_t, capture -1 means that value holds, and any other capture means that
        // the number comes from the address. A capture's value is unknown while the file is read,
        // so lo..hi is checked here for plain numbers and in map_play_target for captures.
        if (word.size() > 2 && word.front() == '{' && word.back() == '}') {
            const int8_t capture = capture_index(word.substr(1, word.size() - 2));
            if (capture < 0) return fail("capture " + std::string(word) + " is not in the address " + quoted(rule.address));
            *number = {0, capture};
            return true;
        }
        int64_t value = 0;
        if (!whole_number(word, &value) || value < lo || value > hi) {
            return fail(std::string(what) + " " + quoted(word) + " is not " + std::to_string(lo) + ".." +
                        std::to_string(hi));
        }
        *number = {static_cast<int32_t>(value), -1};
        return true;
    }

    bool read_sysex(std::span<const std::string_view> words, map_target_t& target) {
        // Checked before the loop, which appends one item for each word and has no bound of its
        // own.
        if (words.size() > kMaxMapSysex) return fail("sysex of more than " + std::to_string(kMaxMapSysex) + " bytes");
        if (words.size() < 2) return fail("sysex needs at least F0 and F7");
        const auto is_byte = [](std::string_view word, std::string_view upper, std::string_view lower) {
            return word == upper || word == lower;
        };
        if (!is_byte(words.front(), "F0", "f0")) return fail("sysex must start with F0, not " + quoted(words.front()));
        if (!is_byte(words.back(), "F7", "f7")) return fail("sysex must end with F7, not " + quoted(words.back()));
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string_view word = words[i];
            map_sysex_item_t& item = target.sysex[target.sysex_count++];
            if (word.size() == 2 && word[0] == '$' && word[1] >= '1' && word[1] <= '8') {
                const int index = word[1] - '1';
                // The types stand before the direction word, so num_arguments is final by now. $1
                // means argument index 0; with one type in the rule, $2 is refused.
                if (index >= rule.num_arguments) {
                    return fail(quoted(word) + " but the rule has " + std::to_string(rule.num_arguments) +
                                " argument" + (rule.num_arguments == 1 ? "" : "s"));
                }
                item = {map_sysex_item_t::source::argument, static_cast<uint8_t>(index)};
            } else if (word.size() > 2 && word.front() == '{' && word.back() == '}') {
                const int8_t capture = capture_index(word.substr(1, word.size() - 2));
                if (capture < 0) return fail("capture " + std::string(word) + " is not in the address " + quoted(rule.address));
                item = {map_sysex_item_t::source::capture, static_cast<uint8_t>(capture)};
            } else {
                unsigned value = 0;
                const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
                if (word.size() > 2 || error != std::errc{} || end != word.data() + word.size()) {
                    return fail("sysex byte " + quoted(word) + " is no hex byte, $1..$8 or capture");
                }
                // F0 and F7 frame the message and were checked above; the bytes between them must
                // keep the top bit clear, because MIDI treats a set one as the start of a new
                // status.
                const bool inside = i != 0 && i + 1 != words.size();
                if (inside && value > 0x7F) return fail("sysex byte " + quoted(word) + " is a status byte inside the message");
                item = {map_sysex_item_t::source::fixed, static_cast<uint8_t>(value)};
            }
        }
        return true;
    }

    // One row for each word that can open a target; read_target takes the number's presence, its
    // name for error messages and its upper bound from here.
    struct kind_row {
        std::string_view name;
        map_kind kind;
        bool number;        // takes a note, controller or parameter after the channel
        const char* number_name;
        int32_t number_max;
    };
    // cc14 stops at controller 31 because its low seven bits travel on the controller 32 higher.
    // An nrpn parameter has 14 bits, hence 16383.
    static constexpr kind_row kKinds[] = {
        {"note", map_kind::note, true, "note", 127},
        {"cc", map_kind::cc, true, "controller", 127},
        {"cc14", map_kind::cc14, true, "controller", 31},
        {"nrpn", map_kind::nrpn, true, "parameter", 16383},
        {"program", map_kind::program, false, nullptr, 0},
        {"pressure", map_kind::pressure, false, nullptr, 0},
        {"polypressure", map_kind::polypressure, true, "note", 127},
        {"bend", map_kind::bend, false, nullptr, 0},
        {"sysex", map_kind::sysex, false, nullptr, 0},
    };

    // Reads one target, the text between two commas. Its index decides its argument: in "/xy f f
    // -> cc 1 20, cc 1 21" the first target takes the first f and the second target the second.
    // Targets with a fixed value count too, so "/a f f -> cc 1 20 127, cc 1 21" feeds its second
    // target from the second f.
    bool read_target(std::string_view text, uint32_t index) {
        const std::vector<std::string_view> words = words_of(text);
        if (words.empty()) return fail(index == 0 ? std::string("no MIDI side after the direction") : "empty target after ','");
        if (rule.num_targets >= kMaxMapTargets) return fail("more than " + std::to_string(kMaxMapTargets) + " targets");
        const kind_row* row = nullptr;
        for (const kind_row& k : kKinds) {
            if (k.name == words[0]) row = &k;
        }
        if (row == nullptr) {
            return fail(quoted(words[0]) +
                        " is no MIDI target (note, cc, cc14, nrpn, program, pressure, polypressure, bend, sysex)");
        }
        map_target_t target{};
        target.kind = row->kind;
        target.fixed = kNoFixedValue;
        target.argument = -1;
        if (row->kind == map_kind::sysex) {
            if (!read_sysex(std::span(words).subspan(1), target)) return false;
        } else {
            std::size_t at = 1;
            if (words.size() <= at) return fail(quoted(words[0]) + " needs a channel (1..16)");
            if (!read_number(words[at++], "channel", 1, 16, &target.channel)) return false;
            if (row->number) {
                if (words.size() <= at) return fail(quoted(words[0]) + " needs a " + row->number_name + " number");
                if (!read_number(words[at++], row->number_name, 0, row->number_max, &target.number)) return false;
            }
            // A further word is a fixed value. read_number would also accept a capture in this
            // place, so that is refused separately below.
            if (words.size() > at) {
                const int32_t top = target_maximum(row->kind);
                map_number_t fixed{};
                if (!read_number(words[at], "value", 0, top, &fixed)) return false;
                if (fixed.capture >= 0) return fail("value " + quoted(words[at]) + " must be a number, not a capture");
                target.fixed = fixed.value;
                ++at;
            }
            if (words.size() > at) return fail(quoted(words[at]) + " is one word too many for " + quoted(words[0]));
            // Only a target without a fixed value needs an argument. With a fixed one, argument
            // stays -1, and map_play_target neither reads nor remembers anything for it.
            if (target.fixed == kNoFixedValue) {
                if (index >= rule.num_arguments) {
                    return fail(quoted(trimmed(text)) + " has no argument to take its value from: give the rule a type "
                                "for it, or the target a fixed value");
                }
                target.argument = static_cast<int8_t>(index);
            }
        }
        targets.push_back(target);
        ++rule.num_targets;
        return true;
    }

    // Bounds fixed values while the file is read; it must agree with kind_maximum, which sets the
    // scale when messages are played.
    static int32_t target_maximum(map_kind kind) {
        return kind == map_kind::cc14 || kind == map_kind::nrpn || kind == map_kind::bend ? 16383 : 127;
    }

    // The way back fills each capture from the MIDI message: every target must hold every one.
    bool check_way_back() {
        // With "/ch{n} f <-> cc 1 7" a control change could not say which n to put in the address,
        // so the rule is refused; "cc {n} 7" or "cc 1 {n}" supplies it. It is enough for a capture
        // to appear as either channel or number.
        for (uint32_t t = 0; t < rule.num_targets; ++t) {
            const map_target_t& target = targets[rule.first_target + t];
            if (target.kind == map_kind::sysex) return fail("sysex goes from OSC to MIDI only: use ->");
            for (uint8_t c = 0; c < rule.num_captures; ++c) {
                if (target.channel.capture != c && target.number.capture != c) {
                    return fail("capture {" + rule.capture_names[c] + "} is not on the MIDI side of target " +
                                std::to_string(t + 1) + ", so MIDI cannot fill it: use ->");
                }
            }
        }
        return true;
    }

    // Reads in a fixed order: address, types, direction, targets. Later parts look back at earlier
    // ones, the targets at the captures and the argument count, check_way_back at the finished
    // targets. The line must hold at least one word, which parse_map ensures by skipping empty
    // lines.
    bool read_rule(std::string_view line) {
        const std::vector<std::string_view> words = words_of(line);
        if (!read_address(words[0])) return false;
        const auto is_direction = [](std::string_view word) { return word == "->" || word == "<-" || word == "<->"; };
        // This check also bounds the loop below, which walks the words until it meets a direction
        // and has no other end.
        if (std::none_of(words.begin(), words.end(), is_direction)) {
            return fail("no direction after " + quoted(words[0]) + ": give ->, <- or <->");
        }
        std::size_t at = 1;
        for (; !is_direction(words[at]); ++at) {
            if (!read_type(words[at])) return false;
        }
        const std::string_view direction = words[at];
        rule.direction = direction == "->" ? kMapToMidi : direction == "<-" ? kMapToOsc : kMapToMidi | kMapToOsc;
        // The MIDI side: what follows the direction word, targets between commas.
        std::string_view midi = line.substr(static_cast<std::size_t>(direction.data() + direction.size() - line.data()));
        // The rule's targets lie in the shared vector from here on, num_targets of them in a row.
        // That holds because one rule is read to its end before the next begins.
        rule.first_target = static_cast<uint32_t>(targets.size());
        // Runs once more after the last comma, so "cc 1 7," is refused for its empty second
        // target.
        for (uint32_t index = 0;; ++index) {
            const std::size_t comma = midi.find(',');
            if (!read_target(midi.substr(0, comma), index)) return false;
            if (comma == std::string_view::npos) break;
            midi.remove_prefix(comma + 1);
        }
        if ((rule.direction & kMapToOsc) != 0 && !check_way_back()) return false;
        return true;
    }
};

// 16383 is the top of a 14-bit value, sent as two 7-bit halves; the other kinds carry a single
// data byte, up to 127.
constexpr int32_t kind_maximum(map_kind kind) {
    return kind == map_kind::cc14 || kind == map_kind::nrpn || kind == map_kind::bend ? 16383 : 127;
}

// The status's kind as the way back indexes it: note-off with note-on.
constexpr int back_kind(uint8_t status) {
    // Gives 0 for 0x8 and 0x9, then 1 for 0xA up to 5 for 0xE. Statuses outside 0x80..0xEF would
    // give an index outside the table; map_midi_message turns them away first.
    const int nibble = status >> 4;
    return (nibble == 0x8 ? 0x9 : nibble) - 0x9;
}

// cc, cc14 and nrpn all travel as control changes, hence the default 0xB. A sysex target would get
// it too, but map_play_target returns before asking and check_way_back keeps sysex out of the way
// back.
constexpr uint8_t status_nibble(map_kind kind) {
    switch (kind) {
        case map_kind::note: return 0x9;
        case map_kind::polypressure: return 0xA;
        case map_kind::program: return 0xC;
        case map_kind::pressure: return 0xD;
        case map_kind::bend: return 0xE;
        default: return 0xB;
    }
}

// Whether a target may take a message whose first data byte is `data1`: its number, when fixed,
// must be that byte (cc14: its MSB's or its LSB's controller).
bool may_take(const map_target_t& target, uint32_t data1) {
    // For cc14, number 7 accepts data bytes 7 and 39, as 39 & 31 is 7. Program, pressure and bend
    // accept any byte because their first data byte is part of the value. NRPN has its own list
    // per channel.
    switch (target.kind) {
        case map_kind::note:
        case map_kind::cc:
        case map_kind::polypressure:
            return target.number.capture >= 0 || static_cast<uint32_t>(target.number.value) == data1;
        case map_kind::cc14:
            return data1 < 64 && (target.number.capture >= 0 || static_cast<uint32_t>(target.number.value) == (data1 & 31));
        case map_kind::program:
        case map_kind::pressure:
        case map_kind::bend: return true;
        case map_kind::nrpn:
        case map_kind::sysex: return false;
    }
    return false;
}

// Builds the lookup tables of both directions and the live state. It must run after the last rule
// is in place: exact and patterns_by_first hold views into the rules' address strings, which would
// dangle if the rules vector grew and moved them.
void index_set(map_set_t& set) {
    for (uint32_t r = 0; r < set.rules.size(); ++r) {
        const map_rule_t& rule = set.rules[r];
        if ((rule.direction & kMapToMidi) == 0) continue;
        // A rule for OSC goes into exactly one of three lists: by whole address without captures,
        // by first element when that is literal, or into the list tried for every address.
        // map_match_address relies on no rule being in two of them.
        if (rule.num_captures == 0) {
            set.exact.emplace_back(rule.address, r);
        } else if (rule.elements[0].capture < 0) {
            set.patterns_by_first.emplace_back(std::string_view(rule.address).substr(1, rule.elements[0].length), r);
        } else {
            set.patterns_any.push_back(r);
        }
    }
    // Pairs sort by key and then by rule index, so rules with the same key stay in file order.
    // patterns_any is filled in that order already.
    std::sort(set.exact.begin(), set.exact.end());
    std::sort(set.patterns_by_first.begin(), set.patterns_by_first.end());
    std::vector<std::vector<map_back_entry_t>> buckets(kMapBackBuckets);
    uint32_t states = 0;
    for (uint32_t r = 0; r < set.rules.size(); ++r) {
        const map_rule_t& rule = set.rules[r];
        if ((rule.direction & kMapToOsc) == 0) continue;
        for (uint32_t t = 0; t < rule.num_targets; ++t) {
            map_target_t& target = set.targets[rule.first_target + t];
            // Reserves 512 slots, one for each channel and each of the 32 controllers, because
            // captures may let one target serve several. target_value finds a slot at state +
            // channel * 32 + number.
            if (target.kind == map_kind::cc14) {
                target.state = states;
                states += 16 * 32;
            }
            const int kind = back_kind(static_cast<uint8_t>(status_nibble(target.kind) << 4));
            for (int channel = 0; channel < 16; ++channel) {
                // A captured channel enters the target under all 16 channels; a fixed one, written
                // 1..16 in the file, only under its own.
                if (target.channel.capture < 0 && target.channel.value != channel + 1) continue;
                if (target.kind == map_kind::nrpn) {
                    set.nrpn_back[channel].push_back({r, rule.first_target + t});
                    // Lets map_midi_message leave controllers 6, 38, 98 and 99 to ordinary cc
                    // rules on channels where no NRPN rule listens.
                    set.nrpn_on_channel[channel] = true;
                } else {
                    buckets[static_cast<std::size_t>(kind * 16 + channel)].push_back({r, rule.first_target + t});
                }
            }
        }
    }
    // Flattens the buckets into one array: the entries for a key are back[back_start[key]] up to
    // back[back_start[key + 1]], with key = bucket * 128 + data1. The extra offset pushed after
    // the loops closes the last key's range. A target with a captured number is listed under all
    // the bytes it may take, so a lookup needs no search.
    set.back_start.reserve(kMapBackBuckets * 128 + 1);
    for (uint32_t b = 0; b < kMapBackBuckets; ++b) {
        for (uint32_t data1 = 0; data1 < 128; ++data1) {
            set.back_start.push_back(static_cast<uint32_t>(set.back.size()));
            for (const map_back_entry_t& entry : buckets[b]) {
                if (may_take(set.targets[entry.target], data1)) set.back.push_back(entry);
            }
        }
    }
    set.back_start.push_back(static_cast<uint32_t>(set.back.size()));
    set.live.remembered = std::make_unique<std::atomic<double>[]>(set.rules.size() * kMaxMapArguments);
    set.live.msb = std::make_unique<std::atomic<int32_t>[]>(states);
    // -1 marks a high half not yet received; zero would not do, as it is a valid data byte. The
    // NRPN selection uses the same mark.
    for (uint32_t i = 0; i < states; ++i) set.live.msb[i].store(-1, std::memory_order_relaxed);
    for (int channel = 0; channel < 16; ++channel) {
        set.live.nrpn_parameter[channel].store(-1, std::memory_order_relaxed);
        set.live.nrpn_parameter_msb[channel].store(-1, std::memory_order_relaxed);
        set.live.nrpn_data_msb[channel].store(0, std::memory_order_relaxed);
    }
}

// --- values --------------------------------------------------------------------------------

struct range_t {
    double lo, hi;
};

// The range an argument is scaled over. An unranged i depends on the target: 0..127 for cc but
// 0..16383 for bend, so a plain integer passes through unscaled.
range_t range_for(const map_argument_t& argument, int32_t maximum) {
    if (argument.ranged || argument.type == 'f') return {argument.lo, argument.hi};
    return {0.0, static_cast<double>(maximum)};
}

// The value is within 0..maximum in all cases; clamped tells that the input lay outside its range.
struct scaled_t {
    int32_t value;
    bool clamped;
};

// Linear from the range onto 0..maximum, rounded to the nearest, clamped; a bend's middle is
// 8192 exactly, each half scaled on its own.
scaled_t to_midi(double value, range_t range, int32_t maximum, bool bend) {
    // t is the position within the range, 0 at lo and 1 at hi, and the division makes falling
    // ranges work as well. For a cc over 0..1, 0.5 gives 63.5 and rounds to 64. For a bend, 0.25
    // gives 4096, 0.5 gives 8192 and 1 gives 8192 + 8191 = 16383; one straight scale would put the
    // middle at 8191.5.
    const double t = (value - range.lo) / (range.hi - range.lo);
    double m = t * maximum;
    if (bend) m = t >= 0.5 ? 8192.0 + (t - 0.5) * 2.0 * 8191.0 : t * 2.0 * 8192.0;
    const double rounded = std::floor(m + 0.5);
    // Written as a negation so that NaN, for which every comparison is false, also ends here and
    // does not reach the integer cast.
    if (!(rounded >= 0.0)) return {0, true};
    if (rounded > maximum) return {maximum, true};
    return {static_cast<int32_t>(rounded), false};
}

// The MIDI value onto the range; 0 and the maximum give the range's ends exactly (and a bend's
// 8192 its middle).
double to_osc(int32_t value, range_t range, int32_t maximum, bool bend) {
    // The ends are returned directly, without the rounding of the arithmetic below. In between, a
    // cc of 64 over 0..1 gives 64 / 127, about 0.504.
    if (value <= 0) return range.lo;
    if (value >= maximum) return range.hi;
    double t = static_cast<double>(value) / maximum;
    if (bend) t = value >= 8192 ? 0.5 + (value - 8192) / 8191.0 * 0.5 : value / 8192.0 * 0.5;
    return range.lo + t * (range.hi - range.lo);
}

// An argument's value as the map takes it: i, f, d and h by value, T the range's top, F its bottom.
bool argument_number(const osc_method_args_t* args, int index, range_t range, double* value) {
    if (index >= args->num_args) return false;
    const uint8_t* p = args->arg_ptr[index];
    switch (args->arg_type[index]) {
        case 'i': *value = KAVREL_OSC_GetInt(p); break;
        case 'f': *value = KAVREL_OSC_GetFloat(p); break;
        case 'd': *value = KAVREL_OSC_GetDouble(p); break;
        case 'h': *value = static_cast<double>(KAVREL_OSC_GetLongLong(p)); break;
        case 'T': *value = range.hi; break;
        case 'F': *value = range.lo; break;
        default: return false;
    }
    // NaN has no place in a range, so it is treated like an argument that is no number.
    return !std::isnan(*value);
}

// --- addresses -----------------------------------------------------------------------------

using capture_values = int32_t[kMaxMapCaptures];

// True when `address` is the rule's, each capture's digits read into `captures`.
bool address_matches(const map_rule_t& rule, std::string_view address, capture_values& captures) {
    if (address.empty() || address.front() != '/') return false;
    address.remove_prefix(1);
    for (uint8_t i = 0; i < rule.num_elements; ++i) {
        const std::size_t slash = address.find('/');
        // The last element of the rule must be the last of the address and no other may be, which
        // refuses addresses with too few or too many elements.
        if ((slash == std::string_view::npos) != (i + 1 == rule.num_elements)) return false;
        const std::string_view element = address.substr(0, slash);
        const map_element_t& e = rule.elements[i];
        const std::string_view literal = std::string_view(rule.address).substr(e.start, e.length);
        if (e.capture < 0) {
            if (element != literal) return false;
        } else {
            // The element must be longer than the literal, so fader alone does not match fader{n}:
            // a capture needs at least one digit.
            if (element.size() <= literal.size() || element.substr(0, literal.size()) != literal) return false;
            int64_t value = 0;
            for (const char c : element.substr(literal.size())) {
                if (c < '0' || c > '9') return false;
                // Large numbers stop at INT32_MAX instead of overflowing; clamping at each digit
                // keeps the next multiplication well inside 64 bits. Such a value still matches,
                // and map_play_target refuses it as a channel or number.
                value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
            }
            captures[e.capture] = static_cast<int32_t>(value);
        }
        if (slash != std::string_view::npos) address.remove_prefix(slash + 1);
    }
    return true;
}

// The captures must come from a successful address_matches for the same rule, since they are
// indexed by that rule's capture order.
int32_t number_of(const map_number_t& number, const capture_values& captures) {
    return number.capture < 0 ? number.value : captures[number.capture];
}

void put_short(map_played_t& played, uint32_t status, uint32_t data1, uint32_t data2, uint8_t length) {
    // Packs the bytes with the status lowest, as in a PortMidi message: 0xB0, 7, 100 becomes
    // 0x6407B0. A two-byte message leaves the third byte zero.
    played.messages[played.count] = status | data1 << 8 | (length == 3 ? data2 << 16 : 0);
    played.lengths[played.count] = length;
    ++played.count;
}

// The set is const to its users, yet this slot may be written: live state changes through atomics
// while rules and tables stay as built. Each rule owns kMaxMapArguments slots in a row, used or
// not.
std::atomic<double>& remembered(const map_set_t& set, uint32_t rule, int argument) {
    return set.live.remembered[rule * kMaxMapArguments + static_cast<uint32_t>(argument)];
}

// A result with no messages, a reason for the caller and value -1, as no MIDI value exists.
map_played_t refused(const char* why) {
    map_played_t played{};
    played.refused = why;
    played.value = -1;
    return played;
}

void play_sysex_target(const map_set_t& set, uint32_t rule_index, const map_target_t& target,
                       const osc_method_args_t* args, const capture_values& captures, map_played_t& played) {
    const map_rule_t& rule = set.rules[rule_index];
    for (uint8_t i = 0; i < target.sysex_count; ++i) {
        const map_sysex_item_t& item = target.sysex[i];
        int32_t byte = item.value;
        if (item.from == map_sysex_item_t::source::argument) {
            const range_t range = range_for(rule.arguments[item.value], 127);
            double value = 0;
            if (!argument_number(args, item.value, range, &value)) {
                // Replaces the whole result, dropping the bytes already written, so that no
                // partial SysEx goes out.
                played = refused("an argument the SysEx takes is missing or no number");
                return;
            }
            const scaled_t scaled = to_midi(value, range, 127, false);
            played.clamped |= scaled.clamped;
            byte = scaled.value;
        } else if (item.from == map_sysex_item_t::source::capture) {
            byte = captures[item.value];
            // Captures are made of digits and cannot be negative, so the upper bound is enough to
            // keep this a data byte.
            if (byte > 127) {
                played = refused("a capture the SysEx takes is above 127");
                return;
            }
        }
        played.sysex[played.sysex_length++] = static_cast<uint8_t>(byte);
    }
}

}  // namespace

// Reads the file all or nothing: the first bad line fills error and returns null, while on success
// error is left untouched. Blank and comment lines are counted too, so the number reported is the
// line's own in the file, from 1.
std::unique_ptr<map_set_t> parse_map(std::string_view file_name, std::string_view text, map_error_t* error) {
    auto set = std::make_unique<map_set_t>();
    set->file = std::string(file_name);
    set->text = std::string(text);
    uint32_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline ends at the end of the text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trimmed(without_comment(text.substr(start, end - start)));
        start = end + 1;
        ++number;
        if (line.empty()) continue;
        map_rule_t rule{};
        rule.line = number;
        line_parser parser{rule, set->targets, {}};
        if (!parser.read_rule(line)) {
            *error = {number, parser.error};
            return nullptr;
        }
        set->rules.push_back(std::move(rule));
    }
    // Runs once all rules have been added, as the tables refer to strings inside them.
    index_set(*set);
    return set;
}

std::unique_ptr<map_set_t> load_map_file(const char* path, map_error_t* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = {0, std::string("cannot be read: ") + std::strerror(errno)};
        return nullptr;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        *error = {0, "cannot be read"};
        return nullptr;
    }
    return parse_map(path, text.str(), error);
}

std::string map_error_text(std::string_view file_name, const map_error_t& error) {
    std::string text = "ERROR: " + std::string(file_name);
    if (error.line != 0) text += ":" + std::to_string(error.line);
    return text + ": " + error.what;
}

namespace {

using keyed_t = std::vector<std::pair<std::string_view, uint32_t>>;

// The entries of `keyed` whose key is `key`, in file order.
std::pair<keyed_t::const_iterator, keyed_t::const_iterator> entries_of(const keyed_t& keyed, std::string_view key) {
    // Needs the list sorted by key, as index_set leaves it. The search finds the first entry with
    // the key, and the loop below walks to the end of the equal ones.
    const auto first = std::lower_bound(keyed.begin(), keyed.end(), key,
                                        [](const auto& entry, std::string_view k) { return entry.first < k; });
    auto last = first;
    while (last != keyed.end() && last->first == key) ++last;
    return {first, last};
}

// Larger than any real rule index, so an exhausted list loses every comparison in the merge below.
constexpr uint32_t kNoRule = UINT32_MAX;

}  // namespace

// Writes up to room rule indices in file order and returns how many; further matches are dropped
// without a sign. The captures read here serve the match alone, and map_play_target reads them
// again for the rule it plays.
uint32_t map_match_address(const map_set_t& set, const char* address, uint32_t* rules, uint32_t room) {
    const std::string_view wanted(address);
    if (wanted.size() < 2 || wanted.front() != '/') return 0;
    // Without a second slash find returns npos, and the huge count that results is cut by substr
    // to the rest of the address. The length check above guarantees a character after the slash.
    const std::string_view first = wanted.substr(1, wanted.find('/', 1) - 1);
    auto [exact, exact_end] = entries_of(set.exact, wanted);
    auto [by_first, by_first_end] = entries_of(set.patterns_by_first, first);
    auto any = set.patterns_any.begin();
    capture_values captures{};
    uint32_t found = 0;
    // Three lists, each in file order, merged so that every rule fires in the file's order.
    while (found < room) {
        const uint32_t a = exact != exact_end ? exact->second : kNoRule;
        const uint32_t b = by_first != by_first_end ? by_first->second : kNoRule;
        const uint32_t c = any != set.patterns_any.end() ? *any : kNoRule;
        // The smallest index at the head of the three lists comes next in the file. No rule is in
        // two lists, so exactly one of them advances.
        const uint32_t next = std::min({a, b, c});
        if (next == kNoRule) break;
        if (next == a) {
            ++exact;
            rules[found++] = next;
            continue;
        }
        if (next == b) {
            ++by_first;
        } else {
            ++any;
        }
        // So far at most the first element is known to agree, so patterns need the full
        // comparison. Exact entries skip it, as their key was the whole address.
        if (address_matches(set.rules[next], wanted, captures)) rules[found++] = next;
    }
    return found;
}

// Turns one target of a matched rule into MIDI messages, or into a refusal with its reason. The
// address must be one that map_match_address gave this rule for: the match is repeated here only
// to fill the captures, and its result is not looked at.
map_played_t map_play_target(const map_set_t& set, uint32_t rule_index, uint32_t target_index, const char* address,
                             const osc_method_args_t* args) {
    const map_rule_t& rule = set.rules[rule_index];
    const map_target_t& target = set.targets[rule.first_target + target_index];
    capture_values captures{};
    if (rule.num_captures != 0) address_matches(rule, address, captures);
    map_played_t played{};
    played.value = -1;
    if (target.kind == map_kind::sysex) {
        play_sysex_target(set, rule_index, target, args, captures, played);
        return played;
    }
    const int32_t channel = number_of(target.channel, captures);
    // Fixed channels and numbers were checked when the file was read, so these two refusals
    // concern captures: /ch17 against /ch{n} ends here when n is the channel.
    if (channel < 1 || channel > 16) return refused("the channel a capture gives is not 1..16");
    const int32_t number = number_of(target.number, captures);
    const int32_t maximum = kind_maximum(target.kind);
    const int32_t number_top = target.kind == map_kind::cc14 ? 31 : target.kind == map_kind::nrpn ? 16383 : 127;
    if (number > number_top) return refused("the number a capture gives is too large");
    int32_t value = target.fixed;
    bool above_bottom = value > 0;
    if (target.argument >= 0) {
        const map_argument_t& argument = rule.arguments[target.argument];
        const range_t range = range_for(argument, maximum);
        double given = 0;
        if (!argument_number(args, target.argument, range, &given)) return refused("its argument is missing or no number");
        const scaled_t scaled = to_midi(given, range, maximum, target.kind == map_kind::bend);
        value = scaled.value;
        played.clamped = scaled.clamped;
        // Judged on the position in the range and not on the rounded value; the note case needs
        // the difference. In a falling range the bottom is the larger number.
        above_bottom = (given - range.lo) / (range.hi - range.lo) > 0;
        // The value as received, within the range: what goes back for it in this rule's messages.
        remembered(set, rule_index, target.argument)
            .store(std::clamp(given, std::min(range.lo, range.hi), std::max(range.lo, range.hi)),
                   std::memory_order_relaxed);
    }
    played.value = value;
    const auto status = static_cast<uint32_t>(status_nibble(target.kind) << 4 | (channel - 1));
    const auto v = static_cast<uint32_t>(value);
    const auto n = static_cast<uint32_t>(number);
    switch (target.kind) {
        case map_kind::note:
            // A note-on with velocity 0 means note-off in MIDI, so a small value must not round
            // down to it: 0.001 over 0..1 scales to 0 but is sent as velocity 1. At the bottom of
            // the range or below it, a real note-off with status 0x8 goes out.
            if (above_bottom) {
                played.value = std::max<int32_t>(value, 1);
                put_short(played, status, n, static_cast<uint32_t>(played.value), 3);
            } else {
                played.value = 0;
                put_short(played, 0x80u | (status & 0x0Fu), n, 0, 3);
            }
            break;
        case map_kind::cc:
        case map_kind::polypressure: put_short(played, status, n, v, 3); break;
        case map_kind::cc14:
            // The high seven bits go first, the low seven on the controller 32 higher: 8192 is
            // sent as 64 and 0. target_value expects this order too, as the low half completes the
            // value.
            put_short(played, status, n, v >> 7, 3);
            put_short(played, status, n + 32, v & 0x7Fu, 3);
            break;
        case map_kind::nrpn:
            // Controllers 99 and 98 select the parameter, then 6 and 38 carry the value, high half
            // first. Parameter 133 with value 8192 becomes 1, 5, 64, 0.
            put_short(played, status, 99, n >> 7, 3);
            put_short(played, status, 98, n & 0x7Fu, 3);
            put_short(played, status, 6, v >> 7, 3);
            put_short(played, status, 38, v & 0x7Fu, 3);
            break;
        case map_kind::program:
        case map_kind::pressure: put_short(played, status, v, 0, 2); break;
        case map_kind::bend: put_short(played, status, v & 0x7Fu, v >> 7, 3); break;
        case map_kind::sysex: break;
    }
    return played;
}

namespace {

// What stays the same while one MIDI message is matched: the set, and the callback with the
// context it is given back.
struct back_match_t {
    const map_set_t& set;
    map_send_t send;
    void* context;
};

// The OSC message of rule `rule` with target `target`'s argument now `value` (a MIDI value) and
// its captures filled from the message.
void send_back(const back_match_t& match, uint32_t rule_index, const map_target_t& target, int32_t value,
               const capture_values& captures) {
    const map_set_t& set = match.set;
    const map_rule_t& rule = set.rules[rule_index];
    map_osc_message_t message{};
    message.rule = rule_index;
    char* p = message.address;
    char* const end = std::end(message.address) - 1;
    for (uint8_t i = 0; i < rule.num_elements; ++i) {
        const map_element_t& e = rule.elements[i];
        // An address of the file is short enough for its captures' digits; the checks only keep it so.
        if (end - p < 1 + e.length) break;
        *p++ = '/';
        p = std::copy_n(rule.address.data() + e.start, e.length, p);
        if (e.capture >= 0) p = std::to_chars(p, end, captures[e.capture]).ptr;
    }
    *p = '\0';
    // Stored before the loop below reads all arguments, so the message carries the new value here
    // and the last known ones for the rest: when a cc moves y of "/xy f f", x goes out as it was
    // last received or sent. A fixed-value target stores nothing and sends the remembered values.
    if (target.argument >= 0) {
        const range_t range = range_for(rule.arguments[target.argument], kind_maximum(target.kind));
        remembered(set, rule_index, target.argument)
            .store(to_osc(value, range, kind_maximum(target.kind), target.kind == map_kind::bend),
                   std::memory_order_relaxed);
    }
    message.num_arguments = rule.num_arguments;
    for (uint8_t i = 0; i < rule.num_arguments; ++i) {
        message.types[i] = rule.arguments[i].type;
        double v = remembered(set, rule_index, i).load(std::memory_order_relaxed);
        // The slot keeps the unrounded value; only the outgoing copy is made whole.
        if (message.types[i] == 'i') v = std::floor(v + 0.5);
        message.values[i] = v;
    }
    match.send(match.context, message);
}

// A target's channel or number against the message's: a fixed one must be equal, a capture takes
// it (and must agree with what another part of the target gave it).
bool take_number(const map_number_t& number, int32_t given, capture_values& captures, uint32_t& filled) {
    // filled has one bit for each capture already set by this target. With "note {n} {n}" channel
    // 5 sets n to 5, and then only note 5 matches. Channels must be given as 1..16, the way the
    // file writes them.
    if (number.capture < 0) return number.value == given;
    const uint32_t bit = 1U << number.capture;
    if ((filled & bit) != 0 && captures[number.capture] != given) return false;
    captures[number.capture] = given;
    filled |= bit;
    return true;
}

// The four controllers of an NRPN on a channel that has NRPN rules: 99 and 98 select the parameter,
// 6 its MSB, 38 its LSB, which sends.
bool take_nrpn(const back_match_t& match, int channel, uint8_t controller, uint8_t value) {
    const map_live_t& live = match.set.live;
    switch (controller) {
        case 99:
            live.nrpn_parameter_msb[channel].store(value, std::memory_order_relaxed);
            // A new high half makes the old selection invalid until 98 follows, so data arriving
            // in between changes no wrong parameter.
            live.nrpn_parameter[channel].store(-1, std::memory_order_relaxed);
            return true;
        case 98: {
            // A low half without a high half selects nothing. Otherwise 1 and 5 make parameter 1
            // << 7 | 5 = 133.
            const int32_t msb = live.nrpn_parameter_msb[channel].load(std::memory_order_relaxed);
            live.nrpn_parameter[channel].store(msb < 0 ? -1 : msb << 7 | value, std::memory_order_relaxed);
            return true;
        }
        case 6: live.nrpn_data_msb[channel].store(value, std::memory_order_relaxed); return true;
        case 38: break;
        default: return false;
    }
    const int32_t parameter = live.nrpn_parameter[channel].load(std::memory_order_relaxed);
    const int32_t data = live.nrpn_data_msb[channel].load(std::memory_order_relaxed) << 7 | value;
    // Data without a selected parameter is still taken, so it does not go on to the cc rules.
    if (parameter < 0) return true;
    for (const map_back_entry_t& entry : match.set.nrpn_back[channel]) {
        const map_target_t& target = match.set.targets[entry.target];
        capture_values captures{};
        uint32_t filled = 0;
        if (!take_number(target.channel, channel + 1, captures, filled) ||
            !take_number(target.number, parameter, captures, filled)) {
            continue;
        }
        if (target.fixed != kNoFixedValue && target.fixed != data) continue;
        send_back(match, entry.rule, target, data, captures);
    }
    return true;
}

// The value a target takes from the message, or -1 when the message is not the target's.
int32_t target_value(const back_match_t& match, const map_target_t& target, uint8_t status, uint8_t data1,
                     uint8_t data2, capture_values& captures, uint32_t& filled, bool* taken) {
    // The wire's channel 0..15 becomes 1..16 for the comparison.
    const int channel = status & 0x0F;
    if (!take_number(target.channel, channel + 1, captures, filled)) return -1;
    const int nibble = status >> 4;
    switch (target.kind) {
        case map_kind::note:
            if (!take_number(target.number, data1, captures, filled)) return -1;
            // A note-off counts as value 0 whatever its release velocity, just like a note-on with
            // velocity 0.
            return nibble == 0x8 ? 0 : data2;
        case map_kind::cc:
        case map_kind::polypressure:
            if (!take_number(target.number, data1, captures, filled)) return -1;
            return data2;
        case map_kind::cc14: {
            if (data1 >= 64) return -1;
            const int32_t number = data1 & 31;
            if (!take_number(target.number, number, captures, filled)) return -1;
            std::atomic<int32_t>& msb = match.set.live.msb[target.state + static_cast<uint32_t>(channel * 32 + number)];
            *taken = true;
            // The high half is only stored. Returning -1 sends nothing yet, while taken, set
            // above, marks the message as used.
            if (data1 < 32) {
                msb.store(data2, std::memory_order_relaxed);
                return -1;
            }
            // The low half completes the value: 64 on controller 7 and then 0 on 39 give 64 << 7 |
            // 0 = 8192. If no high half has come, its -1 counts as 0.
            return std::max<int32_t>(msb.load(std::memory_order_relaxed), 0) << 7 | data2;
        }
        case map_kind::program:
        case map_kind::pressure: return data1;
        // A bend sends its low seven bits first, the opposite of cc14.
        case map_kind::bend: return data1 | data2 << 7;
        case map_kind::nrpn:
        case map_kind::sysex: return -1;
    }
    return -1;
}

}  // namespace

// Returns true when the map used the message, even if nothing was sent for it, as with the first
// half of a 14-bit value. Every target that fits sends, in file order, so one message may cause
// several OSC messages.
bool map_midi_message(const map_set_t& set, uint8_t status, uint8_t data1, uint8_t data2, map_send_t send,
                      void* context) {
    // Bytes below 0x80 are no status, and those from 0xF0 up belong to system messages, which have
    // no channel. Beyond this check back_kind stays within the table.
    if (status < 0x80 || status >= 0xF0) return false;
    const back_match_t match{set, send, context};
    const int channel = status & 0x0F;
    // NRPN comes first: on a channel with such rules its four controllers stop here. For other
    // controllers take_nrpn returns false and the table is used.
    if ((status >> 4) == 0xB && set.nrpn_on_channel[channel] && take_nrpn(match, channel, data1, data2)) return true;
    const auto key = static_cast<uint32_t>((back_kind(status) * 16 + channel) * 128 + (data1 & 0x7F));
    bool taken = false;
    for (uint32_t i = set.back_start[key]; i < set.back_start[key + 1]; ++i) {
        const map_back_entry_t& entry = set.back[i];
        const map_target_t& target = set.targets[entry.target];
        capture_values captures{};
        uint32_t filled = 0;
        const int32_t value = target_value(match, target, status, data1, data2, captures, filled, &taken);
        if (value < 0) continue;
        // A target with a fixed value answers to that value alone; any other leaves the message
        // untaken by it.
        if (target.fixed != kNoFixedValue && target.fixed != value) continue;
        taken = true;
        send_back(match, entry.rule, target, value, captures);
    }
    return taken;
}

// Writes a rule in the syntax read_rule accepts, one free controller for each argument, or an
// empty string when the address or types do not allow one. If 20 and 21 are the first free
// controllers, /xy with types ff on channel 1 gives "/xy f f <-> cc 1 20, cc 1 21".
std::string map_learned_line(const map_set_t* set, const char* address, std::string_view types, int32_t channel) {
    const std::string_view text(address);
    if (text.size() < 2 || text.size() > kMaxMapAddressText || text.front() != '/' || types.empty() ||
        types.size() > kMaxMapArguments) {
        return {};
    }
    for (const char c : text.substr(1)) {
        if (c != '/' && !line_parser::address_character(c)) return {};
    }
    // Either would be an empty element, which read_element refuses.
    if (text.find("//") != std::string_view::npos || text.back() == '/') return {};
    bool used[128] = {};
    if (set != nullptr) {
        for (const map_target_t& target : set->targets) {
            // Only a target with both its channel and its number written out occupies a known
            // controller; cc14 occupies two, its number and the one 32 higher.
            if (target.channel.capture >= 0 || target.channel.value != channel || target.number.capture >= 0) continue;
            if (target.kind == map_kind::cc) used[target.number.value] = true;
            if (target.kind == map_kind::cc14) used[target.number.value] = used[target.number.value + 32] = true;
        }
    }
    std::string line(text);
    std::string side;
    int32_t number = 0;
    for (const char type : types) {
        // The search goes on from the last number given, so arguments get rising controllers.
        // Running out at 128 gives up the whole line rather than part of the address.
        line += type == 'i' || type == 'h' ? " i" : " f";
        while (number < 128 && (used[number] || controller_reserved(number))) ++number;
        if (number == 128) return {};
        side += (side.empty() ? "cc " : ", cc ") + std::to_string(channel) + " " + std::to_string(number);
        used[number] = true;
    }
    return line + " <-> " + side;
}

void carry_map_state(const map_set_t& from, const map_set_t& to) {
    // Values are paired by rule index, not by address, so a rule finds its own again when the
    // rules before it are unchanged. The smaller of the two sets bounds the copy.
    const std::size_t rules = std::min(from.rules.size(), to.rules.size()) * kMaxMapArguments;
    for (std::size_t i = 0; i < rules; ++i) {
        to.live.remembered[i].store(from.live.remembered[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    const std::size_t targets = std::min(from.targets.size(), to.targets.size());
    for (std::size_t t = 0; t < targets; ++t) {
        if (from.targets[t].kind != map_kind::cc14 || to.targets[t].kind != map_kind::cc14) continue;
        for (uint32_t i = 0; i < 16 * 32; ++i) {
            to.live.msb[to.targets[t].state + i].store(from.live.msb[from.targets[t].state + i].load(std::memory_order_relaxed),
                                                      std::memory_order_relaxed);
        }
    }
    // Carries over a parameter selected under the old set, so that data messages arriving after
    // the change still find it.
    for (int channel = 0; channel < 16; ++channel) {
        to.live.nrpn_parameter[channel].store(from.live.nrpn_parameter[channel].load(std::memory_order_relaxed),
                                              std::memory_order_relaxed);
        to.live.nrpn_parameter_msb[channel].store(
            from.live.nrpn_parameter_msb[channel].load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.live.nrpn_data_msb[channel].store(from.live.nrpn_data_msb[channel].load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
    }
}
