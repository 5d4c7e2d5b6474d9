#include "receive_loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>
#include <span>

#include "device_life.h"
#include "kavrel_osc.h"
#include "namespace.h"
#include "osc_socket.h"
#include "settings.h"
#include "totals.h"
#include "trace.h"

std::atomic<int32_t> terminated{0};

namespace {

// The default socket buffer (about 200 KiB) holds only a few milliseconds of a dense stream; a
// main thread woken late would then lose datagrams. The kernel caps this at net.core.rmem_max.
constexpr int kReceiveSocketBuffer = 4 << 20;

// SIGINT, SIGTERM and SIGUSR1 are blocked in every thread and read from a descriptor the loop
// waits on beside the socket. A handler would run on whichever thread the signal lands on, and a
// signal arriving just before the wait would be noticed only with the next datagram; the
// descriptor cannot miss it.
int signal_fd = -1;

sigset_t signal_set(std::initializer_list<int> numbers) {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int number : numbers) sigaddset(&signals, number);
    return signals;
}

// SIGUSR1 prints the totals; SIGINT and SIGTERM set `terminated`.
void take_signals() {
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
            print_totals();
        } else {
            terminated.store(1);
        }
    }
}

// Blocks until a datagram can be read, the devices need looking after, or the loop is to end.
bool wait_for_datagram() {
    pollfd fds[3] = {{osc_server_socket, POLLIN, 0}, {signal_fd, POLLIN, 0}, {devices_descriptor(), POLLIN, 0}};
    // A descriptor of -1 is left out by poll.
    if (poll(fds, 3, -1) <= 0) return false;
    if (fds[1].revents != 0) take_signals();
    if (fds[2].revents != 0) tend_devices();
    return fds[0].revents != 0;
}

void enlarge_receive_buffer() {
    // Best effort: a smaller buffer still works, it only drops sooner under a burst.
    setsockopt(osc_server_socket, SOL_SOCKET, SO_RCVBUF, &kReceiveSocketBuffer, sizeof kReceiveSocketBuffer);
}

// Reused for every datagram, so that none costs an allocation; 64 KiB is more than a thread's
// stack is meant to give one buffer.
uint8_t receive_buffer[kReceiveBufferSize];

// "### Ignored" for a datagram from an address other than the peer's.
void trace_ignored(uint32_t length, const socket_address_t& from) {
    count(totals.datagrams_ignored);
    char address[kAddressTextSize];
    format_address(from, address);
    trace_line("### Ignored %u bytes from %s\n", length, address);
    trace_flush();
}

// Under --reply-to-sender an accepted datagram may move the destination; a move is said once.
void follow_sender(const socket_address_t& from) {
    socket_address_t now;
    if (!reply_to_sender || !learn_sender(from, &now)) return;
    char address[kAddressTextSize];
    format_address(now, address);
    report_line("Sending to %s from now on\n", address);
}

// What is left of a cut datagram could still parse (a bundle cut between two elements) and
// play half of what was sent: it is refused whole instead.
void refuse_cut_datagram(uint32_t length, uint32_t kept, const socket_address_t& from) {
    count(totals.datagrams_received);
    if (!sender_accepted(from)) {
        trace_ignored(length, from);
        return;
    }
    trace_line("### Received %u bytes\n", length);
    follow_sender(from);
    count(totals.datagrams_invalid);
    report_line("Invalid OSC packet, cut to %u of its %u bytes - not played\n", kept, length);
    trace_flush();
}

// Handles every datagram waiting, so that a burst costs one wait, not one per datagram.
void receive_waiting(std::span<uint8_t> buffer) {
    while (terminated.load() == 0) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        // MSG_TRUNC: the result is the datagram's true length, even when the buffer held less.
        const ssize_t received = recvfrom(osc_server_socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&from), &from_length);
        if (received < 0) return;  // nothing more waiting (or an error: wait again)
        const auto length = static_cast<uint32_t>(received);
        if (length > buffer.size()) {
            refuse_cut_datagram(length, static_cast<uint32_t>(buffer.size()), received_address(from));
        } else if (length > 0) {
            handle_datagram(buffer.data(), length, received_address(from));
        }
    }
}

}  // namespace

bool sender_accepted(const socket_address_t& from) {
    return accept_any_sender || same_host(from, remote_address_info);
}

void handle_datagram(const uint8_t* data, uint32_t length, const socket_address_t& from) {
    count(totals.datagrams_received);
    if (!sender_accepted(from)) {
        trace_ignored(length, from);
        return;
    }
    trace_line("### Received %d bytes\n", static_cast<int>(length));
    follow_sender(from);
    const int32_t status = KAVREL_OSC_ParsePacket(data, length, parse_root);
    if (status < 0) {
        count(totals.datagrams_invalid);
        report_line("Invalid OSC packet, status %d\n", status);
    }
    trace_flush();
}

void receive_datagrams(std::span<uint8_t> buffer) { receive_waiting(buffer); }

void hold_totals_signal() {
    const sigset_t signals = signal_set({SIGUSR1});
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int32_t install_termination_handlers() {
    if (signal_fd >= 0) return 0;
    const sigset_t signals = signal_set({SIGINT, SIGTERM, SIGUSR1});
    // Before the timer starts, so that its thread inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    return signal_fd >= 0 ? 0 : -1;
}

void receive_loop() {
    enlarge_receive_buffer();
    while (terminated.load() == 0) {
        if (wait_for_datagram()) receive_waiting(receive_buffer);
    }
}
