/*
 * Routes OSC messages by their full address. While the flag is set, dispatch_root() leads to the
 * catch-all method, which looks up the indices of the matching rules and plays their targets one
 * after another. When nothing matches, the learner may add a rule and the lookup runs again;
 * failing that, the message is dropped or handed to parse_root. Rule indices have meaning only
 * together with the map they were looked up in.
 */
#include "mapped.h"
#include "mapped_testing.h"

#include <cstdio>
#include <string>
#include <unordered_set>

#include "map_current.h"
#include "namespace.h"
#include "scheduler.h"
#include "totals.h"
#include "trace.h"

namespace {

constexpr osc_tree_node_t kMapRoot[] = {
    {"*", nullptr, OSC_SERVER_Method_Mapped, 0},
    {nullptr, nullptr, nullptr, 0},
};

bool map_dispatch = false;
map_learner_t learner = nullptr;

// Most rules one address fires; a map with more for one address plays the first ones.
constexpr uint32_t kMaxRulesPerAddress = 32;

// Indexed by the numeric value of map_kind, so the order has to follow that enum; a kind without
// its name here would make the trace read past the end.
constexpr const char* kKindNames[] = {"note",     "cc",           "cc14", "nrpn",  "program",
                                      "pressure", "polypressure", "bend", "sysex"};

// "cc 1 7 = 64", "note 1 60 off", "sysex of 9 bytes": what a target played, for the trace.
void trace_played(const map_set_t& set, uint32_t rule_index, uint32_t target_index, const char* address,
                  const map_played_t& played) {
    if (!trace_enabled) return;
    const map_rule_t& rule = set.rules[rule_index];
    // A rule's targets lie side by side in the set's one target array: with first_target 5,
    // target_index 2 is set.targets[7].
    const map_target_t& target = set.targets[rule.first_target + target_index];
    const char* const kind = kKindNames[static_cast<int>(target.kind)];
    char what[96];
    if (played.refused != nullptr) {
        std::snprintf(what, sizeof what, "%s not played, %s", kind, played.refused);
    } else if (target.kind == map_kind::sysex) {
        std::snprintf(what, sizeof what, "sysex of %u bytes%s", unsigned{played.sysex_length},
                      played.clamped ? ", clamped" : "");
    } else {
        const auto status = static_cast<uint8_t>(played.messages[0]);
        const unsigned channel = (status & 0x0Fu) + 1;
        // These three kinds carry no number beside their value, so their line shows the channel
        // alone.
        const bool numbered = target.kind != map_kind::program && target.kind != map_kind::pressure &&
                              target.kind != map_kind::bend;
        // An NRPN number comes in two 7-bit halves, the high one in the first message and the low
        // one in the second: 10 and 3 give 10 * 128 + 3 = 1283.
        const int32_t number = target.kind == map_kind::nrpn
                                   ? static_cast<int32_t>(message_byte(played.messages[0], 2) << 7 |
                                                          message_byte(played.messages[1], 2))
                                   : message_byte(played.messages[0], 1);
        char numbers[24];
        // With the shorter format the surplus argument is evaluated and ignored, which printf
        // allows.
        std::snprintf(numbers, sizeof numbers, numbered ? "%u %d" : "%u", channel, number);
        if (target.kind == map_kind::note && played.value == 0) {
            std::snprintf(what, sizeof what, "note %s off", numbers);
        } else {
            std::snprintf(what, sizeof what, "%s %s = %d%s", kind, numbers, played.value,
                          played.clamped ? ", clamped" : "");
        }
    }
    trace_line("[MAP %s:%u] %s: %s\n", set.file.c_str(), rule.line, address, what);
}

void play_target(const map_set_t& set, uint32_t rule, uint32_t target, const osc_method_args_t* args) {
    const map_played_t played = map_play_target(set, rule, target, args->original_path, args);
    trace_played(set, rule, target, args->original_path, played);
    // A refused target counts as one dropped message; the caller gets no result and goes on with
    // the next target.
    if (played.refused != nullptr) {
        count(totals.messages_dropped);
        return;
    }
    for (uint8_t i = 0; i < played.count; ++i) play_short_message_at(args->timetag, played.messages[i], played.lengths[i]);
    if (played.sysex_length != 0) play_sysex_at(args->timetag, {played.sysex, played.sysex_length});
}

// The tags of the message's arguments when every one is a number --learn can give a rule to.
bool numeric_types(const osc_method_args_t* args, char (&types)[KAVREL_OSC_MAX_ARGS]) {
    // Without an argument there is no value to map, so such an address is not learned. One tag of
    // another type refuses the whole message, and `types` may then be partly filled.
    if (args->num_args == 0) return false;
    for (uint8_t i = 0; i < args->num_args; ++i) {
        const char tag = args->arg_type[i];
        if (tag != 'i' && tag != 'f' && tag != 'd' && tag != 'h') return false;
        types[i] = tag;
    }
    return true;
}

// --map-only: an address no rule takes is dropped, and said once.
std::unordered_set<std::string> unmapped_addresses;
constexpr std::size_t kMaxUnmappedAddressesTold = 1024;

void drop_unmapped(const osc_method_args_t* args) {
    count(totals.unmapped_dropped);
    // Past the cap the set stops growing, so endless new addresses cannot fill memory; their drops
    // are still counted, but not told.
    if (unmapped_addresses.size() >= kMaxUnmappedAddressesTold) return;
    if (!unmapped_addresses.insert(args->original_path).second) return;
    trace_received("[MAP] No rule for ", args->original_path, " - dropped (--map-only; said once per address)\n");
}

uint32_t matching_rules(const map_set_t* set, const char* address, uint32_t (&rules)[kMaxRulesPerAddress]) {
    return set == nullptr ? 0 : map_match_address(*set, address, rules, kMaxRulesPerAddress);
}

}  // namespace

