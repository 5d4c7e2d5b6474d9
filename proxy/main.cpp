// midi-osc-proxy: bridges a MIDI interface and an OSC peer over UDP, both ways at once.
//
//   midi-osc-proxy <remote-host> <remote-port> [<local-port>] [--in D]... [--out D]... [--bind A] [--any-sender] [--poll] [--timetags] [-q] [-t]
//   midi-osc-proxy --list | --help | --version

#include <netinet/in.h>
#include "portmidi_api.h"
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "command_line.h"
#include "devices.h"
#include "midi_devices.h"
#include "proxy_state.h"
#include "receive_loop.h"
#include "scheduler.h"
#include "startup.h"
#include "trace.h"

namespace {

// Where the proxy listens: the port, on every local address or on the one --bind gave.
struct listen_address_t {
    int32_t port;
    in_addr address;
    const char* text;  // --bind's text, or null for every address
};

int32_t bind_local_port(const listen_address_t& listen) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = listen.address;
    local.sin_port = htons(static_cast<uint16_t>(listen.port));
    return bind(osc_server_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

// The port arguments and --bind, checked before anything is done: 0, or -1 after saying which
// one is wrong.
int32_t read_addresses(const command_line_t& command_line, int32_t* remote_port, listen_address_t* listen) {
    const std::span<char* const> positional = command_line.positional;
    if (read_port_number("<remote-port>", positional[1], remote_port) < 0) return -1;
    listen->port = *remote_port;
    if (positional.size() > 2 && read_port_number("<local-port>", positional[2], &listen->port) < 0) return -1;
    listen->address.s_addr = htonl(INADDR_ANY);
    listen->text = command_line.bind;
    if (listen->text != nullptr && read_bind_address(listen->text, &listen->address) < 0) return -1;
    return 0;
}

// 0 once the socket is bound and the peer known, or -1 after saying why not.
int32_t open_socket(const char* host, int32_t remote_port, const listen_address_t& listen) {
    osc_server_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (osc_server_socket < 0) {
        std::printf("ERROR: couldn't make a socket!\n");
        return -1;
    }
    if (resolve_peer(host, remote_port) < 0) {
        std::printf("ERROR: couldn't resolve host '%s'\n", host);
        return -1;
    }
    std::printf("Connecting to %s on port %d\n", host, remote_port);
    if (const int status = bind_local_port(listen); status != 0) {
        const int reason = errno;
        std::printf("ERROR: couldn't connect to host (status %d) - try another port!\n", status);
        std::printf("Reason: %s\n", std::strerror(reason));
        return -1;
    }
    if (listen.text != nullptr) {
        std::printf("Receiving on %s port %d\n", listen.text, listen.port);
    } else {
        std::printf("Receiving on port %d\n", listen.port);
    }
    return 0;
}

// The devices of one direction, port 1 first, as PortMidi numbers.
struct chosen_devices_t {
    int32_t numbers[kMaxDeviceOptions];
    uint32_t count;
    bool ask[kMaxDeviceOptions];  // still to be asked for
};

// A direction without any option has one device, asked for.
device_options_t options_or_one_to_ask(const device_options_t& options) {
    if (options.count != 0) return options;
    device_options_t one;
    one.count = 1;
    return one;
}

int32_t settle_names(midi_direction direction, const device_options_t& options, chosen_devices_t* chosen) {
    const device_options_t all = options_or_one_to_ask(options);
    chosen->count = all.count;
    for (uint32_t port = 0; port < all.count; ++port) {
        const int32_t status = device_from_option(direction, all.options[port], &chosen->numbers[port]);
        if (status < 0) return -1;
        chosen->ask[port] = status > 0;
    }
    return 0;
}

int32_t ask_numbers(midi_direction direction, chosen_devices_t* chosen) {
    for (uint32_t port = 0; port < chosen->count; ++port) {
        if (chosen->ask[port] && ask_for_device(direction, &chosen->numbers[port]) < 0) return -1;
    }
    return 0;
}

// Names first, so that a wrong one is reported before anyone is asked for a number; a device
// given twice in one direction is refused once all are known. 0, or -1 after saying why not
// (PortMidi terminated again).
int32_t settle_devices(const command_line_t& command_line, chosen_devices_t* ins, chosen_devices_t* outs) {
    // Device queries need an initialised library.
    Pm_Initialize();
    if (settle_names(midi_direction::input, command_line.ins, ins) < 0 ||
        settle_names(midi_direction::output, command_line.outs, outs) < 0 ||
        ask_numbers(midi_direction::input, ins) < 0 || ask_numbers(midi_direction::output, outs) < 0 ||
        check_distinct(midi_direction::input, {ins->numbers, ins->count}) < 0 ||
        check_distinct(midi_direction::output, {outs->numbers, outs->count}) < 0) {
        Pm_Terminate();
        return -1;
    }
    midi_in_port = ins->numbers[0];
    midi_out_port = outs->numbers[0];
    return 0;
}

bool given(const device_option_t& option) { return option.name != nullptr || option.number != -1; }

// Whether a device of the direction was (or would have been) asked for at the prompt.
bool some_not_given(const device_options_t& options) {
    const device_options_t all = options_or_one_to_ask(options);
    for (uint32_t port = 0; port < all.count; ++port) {
        if (!given(all.options[port])) return true;
    }
    return false;
}

void print_hint(const char* program_name, std::span<char* const> positional, const chosen_devices_t& ins,
                const chosen_devices_t& outs) {
    std::printf("HINT: next time you could select the MIDI In/Out port from command line with: %s ",
                program_name);
    for (const char* argument : positional) std::printf("%s ", argument);
    for (uint32_t port = 0; port < ins.count; ++port) std::printf("--in %d ", ins.numbers[port]);
    for (uint32_t port = 0; port < outs.count; ++port) {
        std::printf(port + 1 < outs.count ? "--out %d " : "--out %d\n", outs.numbers[port]);
    }
}

void choose_devices(midi_direction direction, const chosen_devices_t& chosen) {
    for (uint32_t port = 0; port < chosen.count; ++port) choose_device(direction, chosen.numbers[port]);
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
    hold_totals_signal();
    const char* const host = positional[0];
    int32_t remote_port = 0;
    listen_address_t listen{};
    if (read_addresses(command_line, &remote_port, &listen) < 0) return 1;

    chosen_devices_t ins{};
    chosen_devices_t outs{};
    if (open_socket(host, remote_port, listen) < 0 || settle_devices(command_line, &ins, &outs) < 0) return 1;
    if (some_not_given(command_line.ins) || some_not_given(command_line.outs)) {
        print_hint(program_name, positional, ins, outs);
    }
    choose_devices(midi_direction::input, ins);
    choose_devices(midi_direction::output, outs);

    const int32_t status = proxy_handler();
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
