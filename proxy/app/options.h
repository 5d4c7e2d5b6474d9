// The proxy's options: what the command line holds once read (command_line_t), and the one table
// that the command line, --config's keys and --help are all made from. A new option is one row
// here, the field it fills and the code that uses its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "device_names.h"
#include "peer_setup.h"

// In the order they win over each other when several are given: --help first.
enum class command_t { run, help, version, list };

// Up to this many --in and as many --out: the n-th is slot n of its direction.
inline constexpr uint32_t kMaxDeviceOptions = 4;

// Every --in or every --out, in the order given.
struct device_options_t {
    device_option_t options[kMaxDeviceOptions];
    uint32_t count = 0;
};

// The map's options (app/map_setup.h uses them).
struct map_options_t {
    const char* map = nullptr;            // --map
    bool map_only = false;                // --map-only
    const char* learn = nullptr;          // --learn
    const char* learn_channel = nullptr;  // --learn-channel's text
};

// --drop, --channels and --coalesce, each way: what the options said, read and checked.
struct filter_options_t {
    uint16_t drop = 0;                 // --drop's kinds (kind_bit, base/midi_filter.h)
    uint16_t drop_one_way[2] = {};     // --drop-in's, --drop-out's
    uint16_t channels = 0xFFFF;        // --channels' (bit 0: channel 1)
    uint16_t channels_one_way[2] = {0xFFFF, 0xFFFF};  // --channels-in's, --channels-out's
    const char* channels_text = nullptr;               // --channels' list as given
    const char* channels_one_way_text[2] = {};
    uint32_t coalesce_ms = 0;      // --coalesce's; 0: none
    uint32_t coalesce_out_ms = 0;  // --coalesce-out's
};

struct command_line_t {
    command_t command = command_t::run;
    device_options_t ins;   // every --in, slot 1 first
    device_options_t outs;  // every --out
    bool any_sender = false;
    bool timetags = false;
    bool quiet = false;
    bool timestamps = false;
    const char* bind = nullptr;  // --bind: the local IPv4 or IPv6 address to listen on; null: every address
    bool poll = false;  // --poll
    bool virtual_ports = false;        // --virtual (or --virtual-name)
    const char* virtual_name = nullptr;  // --virtual-name: the sequencer client's name
    bool wait = false;  // --wait: a device not there at start is waited for
    const char* config = nullptr;  // --config: the file the peer, the ports and the options come from
    bool reply_to_sender = false;      // --reply-to-sender, or --reply-port
    const char* reply_port = nullptr;  // --reply-port's text, checked with the other ports
    bool announce = false;             // --announce, or --announce-name
    const char* announce_name = nullptr;
    map_options_t map;  // --map, --map-only, --learn, --learn-channel
    peer_options_t peer_options;  // --peer, --join, --multicast-if, --multicast-ttl, --peer-timeout
    bool ipv4 = false;  // -4
    bool ipv6 = false;  // -6
    filter_options_t filters;
    std::span<char* const> positional;  // host, port, local port and whatever follows
};

// How --config checks a key's value before it becomes the option's argument, so that a bad value
// is reported with the file's line. What a kind cannot check is checked where the option is read.
enum class value_kind : uint8_t {
    flag,     // yes or no: the option is given or left out
    text,     // any text that is not empty
    port,     // a whole number from 1 to 65535
    address,  // an IPv4 or IPv6 address, an IPv6 one with an optional zone
    kinds,         // a list of kinds of MIDI message (clock,active-sensing)
    channels,      // a list of MIDI channels and ranges of them (1-4,10)
    milliseconds,  // a whole number of milliseconds from 1 to 1000
};

// How often --config's key may stand in the file.
enum class key_form : uint8_t {
    once,      // on one line
    numbered,  // KEY, KEY2 ... up to config_count, each only after the one before it (IN, IN2)
    repeated,  // on any number of lines, each one more occurrence of the option, in the file's order
};

struct option_row_t {
    const char* long_name;  // without its dashes
    char short_name;             // the letter of its short form, or 0 for none
    const char* argument;        // as --help shows it; null for an option that takes none
    std::string_view config_key;  // --config's key for it, or empty for an option the file cannot give
    key_form form;
    uint8_t config_count;  // for a numbered key: how many
    value_kind kind;
    const char* help;
    // Takes one occurrence of the option (argument: its text, or null). 0, or -1 after saying why.
    int32_t (*take)(command_line_t& command_line, const char* argument);
};

// Room for this many in the tables made from it.
inline constexpr std::size_t kMaxOptions = 64;

// Every option, in the order --help shows them and --config's file hands them on.
std::span<const option_row_t> option_rows();
