/*
 * Reads the command line and prints the proxy's help, usage and version. One table of options
 * drives both reading and help: getopt_long's tables are built from its rows, each option found is
 * handed back to its row to be stored, and the help prints a line for each row. Rules that involve
 * several options are checked after the last one has been read. The address tables feed the help
 * and are also given out through two accessors.
 */
#include "command_line.h"

#include <getopt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "options.h"
#include "version.h"

namespace {

// getopt_long's value for a row: its letter, or past every letter for a long form only.
constexpr int kFirstLongOnly = 256;

// Gives a row the value it is found by again. A letter stands for itself, as 'x' for 120; a row
// without one gets 256 plus its index, as 259 for row 3, which no letter reaches.
constexpr int getopt_value(std::span<const option_row_t> rows, std::size_t index) {
    return rows[index].short_name != 0 ? rows[index].short_name : kFirstLongOnly + static_cast<int>(index);
}

// getopt_long's tables, made from the options' table at the first read.
struct getopt_tables_t {
    std::array<option, kMaxOptions + 1> long_options{};  // the last row stays zero: the end
    // Room for a letter and a colon for each row, and a last byte that stays zero to end the
    // string.
    std::array<char, 2 * kMaxOptions + 1> short_options{};
};

// Row i of the options becomes row i of the long table, so there may be at most kMaxOptions of
// them. The short string has its own position, because rows without a letter add nothing to it.
getopt_tables_t make_getopt_tables() {
    getopt_tables_t made;
    const std::span<const option_row_t> rows = option_rows();
    std::size_t end = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const option_row_t& row = rows[i];
        const int has_argument = row.argument != nullptr ? required_argument : no_argument;
        // With a null flag, getopt_long returns the row's value instead of storing it somewhere.
        made.long_options[i] = {row.long_name, has_argument, nullptr, getopt_value(rows, i)};
        if (row.short_name == 0) continue;
        made.short_options[end++] = row.short_name;
        // The colon tells getopt_long that the letter takes an argument: a row 'a' with one and a
        // row 'b' without give "a:b".
        if (row.argument != nullptr) made.short_options[end++] = ':';
    }
    return made;
}

// Built once and kept until the program ends, so later reads use the same tables.
const getopt_tables_t& getopt_tables() {
    static const getopt_tables_t tables = make_getopt_tables();
    return tables;
}

// The reverse of getopt_value. Null for a value that no row has, such as the '?' getopt_long
// returns for an unknown option or a missing argument; no row may therefore have '?' as its
// letter.
const option_row_t* row_of(int value) {
    const std::span<const option_row_t> rows = option_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (getopt_value(rows, i) == value) return &rows[i];
    }
    return nullptr;
}

// <ch> is 1 to 16; n in the MIDI column is <ch> - 1.
constexpr address_row_t kReceived[] = {
    {"/midi /midi1 /midi2 /midi3 /midi4", "m", "the word's status data1 data2, if MIDI"},
    {"/midi /midi1 /midi2 /midi3 /midi4", "b", "SysEx: F0 starts it, F7 ends it; many blobs"},
    {"/<ch>/note", "note [velocity]", "9n note velocity (velocity 127 if left out)"},
    {"/<ch>/polypressure", "note [pressure]", "An note pressure"},
    {"/<ch>/cc", "controller [value]", "Bn controller value"},
    {"/<ch>/programchange", "program", "Cn program"},
    {"/<ch>/aftertouch", "pressure", "Dn pressure"},
    {"/<ch>/pitchbend", "bend", "En: int -8192..8191 or float -1..1"},
    {"/mcmpp/key/<note>/<ch>", "velocity", "9n note velocity"},
    {"/mcmpp/polypressure/<note>/<ch>", "pressure", "An note pressure"},
    {"/mcmpp/cc/<controller>/<ch>", "value", "Bn controller value"},
    {"/mcmpp/programchange/<ch>", "program", "Cn program"},
    {"/mcmpp/aftertouch/<ch>", "pressure", "Dn pressure"},
    {"/mcmpp/pitch/<ch>", "bend", "En, as for /<ch>/pitchbend"},
};

