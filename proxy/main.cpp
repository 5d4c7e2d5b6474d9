// midi-osc-proxy: bridges a MIDI interface and an OSC peer over UDP, both ways at once.
//
//   midi-osc-proxy <remote-host> <remote-port> [<local-port>] [--in N] [--out N] [--any-sender]

#include <getopt.h>
#include <netinet/in.h>
#include "portmidi_api.h"
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "proxy_state.h"
#include "receive_loop.h"
#include "startup.h"
#include "trace.h"

namespace {

constexpr int kAnySenderOption = 256;  // long option only

constexpr option longopts[] = {
    {"in", required_argument, nullptr, 'i'},
    {"out", required_argument, nullptr, 'o'},
    {"any-sender", no_argument, nullptr, kAnySenderOption},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

struct options_t {
    int32_t in = -1;
    int32_t out = -1;
};

// 0, or -1 for an option getopt_long does not accept (it has said why on standard error).
int32_t read_options(int argc, char** argv, options_t& options) {
    for (;;) {
        switch (getopt_long(argc, argv, "i:o:q", longopts, nullptr)) {
            case -1: return 0;
            case 'i': options.in = std::atoi(optarg); break;
            case 'o': options.out = std::atoi(optarg); break;
            case kAnySenderOption: accept_any_sender = true; break;
            case 'q': trace_enabled = false; break;
            default: return -1;
        }
    }
}

int32_t bind_local_port(int32_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    return bind(osc_server_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

void print_hint(const char* program_name, std::span<char*> positional) {
    std::printf("HINT: next time you could select the MIDI In/Out port from command line with: %s ",
                program_name);
    for (const char* argument : positional) std::printf("%s ", argument);
    std::printf("--in %d --out %d\n", midi_in_port, midi_out_port);
}

}  // namespace

int main(int argc, char** argv) {
    trace_init();

    const char* const program_name = argv[0];
    options_t options;
    if (read_options(argc, argv, options) < 0) return usage(program_name);
    const std::span<char*> positional(argv + optind, static_cast<std::size_t>(argc - optind));
    if (positional.size() < 2) return usage(program_name);
    const char* const host = positional[0];
    const int32_t remote_port = std::atoi(positional[1]);
    const int32_t local_port = positional.size() > 2 ? std::atoi(positional[2]) : remote_port;

    osc_server_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (osc_server_socket < 0) {
        std::printf("ERROR: couldn't make a socket!\n");
        return 1;
    }
    if (resolve_peer(host, remote_port) < 0) {
        std::printf("ERROR: couldn't resolve host '%s'\n", host);
        return 1;
    }
    std::printf("Connecting to %s on port %d\n", host, remote_port);
    if (const int status = bind_local_port(local_port); status != 0) {
        std::printf("ERROR: couldn't connect to host (status %d) - try another port!\n", status);
        return 1;
    }
    std::printf("Receiving on port %d\n", local_port);

    // Device queries need an initialised library.
    Pm_Initialize();
    if (choose_device(midi_direction::input, options.in, &midi_in_port) < 0 ||
        choose_device(midi_direction::output, options.out, &midi_out_port) < 0) {
        Pm_Terminate();
        return 1;
    }
    if (options.in == -1 || options.out == -1) print_hint(program_name, positional);

    const int32_t status = proxy_handler();
    close(osc_server_socket);
    return status < 0 ? 1 : 0;
}
