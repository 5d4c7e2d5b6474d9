// midi-osc-proxy: bridges a MIDI interface and an OSC peer over UDP, both ways at once.
//
//   midi-osc-proxy <remote-host> <remote-port> [<local-port>] [--in D]... [--out D]... [--bind A] [--any-sender] [--poll] [--timetags] [-q] [-t] [--virtual] [--virtual-name N] [--wait]
//                  [--reply-to-sender] [--reply-port P] [--announce] [--announce-name N] [-4|-6]
//   midi-osc-proxy --config FILE [options]
//   midi-osc-proxy --list | --help | --version

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "announce.h"
#include "command_line.h"
#include "config_file.h"
#include "device_choice.h"
#include "alsa_errors.h"
#include "device_life.h"
#include "map_setup.h"
#include "midi_filter.h"
#include "osc_socket.h"
#include "portmidi_api.h"
#include "receive_loop.h"
#include "service.h"
#include "session.h"
#include "settings.h"
#include "socket_setup.h"
#include "trace.h"
#include "virtual_ports.h"

namespace {

void choose_devices(midi_direction direction, const chosen_devices_t& chosen) {
    for (uint32_t slot = 0; slot < chosen.count; ++slot) {
        if (chosen.awaited[slot]) {
            await_device(direction, chosen.parts[slot], chosen.numbers[slot]);
        } else {
            choose_device(direction, chosen.numbers[slot]);
        }
    }
}

// The file's arguments, then the command line's own (its options only): room for both.
constexpr std::size_t kMaxArguments = kMaxConfigArguments + 64;
char* merged_arguments[kMaxArguments + 1];
config_arguments_t config_arguments;

int wrong_usage(const char* program_name) {
    usage(program_name);
    return given_wrong_status();
}

// --config: the command line again, with the file's arguments in front of its own. 0,
// given_wrong_status() for a usage error, or kConfigErrorStatus after the file's error line.
int read_config(int argc, char** argv, command_line_t* command_line) {
    if (!command_line->positional.empty()) {
        std::printf("ERROR: with --config the peer and the ports come from the file - give no host or port\n");
        return given_wrong_status();
    }
    if (read_config_file(command_line->config, &config_arguments) < 0) return kConfigErrorStatus;
    const auto given = static_cast<std::size_t>(argc);
    if (given + config_arguments.count > kMaxArguments) return wrong_usage(argv[0]);
    std::size_t count = 0;
    merged_arguments[count++] = argv[0];
    for (std::size_t i = 0; i < config_arguments.count; ++i) merged_arguments[count++] = config_arguments.arguments[i];
    for (std::size_t i = 1; i < given; ++i) merged_arguments[count++] = argv[i];
    merged_arguments[count] = nullptr;
    *command_line = command_line_t{};
    if (read_command_line(static_cast<int>(count), merged_arguments, command_line) < 0) return wrong_usage(argv[0]);
    return 0;
}

int list_command() {
    Pm_Initialize();
    list_all_devices();
    std::printf("Not listed: the proxy's own ALSA ports, which --virtual makes for other programs to connect to "
                "(client '%s', or --virtual-name's); they come after the devices given\n",
                client_name);
    Pm_Terminate();
    return 0;
}

// One direction's filter from --drop, --channels and their one-way forms (`way` 0: in, 1: out);
// a one-way channel list stands instead of --channels.
midi_filter_t filter_of_options(const filter_options_t& options, std::size_t way, char (&channels_text)[80]) {
    midi_filter_t filter{};
    filter.dropped = options.drop | options.drop_one_way[way];
    filter.dropped_by_one_way = options.drop_one_way[way] & static_cast<uint16_t>(~options.drop);
    filter.one_way_option = way == 0 ? "--drop-in" : "--drop-out";
    const bool one_way = options.channels_one_way_text[way] != nullptr;
    filter.channels = one_way ? options.channels_one_way[way] : options.channels;
    const char* const text = one_way ? options.channels_one_way_text[way] : options.channels_text;
    if (text != nullptr) {
        std::snprintf(channels_text, sizeof channels_text, "%s %s",
                      one_way ? (way == 0 ? "--channels-in" : "--channels-out") : "--channels", text);
        filter.channels_option = channels_text;
    }
    return filter;
}

void set_filters(const filter_options_t& options) {
    static char channels_text[2][80];
    input_filter = filter_of_options(options, 0, channels_text[0]);
    input_filter.coalesce_ms = options.coalesce_ms;
    output_filter = filter_of_options(options, 1, channels_text[1]);
    output_filter.coalesce_ms = options.coalesce_out_ms;
}

int run_proxy(const char* program_name, const command_line_t& command_line) {
    const std::span<char* const> positional = command_line.positional;
    if (positional.size() < 2) return wrong_usage(program_name);
    accept_any_sender = command_line.any_sender;
    poll_input = command_line.poll;
    timetags_enabled = command_line.timetags;
    trace_enabled = !command_line.quiet;
    // The journal stamps every line itself.
    trace_timestamps = command_line.timestamps && !stdout_is_journal();
    virtual_ports_wanted = command_line.virtual_ports;
    reply_to_sender = command_line.reply_to_sender;
    set_filters(command_line.filters);
    hold_totals_signal();
    // Before anything opens: a map that cannot be used ends the proxy with nothing half done.
    if (const int status = setup_map(command_line.map); status != 0) return status;
    const char* const host = positional[0];
    int32_t remote_port = 0;
    listen_address_t listen{};
    if (read_addresses(command_line, &remote_port, &listen) < 0) return given_wrong_status();
    further_peers_t peers;
    // A name not resolved may be next time (the network still coming up): only that one is retried.
    if (const int32_t status = read_peer_options(command_line.peer_options, listen.peer_family, &peers); status < 0) {
        return status == kPeerNotResolved ? 1 : given_wrong_status();
    }
    if (command_line.announce_name != nullptr && check_announce_name(command_line.announce_name) < 0) {
        return given_wrong_status();
    }
    if (command_line.announce) prepare_announcement(command_line.announce_name, listen.port, listen.address);

    chosen_devices_t ins{};
    chosen_devices_t outs{};
    if (open_socket(host, remote_port, listen, peers) < 0) return 1;
    // Before PortMidi lists the devices, so that it lists these ports too and the lists leave them out.
    if (virtual_ports_wanted && open_virtual_ports() < 0) return 1;
    // Without the device another start may find it; devices given wrong stay wrong.
    if (const int32_t status = settle_devices(command_line, &ins, &outs); status < 0) {
        return status == kGivenWrong ? given_wrong_status() : 1;
    }
    if ((some_not_given(command_line.ins, virtual_ports_wanted) ||
         some_not_given(command_line.outs, virtual_ports_wanted)) &&
        !some_awaited(ins, outs)) {
        print_hint(program_name, positional, ins, outs);
    }
    choose_devices(midi_direction::input, ins);
    choose_devices(midi_direction::output, outs);
    if (virtual_ports_wanted) choose_virtual_ports();

    const int32_t status = run_session();
    close_virtual_ports();
    close(osc_server_socket);
    return status < 0 ? 1 : 0;
}

}  // namespace

// Where the system makes every large anonymous region of huge pages (Debian's kernels do), the
// first byte the proxy writes into one of its buffers (the datagrams', the SysEx stores, the
// schedule) would take 2 MiB at once: 10-16 MB for a proxy that uses 4. Its buffers are touched a
// little at a time, and a page at a time is what they should cost. Before any other constructor
// of the program, which would write into the first of them.
namespace {
[[gnu::constructor(101)]] void no_huge_pages() { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }
}  // namespace

int main(int argc, char** argv) {
    if (stdout_is_journal()) {
        trace_to_journal();
    } else {
        trace_init();
    }
    take_libasound_errors();

    const char* const program_name = argv[0];
    command_line_t command_line;
    if (read_command_line(argc, argv, &command_line) < 0) return wrong_usage(program_name);
    if (command_line.command == command_t::run && command_line.config != nullptr) {
        if (const int status = read_config(argc, argv, &command_line); status != 0) return status;
    }
    if (command_line.virtual_name != nullptr) client_name = command_line.virtual_name;
    switch (command_line.command) {
        case command_t::help: print_help(program_name); return 0;
        case command_t::version: print_version(); return 0;
        case command_t::list: return list_command();
        case command_t::run: break;
    }
    return run_proxy(program_name, command_line);
}