constexpr address_row_t kSent[] = {
    {"/midi1", "m", "MIDI read in one poll, up to 8 to a bundle (input 2: /midi2 ...)"},
    {"/midi1", "b", "SysEx read, one bundle per 512 bytes (input 2: /midi2 ...)"},
};

// Has to equal the width 22 written in print_options' format, which pads the shorter left columns.
constexpr std::size_t kLeftColumn = 22;

void print_options() {
    std::printf("Options:\n");
    for (const option_row_t& row : option_rows()) {
        char left[40];
        const char* argument = row.argument != nullptr ? row.argument : "";
        if (row.short_name != 0) {
            std::snprintf(left, sizeof left, "-%c, --%s %s", row.short_name, row.long_name, argument);
        } else {
            // Four blanks stand in for "-x, ", so that the long names line up.
            std::snprintf(left, sizeof left, "    --%s %s", row.long_name, argument);
        }
        // A long left column still keeps two blanks before its text.
        std::printf(std::strlen(left) < kLeftColumn ? "  %-22s %s\n" : "  %s  %s\n", left, row.help);
    }
}

void print_addresses(std::span<const address_row_t> rows) {
    for (const address_row_t& row : rows) {
        std::printf("  %-34s %-19s %s\n", row.pattern, row.arguments, row.effect);
    }
}

void print_example() {
    // The name is printed by length, since a string_view need not end in a NUL. Each command shown
    // takes one pair of length and name, so another command needs another pair. In the oscsend
    // line, channel 1 gives status 90, and 60 and 100 are 3C and 64 in hex.
    const int length = static_cast<int>(kProgramName.size());
    std::printf("Example, with the OSC peer on this machine listening on 9000 and the proxy on 9001:\n"
                "  %.*s 127.0.0.1 9000 9001 --in 0 --out synth\n"
                "  oscsend 127.0.0.1 9001 /1/note ii 60 100    plays 90 3C 64\n"
                "  oscdump 9000                                shows what the MIDI input sends\n"
                "Two interfaces each way: /midi2 plays on the second --out, the second --in sends to /midi2:\n"
                "  %.*s 127.0.0.1 9000 9001 --in keys --in pads --out synth --out drums\n"
                "Ports of its own for a DAW or a synth to connect to (aconnect, or the program's port list):\n"
                "  %.*s 127.0.0.1 9000 9001 --virtual\n"
                "Two tablets and a laptop, each sent the MIDI input, either tablet playing:\n"
                "  %.*s 192.168.1.20 9000 9001 --peer 192.168.1.21:9000 --peer laptop.local:7000\n"
                "Every screen that joined a multicast group, the group received too:\n"
                "  %.*s 239.1.2.3 9000 9001 --multicast-if eth0 --join 239.1.2.3 --any-sender\n",
                length, kProgramName.data(), length, kProgramName.data(), length, kProgramName.data(), length,
                kProgramName.data(), length, kProgramName.data());
}

// ALSA keeps a client's name in 64 bytes, its end included.
constexpr std::size_t kMaxClientName = 63;

// Checks what --virtual asks of the other options. Without it nothing is looked at here, not even
// the text of a --virtual-name.
int32_t check_virtual(const command_line_t& command_line) {
    if (!command_line.virtual_ports) return 0;
    if (const char* name = command_line.virtual_name; name != nullptr) {
        const std::size_t length = std::strlen(name);
        if (length == 0) {
            std::printf("ERROR: --virtual-name is empty - give the name other programs list the proxy's ports under\n");
            return -1;
        }
        if (length > kMaxClientName) {
            std::printf("ERROR: --virtual-name '%s' is %zu bytes long - ALSA takes at most %zu\n", name, length,
                        kMaxClientName);
            return -1;
        }
    }
    for (const auto& [options, name] : {std::pair{&command_line.ins, "--in"}, std::pair{&command_line.outs, "--out"}}) {
        // The virtual port takes one of the places in each direction, so a count equal to the
        // limit is already one too many.
        if (options->count < kMaxDeviceOptions) continue;
        std::printf("ERROR: %s may be given at most %u times with --virtual, whose ports take one of the %u\n", name,
                    kMaxDeviceOptions - 1, kMaxDeviceOptions);
        return -1;
    }
    return 0;
}

}  // namespace

