/*
 * Turns argv into a command_line_t and prints the help and version texts. kOptionRows feeds both
 * sides: make_long_options and make_short_options turn it into getopt_long's tables at compile
 * time, and print_options prints the same rows, though a new row still needs its own case in
 * read_command_line. That function reads the options one by one, picks the command and then calls
 * check_virtual, whose limits can be tested only when all options are known. getopt_long's globals
 * optind and optarg tie these steps together, so two threads must not parse at once.
 */
#include "command_line.h"

#include <getopt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "version.h"

namespace {

// Long options only.
constexpr int kAnySenderOption = 256;
// The long-only numbers start at 256, above the code of every ASCII letter, so read_command_line's
// switch can tell them from short options. has_short_form compares with kAnySenderOption, so a new
// number must be larger than that, and unique.
constexpr int kBindOption = 257;
constexpr int kTimetagsOption = 258;
constexpr int kPollOption = 259;
constexpr int kVirtualOption = 260;
constexpr int kVirtualNameOption = 261;
constexpr int kWaitOption = 262;
constexpr int kConfigOption = 263;
constexpr int kReplyToSenderOption = 264;
constexpr int kReplyPortOption = 265;
constexpr int kAnnounceOption = 266;
constexpr int kAnnounceNameOption = 267;

// A non-null argument decides three things at once: getopt_long demands a value, a colon follows
// the short letter, and the help shows the text. There is no form for an optional value.
struct option_row_t {
    const char* long_name;
    int result;            // the short option's letter, or one of the long-only options above
    const char* argument;  // shown in the help; null for an option without one
    const char* help;
};

// The one table behind getopt_long's tables and the help's option lines.
constexpr option_row_t kOptionRows[] = {
    {"in", 'i', "<device>", "MIDI input: its number, or a part of its name, as --list shows them; up to 4 times, "
                            "for inputs 1 to 4"},
    {"out", 'o', "<device>", "MIDI output: its number, or a part of its name, as --list shows them; up to 4 "
                             "times, for outputs 1 to 4"},
    {"any-sender", kAnySenderOption, nullptr, "play datagrams from any address, not only the remote host's"},
    {"bind", kBindOption, "<address>", "listen on this local IPv4 or IPv6 address only (127.0.0.1, ::1: this machine)"},
    {"poll", kPollOption, nullptr, "read the MIDI input every millisecond instead of waiting for it"},
    {"timetags", kTimetagsOption, nullptr, "play bundles at their timetags; stamp those sent with the input's time"},
    {"quiet", 'q', nullptr, "no per-message trace lines; start-up lines, errors and prompts remain"},
    {"timestamps", 't', nullptr, "begin every trace line with the local time, HH:MM:SS.mmm"},
    {"virtual", kVirtualOption, nullptr, "ALSA ports of its own for other programs to connect to: the next "
                                         "input and output after --in and --out (1 when none)"},
    {"virtual-name", kVirtualNameOption, "<name>", "--virtual, its ALSA client named <name> (midi-osc-proxy "
                                                   "if not given)"},
    {"list", 'l', nullptr, "list the MIDI input and output devices, the defaults marked, and exit"},
    {"help", 'h', nullptr, "show this help and exit"},
    {"version", 'V', nullptr, "show the program's name and version and exit"},
    {"wait", kWaitOption, nullptr, "wait for a device given with --in or --out that is not there yet, and open it "
                                   "when it appears"},
    {"config", kConfigOption, "<file>", "take the peer, the ports and the options from the KEY=value lines of this "
                                        "file (as the service does)"},
    {"reply-to-sender", kReplyToSenderOption, nullptr, "send the MIDI input to the last accepted sender's "
                                                       "address and port, not the remote host's"},
    {"reply-port", kReplyPortOption, "<port>", "reply to the sender's address on this port (implies "
                                               "--reply-to-sender)"},
    {"announce", kAnnounceOption, nullptr, "announce the local port as an _osc._udp service (Zeroconf, Avahi)"},
    {"announce-name", kAnnounceNameOption, "<name>", "announce under this name (implies --announce)"},
    {"ipv4", '4', nullptr, "look the remote host up as an IPv4 address only"},
    {"ipv6", '6', nullptr, "look the remote host up as an IPv6 address only"},
};
constexpr std::size_t kOptionCount = std::size(kOptionRows);

constexpr bool has_short_form(const option_row_t& row) { return row.result < kAnySenderOption; }

// The null third member makes getopt_long return the fourth: the --bind row becomes {"bind",
// required_argument, nullptr, 257}, and the switch sees 257. Unambiguous abbreviations are
// accepted too, so a new name can break one that worked, such as --po for --poll.
constexpr std::array<option, kOptionCount + 1> make_long_options() {
    std::array<option, kOptionCount + 1> table{};  // the last row stays zero: the end
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const option_row_t& row = kOptionRows[i];
        table[i] = {row.long_name, row.argument != nullptr ? required_argument : no_argument, nullptr, row.result};
    }
    return table;
}

