// The command line: its options, --help and --version.
#pragma once

#include <cstdint>
#include <span>

#include "device_names.h"

enum class command_t { run, help, version, list };

// Up to this many --in and as many --out: the n-th is slot n of its direction.
inline constexpr uint32_t kMaxDeviceOptions = 4;

// Every --in or every --out, in the order given.
struct device_options_t {
    device_option_t options[kMaxDeviceOptions];
    uint32_t count = 0;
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
    bool ipv4 = false;  // -4
    bool ipv6 = false;  // -6
    std::span<char* const> positional;  // host, port, local port and whatever follows
};

// Reads the options with getopt_long, wherever they stand; --help wins over --version, and that
// over --list. 0, or -1 at an option getopt_long does not accept (it has said why on standard
// error), at a fifth --in or --out (the virtual ports count as one of each) or at a
// --virtual-name that ALSA cannot take (said on standard output). Starts getopt_long afresh, so it
// may be called more than once.
int32_t read_command_line(int argc, char** argv, command_line_t* command_line);

// Prints the syntax line; returns 1, the exit status for a usage error.
int usage(const char* program_name);

// The syntax line, the options, the OSC namespace both ways and an example.
void print_help(const char* program_name);

void print_version();

// One row of the help's table of addresses.
struct address_row_t {
    const char* pattern;    // "<ch>" and the like stand for a number in the address
    const char* arguments;  // what the message carries
    const char* effect;     // the MIDI written, or what the message to the peer holds
};

std::span<const address_row_t> received_addresses();
std::span<const address_row_t> sent_addresses();