// Options are stored in the order given, and the first that fails ends the reading. After -1,
// *command_line may hold the ones before it.
int32_t read_command_line(int argc, char** argv, command_line_t* command_line) {
    const getopt_tables_t& tables = getopt_tables();
    optind = 0;  // glibc: start afresh
    for (int value; (value = getopt_long(argc, argv, tables.short_options.data(), tables.long_options.data(),
                                         nullptr)) != -1;) {
        const option_row_t* row = row_of(value);
        // An unknown option arrives here without a row, getopt_long having printed its own
        // message. A row that takes no argument is handed null.
        if (row == nullptr || row->take(*command_line, row->argument != nullptr ? optarg : nullptr) < 0) return -1;
    }
    // glibc moves the options ahead of the other arguments as it reads, so what starts at optind
    // is the positional part. The span points into argv, which has to outlive it, and its length
    // is not checked here.
    command_line->positional = {argv + optind, static_cast<std::size_t>(argc - optind)};
    // Comes last because --virtual may stand anywhere among the options it is checked against.
    return check_virtual(*command_line);
}

// Returns 1 in every case, so a caller can pass it on as a failure status; print_help wants only
// the line and drops the value.
int usage(const char* program_name) {
    std::printf("SYNTAX: %s <remote-host> <remote-port> [<local-port>] [--in <in-port-number>] "
                "[--out <out-port-number>]\n",
                program_name);
    return 1;
}

void print_help(const char* program_name) {
    usage(program_name);
    print_options();
    // This text and the ones below are printf formats themselves, so a percent sign added to one
    // has to be doubled.
    std::printf("Without --in or --out the devices are listed and a number is asked for at the terminal;\n"
                "when standard input is no terminal nothing is asked: the default device is used, or,\n"
                "with none there and --wait, the first device that appears.\n");
    std::printf("Signals: SIGINT (Ctrl-C) and SIGTERM end the proxy, SIGUSR1 prints the totals and it goes on;\n"
                "the totals (datagrams received, MIDI played and forwarded, what was dropped or failed)\n"
                "are printed at the end too, --quiet or not.\n");
    std::printf("--map FILE: one rule a line, \"<address> [f|i [lo..hi]]... ->|<-|<-> <target>[, <target>]...\",\n"
                "a target one of note CH NOTE [VEL], cc CH NUM [VAL], cc14 CH NUM, nrpn CH NUM, program CH,\n"
                "pressure CH, polypressure CH NOTE, bend CH, sysex F0 .. $1 .. F7; {name} in the address\n"
                "captures digits (/1/fader{n} <-> cc 1 {n}). Rules apply before the built-in namespace,\n"
                "both ways; SIGHUP reads the file again (see the manual page).\n");
    std::printf("OSC received on <local-port>, played on the MIDI output (n is <ch> - 1, <ch> 1..16).\n"
                "An int is taken as it is, a float is scaled (x127; x8191 for a bend) and truncated;\n"
                "values are clamped to their range; a message without arguments plays nothing.\n"
                "Not played, but traced: a word that is no MIDI message (no status byte first, F0 or\n"
                "F7, the undefined F4, F5, F9 and FD, a data byte of 80 or more), an /mcmpp note or\n"
                "controller outside 0..127, an /mcmpp number or channel that is not decimal digits\n"
                "alone, a float that is NaN, a blob that neither starts (F0) nor continues a SysEx or\n"
                "holds a status byte before its F7, a SysEx longer than 1 MiB.\n"
                "/midi2 to /midi4 play on outputs 2 to 4 (output 1 when not given), all else on output 1:\n");
    // To read a row: /3/note with 60 alone gives 92 3C 7F, as n is 3 - 1 and the velocity left out
    // is 127.
    print_addresses(kReceived);
    std::printf("OSC sent to <remote-host>:<remote-port>, from the MIDI input, in bundles (timetag 0;\n"
                "with --timetags, the time the MIDI was read):\n");
    print_addresses(kSent);
    print_example();
}

void print_version() {
    std::printf("%.*s %.*s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
                static_cast<int>(kProgramVersion.size()), kProgramVersion.data());
}

// The span views a constant table that lasts as long as the program, so it may be kept.
std::span<const address_row_t> received_addresses() { return kReceived; }

std::span<const address_row_t> sent_addresses() { return kSent; }
