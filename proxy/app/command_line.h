// The command line: its options, --help and --version.
#pragma once

#include <cstdint>
#include <span>

#include "options.h"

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