// Builds getopt_long's string of letters, with a colon after each that takes a value; the present
// rows give "i:o:qtlhV46". Two characters a row is the most it can need, and the one left over is
// the zero that ends the string.
constexpr std::array<char, 2 * kOptionCount + 1> make_short_options() {
    std::array<char, 2 * kOptionCount + 1> text{};
    std::size_t end = 0;
    for (const option_row_t& row : kOptionRows) {
        if (!has_short_form(row)) continue;
        text[end++] = static_cast<char>(row.result);
        if (row.argument != nullptr) text[end++] = ':';
    }
    return text;
}

constexpr auto kLongOptions = make_long_options();
constexpr auto kShortOptions = make_short_options();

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

// Must equal the 22 in print_options' "%-22s": the constant chooses the format, the format does
// the padding.
constexpr std::size_t kLeftColumn = 22;

// The left part is put together first because its length chooses the format: "-i, --in <device>"
// has 17 characters and is padded to 22, "    --virtual-name <name>" has 25 and is not. At exactly
// 22 padding would leave a single blank, hence the strict comparison.
void print_options() {
    std::printf("Options:\n");
    for (const option_row_t& row : kOptionRows) {
        char left[40];
        const char* argument = row.argument != nullptr ? row.argument : "";
        if (has_short_form(row)) {
            std::snprintf(left, sizeof left, "-%c, --%s %s", row.result, row.long_name, argument);
        } else {
            // Four blanks stand where "-i, " would, so the long names line up.
            std::snprintf(left, sizeof left, "    --%s %s", row.long_name, argument);
        }
        // A long left column still keeps two blanks before its text.
        std::printf(std::strlen(left) < kLeftColumn ? "  %-22s %s\n" : "  %s  %s\n", left, row.help);
    }
}

// The widths fit the tables: the longest pattern has 33 characters and the longest argument text
// 18. Anything wider than its column pushes the rest of the row to the right.
void print_addresses(std::span<const address_row_t> rows) {
    for (const address_row_t& row : rows) {
        std::printf("  %-34s %-19s %s\n", row.pattern, row.arguments, row.effect);
    }
}

// Each of the three proxy command lines takes a length and a pointer, so another one in the text
// needs another pair. In the example, channel 1 gives status 90, and 60 and 100 are 3C and 64 in
// hexadecimal.
void print_example() {
    const int length = static_cast<int>(kProgramName.size());
    std::printf("Example, with the OSC peer on this machine listening on 9000 and the proxy on 9001:\n"
                "  %.*s 127.0.0.1 9000 9001 --in 0 --out synth\n"
                "  oscsend 127.0.0.1 9001 /1/note ii 60 100    plays 90 3C 64\n"
                "  oscdump 9000                                shows what the MIDI input sends\n"
                "Two interfaces each way: /midi2 plays on the second --out, the second --in sends to /midi2:\n"
                "  %.*s 127.0.0.1 9000 9001 --in keys --in pads --out synth --out drums\n"
                "Ports of its own for a DAW or a synth to connect to (aconnect, or the program's port list):\n"
                "  %.*s 127.0.0.1 9000 9001 --virtual\n",
                length, kProgramName.data(), length, kProgramName.data(), length, kProgramName.data());
}

// ALSA keeps a client's name in 64 bytes, its end included.
constexpr std::size_t kMaxClientName = 63;

// Runs once all options are read, since --virtual may come after the --in it limits.
// --virtual-name sets virtual_ports too, so the early return does not skip a name that was given.
int32_t check_virtual(const command_line_t& command_line) {
    if (!command_line.virtual_ports) return 0;
    if (const char* name = command_line.virtual_name; name != nullptr) {
        const std::size_t length = std::strlen(name);
        if (length == 0) {
            std::printf("ERROR: --virtual-name is empty - give the name other programs list the proxy's ports under\n");
            return -1;
        }
        // strlen leaves out the ending zero, so 63 bytes pass and 64 do not. Bytes count, not
        // characters: a UTF-8 name may reach the limit sooner.
        if (length > kMaxClientName) {
            std::printf("ERROR: --virtual-name '%s' is %zu bytes long - ALSA takes at most %zu\n", name, length,
                        kMaxClientName);
            return -1;
        }
    }
    // Each direction is counted by itself, as each gives one of its four slots to a virtual port:
    // three --in with three --out pass, four of either fail.
    for (const auto& [options, name] : {std::pair{&command_line.ins, "--in"}, std::pair{&command_line.outs, "--out"}}) {
        if (options->count < kMaxDeviceOptions) continue;
        std::printf("ERROR: %s may be given at most %u times with --virtual, whose ports take one of the %u\n", name,
                    kMaxDeviceOptions - 1, kMaxDeviceOptions);
        return -1;
    }
    return 0;
}

// Takes the value from getopt_long's global optarg, so it must run before getopt_long is called
// again. The count is tested before the write: the fourth device goes into options[3], the fifth
// is refused and the array stays as it was.
int32_t add_device_option(device_options_t& options, const char* name) {
    if (options.count == kMaxDeviceOptions) {
        std::printf("ERROR: %s may be given at most %u times, once for each port\n", name, kMaxDeviceOptions);
        return -1;
    }
    options.options[options.count++] = read_device_option(optarg);
    return 0;
}

}  // namespace

