/*
 * Defines the command line's options as one table, each row joining an option's spelling and help
 * text to the function that stores its argument in command_line_t. Nothing here walks the table;
 * option_rows hands it to the code that does. The storing functions defined here return 0, or -1
 * after printing what was wrong with the argument. Lists of kinds and channels and the coalescing
 * times are parsed on the spot, while many other arguments are only kept as text and judged later,
 * as setup_map does with the learning channel.
 */
#include "options.h"

#include <cstdio>
#include <iterator>

#include "midi_filter.h"

namespace {

// Options fill the array in the order given, which makes the first --in slot 1. The count is
// tested before the write, so one option too many is refused instead of running past the end of
// the array.
int32_t add_device(device_options_t& options, const char* option, const char* argument) {
    if (options.count == kMaxDeviceOptions) {
        std::printf("ERROR: %s may be given at most %u times, once for each port\n", option, kMaxDeviceOptions);
        return -1;
    }
    options.options[options.count++] = read_device_option(argument);
    return 0;
}

// --help wins over --version, and that over --list, wherever each stands.
int32_t ask(command_line_t& command_line, command_t command) {
    // The order of command_t's enumerators is the ranking: the smaller one wins. run stands for
    // nothing asked yet and gives way to whatever comes. With "--list --help", help replaces list;
    // with "--help --list", the second test fails and help stays.
    if (command_line.command == command_t::run || command < command_line.command) command_line.command = command;
    return 0;
}

// A flag: the option was given.
template <bool command_line_t::*field>
int32_t set(command_line_t& command_line, const char*) {
    // The member is a template argument, so each flag gets a plain function of its own that a
    // table row can name without a lambda.
    command_line.*field = true;
    return 0;
}

// An option's text, kept as the command line holds it.
template <const char* command_line_t::*field>
int32_t keep(command_line_t& command_line, const char* argument) {
    // Only the pointer is stored, so the argument's text has to outlive command_line. That holds
    // for argv; arguments from a --config file are reached through main.cpp's config_arguments,
    // which is global for the same need.
    command_line.*field = argument;
    return 0;
}

// A list of kinds, or of channels: each occurrence adds to what the option's earlier ones said.
int32_t take_kinds(uint16_t& kinds, const char* option, const char* argument) {
    // Parsed into a local first, so a bad list leaves the kinds gathered so far untouched. bad is
    // a view without a terminating null, hence the length passed to the %.*s below.
    uint16_t read = 0;
    std::string_view bad;
    if (parse_kind_list(argument, &read, &bad) < 0) {
        std::printf("ERROR: %s: '%.*s' is no kind of MIDI message - give a comma-separated list of %s\n", option,
                    static_cast<int>(bad.size()), bad.data(), kKindListWords);
        return -1;
    }
    // "--drop clock --drop sysex" therefore drops both. --drop-in and --drop-out collect in masks
    // of their own, which filter_of_options in main.cpp joins with the one of --drop.
    kinds |= read;
    return 0;
}

// Besides its mask, a channel option keeps its text, and a non-null text is the sign that the
// option was given. filter_of_options relies on that to choose a one-way list over --channels, so
// the two must be set together, and only after the list has parsed.
int32_t take_channels(uint16_t& channels, const char*& text, const char* option, const char* argument) {
    uint16_t read = 0;
    std::string_view bad;
    if (parse_channel_list(argument, &read, &bad) < 0) {
        std::printf("ERROR: %s: '%.*s' is no channel - give channels 1 to 16 and ranges of them, as 1-4,10\n",
                    option, static_cast<int>(bad.size()), bad.data());
        return -1;
    }
    // The first occurrence replaces the mask the field started with; joining the two would let the
    // starting channels through as well. Later ones add: "--channels 1-4 --channels 10" gives 1,
    // 2, 3, 4 and 10. The cast is there because | on two uint16_t values yields an int.
    channels = text == nullptr ? read : static_cast<uint16_t>(channels | read);
    text = argument;
    return 0;
}

// Unlike the lists, a time does not add up: when the option is read twice, the later valid value
// replaces the earlier one.
int32_t take_coalesce(uint32_t& ms, const char* option, const char* argument) {
    if (parse_coalesce_ms(argument, &ms) < 0) {
        std::printf("ERROR: %s: '%s' is no time - give the milliseconds, 1 to %u\n", option, argument, kMaxCoalesceMs);
        return -1;
    }
    return 0;
}

// For text fields inside a nested struct such as peer_options, which keep cannot reach because it
// takes a pointer to a direct member of command_line_t.
int32_t keep_text(const char** field, const char* argument) {
    *field = argument;
    return 0;
}

// An option's text that implies a flag of its own (--reply-port implies --reply-to-sender).
template <const char* command_line_t::*field, bool command_line_t::*implied>
int32_t keep_implying(command_line_t& command_line, const char* argument) {
    // So "--virtual-name Stage" alone makes the virtual ports too. The implied flag is only ever
    // set, never cleared, so the order of the two options does not matter.
    command_line.*implied = true;
    return keep<field>(command_line, argument);
}

using enum value_kind;
using enum key_form;

// The using declarations above let the rows write bare enumerators such as once, flag and text. A
// flag's row has a null placeholder, and its function ignores the argument it is passed. The
// limits in the help texts are typed by hand: "up to 4 times" does not follow kMaxDeviceOptions,
// nor "1-1000" kMaxCoalesceMs, so a changed constant needs its text changed too.
constexpr option_row_t kOptions[] = {
    {"in", 'i', "<device>", "IN", numbered, kMaxDeviceOptions, text,
     "MIDI input: its number, or a part of its name, as --list shows them; up to 4 times, for inputs 1 to 4",
     [](command_line_t& c, const char* a) { return add_device(c.ins, "--in", a); }},
    {"out", 'o', "<device>", "OUT", numbered, kMaxDeviceOptions, text,
     "MIDI output: its number, or a part of its name, as --list shows them; up to 4 times, for outputs 1 to 4",
     [](command_line_t& c, const char* a) { return add_device(c.outs, "--out", a); }},
    {"any-sender", 0, nullptr, "ANY_SENDER", once, 1, flag,
     "play datagrams from any address, not only the remote host's",
     set<&command_line_t::any_sender>},
    {"bind", 0, "<address>", "BIND", once, 1, address,
     "listen on this local IPv4 or IPv6 address only (127.0.0.1, ::1: this machine)",
     keep<&command_line_t::bind>},
    {"poll", 0, nullptr, "POLL", once, 1, flag, "read the MIDI input every millisecond instead of waiting for it",
     set<&command_line_t::poll>},
    {"timetags", 0, nullptr, "TIMETAGS", once, 1, flag,
     "play bundles at their timetags; stamp those sent with the input's time",
     set<&command_line_t::timetags>},
    {"quiet", 'q', nullptr, "QUIET", once, 1, flag,
     "no per-message trace lines; start-up lines, errors and prompts remain",
     set<&command_line_t::quiet>},
    {"timestamps", 't', nullptr, "TIMESTAMPS", once, 1, flag,
     "begin every trace line with the local time, HH:MM:SS.mmm",
     set<&command_line_t::timestamps>},
    {"virtual", 0, nullptr, "VIRTUAL", once, 1, flag,
     "ALSA ports of its own for other programs to connect to: the next input and output after --in and --out "
     "(1 when none)",
     set<&command_line_t::virtual_ports>},
    {"virtual-name", 0, "<name>", "VIRTUAL_NAME", once, 1, text,
     "--virtual, its ALSA client named <name> (midi-osc-proxy if not given)",
     keep_implying<&command_line_t::virtual_name, &command_line_t::virtual_ports>},
    {"list", 'l', nullptr, {}, once, 1, flag, "list the MIDI input and output devices, the defaults marked, and exit",
     [](command_line_t& c, const char*) { return ask(c, command_t::list); }},
    {"help", 'h', nullptr, {}, once, 1, flag, "show this help and exit",
     [](command_line_t& c, const char*) { return ask(c, command_t::help); }},
    {"version", 'V', nullptr, {}, once, 1, flag, "show the program's name and version and exit",
     [](command_line_t& c, const char*) { return ask(c, command_t::version); }},
    {"wait", 0, nullptr, "WAIT", once, 1, flag,
     "wait for a device given with --in or --out that is not there yet, and open it when it appears",
     set<&command_line_t::wait>},
    {"config", 0, "<file>", {}, once, 1, text,
     "take the peer, the ports and the options from the KEY=value lines of this file (as the service does)",
     keep<&command_line_t::config>},
    {"reply-to-sender", 0, nullptr, "REPLY_TO_SENDER", once, 1, flag,
     "send the MIDI input to the last accepted sender's address and port, not the remote host's",
     set<&command_line_t::reply_to_sender>},
    {"reply-port", 0, "<port>", "REPLY_PORT", once, 1, port,
     "reply to the sender's address on this port (implies --reply-to-sender)",
     keep_implying<&command_line_t::reply_port, &command_line_t::reply_to_sender>},
    {"announce", 0, nullptr, "ANNOUNCE", once, 1, flag,
     "announce the local port as an _osc._udp service (Zeroconf, Avahi)",
     set<&command_line_t::announce>},
    {"announce-name", 0, "<name>", "ANNOUNCE_NAME", once, 1, text, "announce under this name (implies --announce)",
     keep_implying<&command_line_t::announce_name, &command_line_t::announce>},
    {"map", 0, "<file>", "MAP", once, 1, text,
     "apply this file's rules (OSC addresses onto MIDI and back) before the built-in namespace; SIGHUP reads it "
     "again",
     [](command_line_t& c, const char* a) {
         // Map options live in a struct of their own, so set and keep do not fit and the rows
         // store by lambda. The file is opened later, by setup_map.
         c.map.map = a;
         return 0;
     }},
    {"map-only", 0, nullptr, "MAP_ONLY", once, 1, flag,
     "drop what the map does not take, both ways, instead of the built-in namespace and /midiN",
     [](command_line_t& c, const char*) {
         // Accepted here even without a map, since --map or --learn may still follow; setup_map
         // refuses it once all options are known.
         c.map.map_only = true;
         return 0;
     }},
    {"learn", 0, "<file>", "LEARN", once, 1, text,
     "give each new OSC address with numbers a cc rule at once, appended to the file (the map, when --map is not "
     "given)",
     [](command_line_t& c, const char* a) {
         // When --map is given as well, setup_map insists that both name the same file.
         c.map.learn = a;
         return 0;
     }},
    {"learn-channel", 0, "<ch>", "LEARN_CHANNEL", once, 1, text, "the MIDI channel --learn's rules use (1 if not given)",
     [](command_line_t& c, const char* a) {
         // Kept as text, so a value such as 17 passes here and is refused by read_learn_channel in
         // map_setup.cpp.
         c.map.learn_channel = a;
         return 0;
     }},
    {"peer", 0, "<host>:<port>", "PEER", repeated, 1, text,
     "send the MIDI input to this peer too ([address]:port for IPv6; a broadcast or multicast address too); up "
     "to 7 times",
     [](command_line_t& c, const char* a) { return add_peer_option(&c.peer_options, a); }},
    {"peer-timeout", 0, "<seconds>", "PEER_TIMEOUT", once, 1, text,
     "--reply-to-sender: drop the last sender after this long without a datagram from it (60; 0: never)",
     [](command_line_t& c, const char* a) { return keep_text(&c.peer_options.peer_timeout, a); }},
    {"multicast-if", 0, "<address>", "MULTICAST_IF", once, 1, text,
     "send multicast and join groups on the interface of this address or name (the system's choice if not "
     "given)",
     [](command_line_t& c, const char* a) { return keep_text(&c.peer_options.multicast_if, a); }},
    {"multicast-ttl", 0, "<hops>", "MULTICAST_TTL", once, 1, text,
     "the multicast datagrams' TTL, 0 to 255 (1: this network only)",
     [](command_line_t& c, const char* a) { return keep_text(&c.peer_options.multicast_ttl, a); }},
    {"join", 0, "<group>", "JOIN", repeated, 1, address,
     "receive this multicast group on the local port too; up to 8 times",
     [](command_line_t& c, const char* a) { return add_join_option(&c.peer_options, a); }},
    {"ipv4", '4', nullptr, {}, once, 1, flag, "look the remote host up as an IPv4 address only",
     set<&command_line_t::ipv4>},
    {"ipv6", '6', nullptr, {}, once, 1, flag, "look the remote host up as an IPv6 address only",
     set<&command_line_t::ipv6>},
    {"drop", 0, "<kinds>", "DROP", once, 1, kinds,
     "neither forward nor play these kinds of MIDI, a comma-separated list of clock, transport, active-sensing, "
     "realtime, sysex, note, polypressure, cc, program, pressure, bend, mtc, song (see the manual for their bytes)",
     [](command_line_t& c, const char* a) { return take_kinds(c.filters.drop, "--drop", a); }},
    {"drop-in", 0, "<kinds>", "DROP_IN", once, 1, kinds, "--drop for the MIDI input only (what goes to the peer)",
     [](command_line_t& c, const char* a) { return take_kinds(c.filters.drop_one_way[0], "--drop-in", a); }},
    {"drop-out", 0, "<kinds>", "DROP_OUT", once, 1, kinds, "--drop for the MIDI output only (what OSC plays)",
     [](command_line_t& c, const char* a) { return take_kinds(c.filters.drop_one_way[1], "--drop-out", a); }},
    {"channels", 0, "<list>", "CHANNELS", once, 1, channels,
     "only these MIDI channels' messages, both ways, as 1-4,10; system messages pass",
     [](command_line_t& c, const char* a) {
         return take_channels(c.filters.channels, c.filters.channels_text, "--channels", a);
     }},
    {"channels-in", 0, "<list>", "CHANNELS_IN", once, 1, channels, "--channels for the MIDI input only, instead of --channels",
     [](command_line_t& c, const char* a) {
         // Index 0 is the input's way and 1 the output's, here and in drop_one_way;
         // filter_of_options indexes the arrays the same way.
         return take_channels(c.filters.channels_one_way[0], c.filters.channels_one_way_text[0], "--channels-in", a);
     }},
    {"channels-out", 0, "<list>", "CHANNELS_OUT", once, 1, channels,
     "--channels for the MIDI output only, instead of --channels",
     [](command_line_t& c, const char* a) {
         // With "--channels 1-4 --channels-out 10" the output passes channel 10 alone, while the
         // input keeps 1 to 4: a one-way list stands in place of the common one and is not joined
         // to it, unlike the kinds of --drop-out.
         return take_channels(c.filters.channels_one_way[1], c.filters.channels_one_way_text[1], "--channels-out", a);
     }},
    {"coalesce", 0, "<ms>", "COALESCE", once, 1, milliseconds,
     "send the MIDI input's control changes, bends and pressures at most once per <ms> (1-1000) for each channel "
     "and number, the last value always; notes and all else at once",
     [](command_line_t& c, const char* a) { return take_coalesce(c.filters.coalesce_ms, "--coalesce", a); }},
    {"coalesce-out", 0, "<ms>", "COALESCE_OUT", once, 1, milliseconds,
     "--coalesce for what OSC plays on the MIDI output",
     [](command_line_t& c, const char* a) { return take_coalesce(c.filters.coalesce_out_ms, "--coalesce-out", a); }},
};

// Stops the build when a new row takes the table past kMaxOptions, which then has to be raised
// with it.
static_assert(std::size(kOptions) <= kMaxOptions);

}  // namespace

// The span refers to a constant of static storage, so callers may keep it, and the pointers in its
// rows, for the whole run.
std::span<const option_row_t> option_rows() { return kOptions; }