void forget_unmapped_addresses() { unmapped_addresses.clear(); }

const osc_tree_node_t* dispatch_root() { return map_dispatch ? kMapRoot : parse_root; }

void use_map_dispatch(bool wanted) { map_dispatch = wanted; }

void set_map_learner(map_learner_t learn) { learner = learn; }

int32_t OSC_SERVER_Method_Mapped(osc_method_args_t* args, uint32_t) {
    const map_set_t* set = current_map();
    uint32_t rules[kMaxRulesPerAddress];
    uint32_t found = matching_rules(set, args->original_path, rules);
    char types[KAVREL_OSC_MAX_ARGS];
    // --learn gives a rule only to what nothing takes yet: an address of the built-in namespace
    // (/1/note, /midi) goes on playing as it always has.
    if (found == 0 && learner != nullptr && numeric_types(args, types) &&
        !KAVREL_OSC_WouldDispatch(args->original_path, parse_root) &&
        learner(args->original_path, {types, args->num_args})) {
        // The learner may have put another map in use, so the pointer is fetched again before the
        // indices are looked up in it.
        set = current_map();
        found = matching_rules(set, args->original_path, rules);
    }
    if (found == 0) {
        if (map_only) {
            drop_unmapped(args);
        } else {
            // Starts at parse_root because dispatch_root() could lead straight back here. The
            // built-in method's result is not passed on.
            KAVREL_OSC_DispatchFrom(args, parse_root);
        }
        return 0;
    }
    // An address a rule took is printable: the rule's own characters and a capture's digits.
    args->path_part[0] = args->original_path + 1;
    args->num_path_parts = 1;
    trace_message(args, 0);
    // Counted once per message, however many targets it plays: two rules with 1 and 3 targets add
    // one here and make four play_target calls.
    count(totals.mapped_osc);
    for (uint32_t i = 0; i < found; ++i) {
        const uint32_t targets = set->rules[rules[i]].num_targets;
        for (uint32_t t = 0; t < targets; ++t) play_target(*set, rules[i], t, args);
    }
    return 0;
}