// Adds to *command_line without clearing it, so the caller passes a fresh one; otherwise devices
// from an earlier call still count toward the four. bind, config, virtual_name, reply_port and
// announce_name point into argv, which must outlive them. After -1 the struct may be half filled.
int32_t read_command_line(int argc, char** argv, command_line_t* command_line) {
    bool help = false;
    bool version = false;
    bool list = false;
    optind = 0;  // glibc: start afresh
    for (int result; (result = getopt_long(argc, argv, kShortOptions.data(), kLongOptions.data(), nullptr)) != -1;) {
        switch (result) {
            case 'i':
                if (add_device_option(command_line->ins, "--in") < 0) return -1;
                break;
            case 'o':
                if (add_device_option(command_line->outs, "--out") < 0) return -1;
                break;
            case kAnySenderOption: command_line->any_sender = true; break;
            case kBindOption: command_line->bind = optarg; break;
            case kPollOption: command_line->poll = true; break;
            case kWaitOption: command_line->wait = true; break;
            case kConfigOption: command_line->config = optarg; break;
            case kTimetagsOption: command_line->timetags = true; break;
            case kVirtualOption: command_line->virtual_ports = true; break;
            // The name alone turns the ports on, so check_virtual need only test virtual_ports
            // before it looks at the name.
            case kVirtualNameOption:
                command_line->virtual_ports = true;
                command_line->virtual_name = optarg;
                break;
            case 'q': command_line->quiet = true; break;
            case 't': command_line->timestamps = true; break;
            case 'l': list = true; break;
            case 'h': help = true; break;
            case 'V': version = true; break;
            case kReplyToSenderOption: command_line->reply_to_sender = true; break;
            case kReplyPortOption:
                command_line->reply_port = optarg;
                command_line->reply_to_sender = true;
                break;
            case kAnnounceOption: command_line->announce = true; break;
            case kAnnounceNameOption:
                command_line->announce_name = optarg;
                command_line->announce = true;
                break;
            case '4': command_line->ipv4 = true; break;
            case '6': command_line->ipv6 = true; break;
            // getopt_long returns '?' for an unknown option or a missing value. A row of
            // kOptionRows that has no case above would also end here, but without a message.
            default: return -1;
        }
    }
    // The three flags are weighed after the loop, so their order on the command line does not
    // matter: "-l -h" and "-h -l" both give help.
    command_line->command = help      ? command_t::help
                            : version ? command_t::version
                            : list    ? command_t::list
                                      : command_t::run;
    // By default glibc's getopt_long moves the words that are no options to the end of argv, so
    // the positional part starts at optind. For "prog --in 0 host 9000 9001" argc is 6 and optind
    // ends at 3, which leaves three words. The span points into argv as well.
    command_line->positional = {argv + optind, static_cast<std::size_t>(argc - optind)};
    return check_virtual(*command_line);
}

int usage(const char* program_name) {
    std::printf("SYNTAX: %s <remote-host> <remote-port> [<local-port>] [--in <in-port-number>] "
                "[--out <out-port-number>]\n",
                program_name);
    return 1;
}

void print_help(const char* program_name) {
    usage(program_name);
    print_options();
    std::printf("Without --in or --out the devices are listed and a number is asked for at the terminal;\n"
                "when standard input is no terminal nothing is asked: the default device is used, or,\n"
                "with none there and --wait, the first device that appears.\n");
    std::printf("Signals: SIGINT (Ctrl-C) and SIGTERM end the proxy, SIGUSR1 prints the totals and it goes on;\n"
                "the totals (datagrams received, MIDI played and forwarded, what was dropped or failed)\n"
                "are printed at the end too, --quiet or not.\n");
    // These texts are printf formats without arguments, so a percent sign added to them would have
    // to be doubled.
    std::printf("OSC received on <local-port>, played on the MIDI output (n is <ch> - 1, <ch> 1..16).\n"
                "An int is taken as it is, a float is scaled (x127; x8191 for a bend) and truncated;\n"
                "values are clamped to their range; a message without arguments plays nothing.\n"
                "Not played, but traced: a word that is no MIDI message (no status byte first, F0 or\n"
                "F7, the undefined F4, F5, F9 and FD, a data byte of 80 or more), an /mcmpp note or\n"
                "controller outside 0..127, an /mcmpp number or channel that is not decimal digits\n"
                "alone, a float that is NaN, a blob that neither starts (F0) nor continues a SysEx or\n"
                "holds a status byte before its F7, a SysEx longer than 1 MiB.\n"
                "/midi2 to /midi4 play on outputs 2 to 4 (output 1 when not given), all else on output 1:\n");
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

// The span looks at the static table that print_help prints, so it stays valid for the program's
// life and a changed row shows in both places.
std::span<const address_row_t> received_addresses() { return kReceived; }

std::span<const address_row_t> sent_addresses() { return kSent; }
