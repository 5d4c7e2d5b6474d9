// midi-osc-proxy: bridges a MIDI interface and an OSC peer over UDP, both ways at once.
//
//   midi-osc-proxy <remote-host> <remote-port> [<local-port>] [--in D]... [--out D]... [--bind A] [--any-sender] [--poll] [--timetags] [-q] [-t]
//                  [--reply-to-sender] [--reply-port P] [--announce] [--announce-name N] [-4|-6]
//   midi-osc-proxy --list | --help | --version

#include <unistd.h>

#include <span>

#include "announce.h"
#include "command_line.h"
#include "device_choice.h"
#include "device_life.h"
#include "osc_socket.h"
#include "portmidi_api.h"
#include "receive_loop.h"
#include "session.h"
#include "settings.h"
#include "socket_setup.h"
#include "trace.h"

namespace {

void choose_devices(midi_direction direction, const chosen_devices_t& chosen) {
    for (uint32_t slot = 0; slot < chosen.count; ++slot) choose_device(direction, chosen.numbers[slot]);
}

int list_command() {
    Pm_Initialize();
    list_all_devices();
    Pm_Terminate();
    return 0;
}

int run_proxy(const char* program_name, const command_line_t& command_line) {
    const std::span<char* const> positional = command_line.positional;
    if (positional.size() < 2) return usage(program_name);
    accept_any_sender = command_line.any_sender;
    poll_input = command_line.poll;
    timetags_enabled = command_line.timetags;
    trace_enabled = !command_line.quiet;
    trace_timestamps = command_line.timestamps;
    reply_to_sender = command_line.reply_to_sender;
    hold_totals_signal();
    const char* const host = positional[0];
    int32_t remote_port = 0;
    listen_address_t listen{};
    if (read_addresses(command_line, &remote_port, &listen) < 0) return 1;
    if (command_line.announce_name != nullptr && check_announce_name(command_line.announce_name) < 0) return 1;
    if (command_line.announce) prepare_announcement(command_line.announce_name, listen.port);

    chosen_devices_t ins{};
    chosen_devices_t outs{};
    if (open_socket(host, remote_port, listen) < 0 || settle_devices(command_line, &ins, &outs) < 0) return 1;
    if (some_not_given(command_line.ins) || some_not_given(command_line.outs)) {
        print_hint(program_name, positional, ins, outs);
    }
    choose_devices(midi_direction::input, ins);
    choose_devices(midi_direction::output, outs);

    const int32_t status = run_session();
    close(osc_server_socket);
    return status < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    trace_init();

    const char* const program_name = argv[0];
    command_line_t command_line;
    if (read_command_line(argc, argv, &command_line) < 0) return usage(program_name);
    switch (command_line.command) {
        case command_t::help: print_help(program_name); return 0;
        case command_t::version: print_version(); return 0;
        case command_t::list: return list_command();
        case command_t::run: break;
    }
    return run_proxy(program_name, command_line);
}
