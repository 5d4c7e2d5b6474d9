#include "receive_loop.h"

#include <arpa/inet.h>
#include <poll.h>
#include "portmidi_api.h"
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "kavrel_osc.h"
#include "midi_input.h"
#include "namespace.h"
#include "proxy_state.h"
#include "trace.h"

namespace {

// PortMidi's input queue, in events of up to 4 SysEx bytes. A SysEx from software (a patch dump
// through a virtual port) arrives at memory speed, far faster than the 1 ms poll drains it: 512
// events lost everything above about 2 KiB. This holds a 64 KiB SysEx arriving at once (128 KiB).
constexpr int32_t kInputBufferEvents = 16384;
// The default socket buffer (about 200 KiB) holds only a few milliseconds of a dense stream; a
// main thread woken late would then lose datagrams. The kernel caps this at net.core.rmem_max.
constexpr int kReceiveSocketBuffer = 4 << 20;
constexpr int32_t kOutputLatency = 0;

// SIGINT and SIGTERM are blocked in every thread and read from a descriptor the loop waits on
// beside the socket. A handler would run on whichever thread the signal lands on, and a signal
// arriving just before the wait would be noticed only with the next datagram; the descriptor
// cannot miss it.
int signal_fd = -1;

// Sets `terminated` if a termination signal is waiting.
void take_termination_signal() {
    signalfd_siginfo info;
    if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) terminated.store(1);
}

void print_opened(const char* direction, int32_t device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    std::printf("MIDI %s '%s: %s' opened.\n", direction, info != nullptr ? info->interf : "?",
                info != nullptr ? info->name : "?");
}

int32_t open_input() {
    PortMidiStream* stream = nullptr;
    const PmError status = Pm_OpenInput(&stream, midi_in_port, nullptr, kInputBufferEvents, nullptr, nullptr);
    if (status != pmNoError) {
        std::printf("%s", Pm_GetErrorText(status));
        std::fflush(stdout);  // the text has no line break of its own
        return -1;
    }
    // The poll is already running on the timer thread: publish the handle to it.
    midi_in.store(stream, std::memory_order_release);
    print_opened("IN", midi_in_port);
    return 0;
}

void open_output() {
    const PmError status =
        Pm_OpenOutput(&midi_out, midi_out_port, nullptr, 0, nullptr, nullptr, kOutputLatency);
    if (status != pmNoError) {
        // The proxy goes on: MIDI input is still forwarded, writes to the output are lost.
        midi_out = nullptr;
        std::printf("%s\n", Pm_GetErrorText(status));
        return;
    }
    print_opened("OUT", midi_out_port);
}

// Blocks until a datagram can be read or the loop is to end.
bool wait_for_datagram() {
    pollfd fds[2] = {{osc_server_socket, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) return false;
    if (fds[1].revents != 0) take_termination_signal();
    return fds[0].revents != 0;
}

void enlarge_receive_buffer() {
    // Best effort: a smaller buffer still works, it only drops sooner under a burst.
    setsockopt(osc_server_socket, SOL_SOCKET, SO_RCVBUF, &kReceiveSocketBuffer, sizeof kReceiveSocketBuffer);
}

// Handles every datagram waiting, so that a burst costs one wait, not one per datagram.
void receive_waiting(uint8_t (&buffer)[kReceiveBufferSize]) {
    while (terminated.load() == 0) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t received = recvfrom(osc_server_socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &from_length);
        if (received < 0) return;  // nothing more waiting (or an error: wait again)
        if (received > 0) handle_datagram(buffer, static_cast<uint32_t>(received), from);
    }
}

void receive_loop() {
    uint8_t buffer[kReceiveBufferSize];
    while (terminated.load() == 0) {
        if (wait_for_datagram()) receive_waiting(buffer);
    }
}

void close_streams() {
    if (midi_out != nullptr) Pm_Close(midi_out);
    midi_out = nullptr;
    if (PortMidiStream* input = midi_in.exchange(nullptr); input != nullptr) Pm_Close(input);
}

}  // namespace

bool sender_accepted(const sockaddr_in& from) {
    return accept_any_sender || (from.sin_family == AF_INET &&
                                 from.sin_addr.s_addr == remote_address_info.sin_addr.s_addr);
}

void handle_datagram(const uint8_t* data, uint32_t length, const sockaddr_in& from) {
    if (!sender_accepted(from)) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        trace_line("### Ignored %d bytes from %s:%u\n", static_cast<int>(length), address,
                    unsigned{ntohs(from.sin_port)});
        trace_flush();
        return;
    }
    trace_line("### Received %d bytes\n", static_cast<int>(length));
    const int32_t status = KAVREL_OSC_ParsePacket(data, length, parse_root);
    if (status < 0) std::printf("Invalid OSC packet, status %d\n", status);
    trace_flush();
}

int32_t install_termination_handlers() {
    if (signal_fd >= 0) return 0;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Before the timer starts, so that its thread inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    return signal_fd >= 0 ? 0 : -1;
}

int32_t proxy_handler() {
    // Cleared before the handlers exist, so that no early signal is forgotten.
    terminated.store(0);
    forget_input_sysex();
    forget_output_sysex();
    if (install_termination_handlers() < 0) {
        std::printf("ERROR: couldn't install the handlers for SIGINT and SIGTERM\n");
    }

    if (const PtError status = Pt_Start(1, receive_poll, nullptr); status != ptNoError) {
        std::printf("ERROR: couldn't start the MIDI input timer (status %d) - MIDI input is not forwarded\n",
                    static_cast<int>(status));
    }
    if (open_input() < 0) {
        Pt_Stop();
        Pm_Terminate();
        return -1;
    }
    open_output();
    std::printf("Proxy is running!\n");
    trace_flush();

    enlarge_receive_buffer();
    receive_loop();

    // The timer goes first, so that no poll touches the input while it closes.
    Pt_Stop();
    close_streams();
    Pm_Terminate();
    return 0;
}
