#include "receive_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <csignal>
#include <initializer_list>
#include <span>

#include "device_life.h"
#include "kavrel_osc.h"
#include "mapped.h"
#include "midi_filter.h"
#include "midi_output.h"
#include "namespace.h"
#include "osc_socket.h"
#include "peers.h"
#include "receive_loop_testing.h"
#include "settings.h"
#include "totals.h"
#include "totals_report.h"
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

// Set before the handlers are installed: SIGHUP then runs it (the map read again).
void (*reload_hook)() = nullptr;

// SIGUSR1 prints the totals, SIGHUP runs the reload hook; SIGINT and SIGTERM set `terminated`.
void take_signals() {
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
            print_totals();
        } else if (info.ssi_signo == SIGHUP) {
            if (reload_hook != nullptr) reload_hook();
        } else {
            terminated.store(1);
        }
    }
}

// What the loop waits on, in the order their news is taken: the signals, the devices (the
// sequencer's news, then what the other threads ask of the main thread), then the datagrams.
enum wake_source : uint32_t { from_signals, from_devices, from_device_requests, from_socket, kWakeSources };
// Beside the sources' flags: the socket has an error queued (several peers: one a peer's network
// reported).
constexpr uint32_t kSocketError = 1U << kWakeSources;

// The loop's wait, made once per loop: an epoll set costs a wake-up only a look at what woke it,
// where poll would register with each descriptor, look at each again and unregister, every time.
// Without it (epoll refused) the loop polls.
int wait_set = -1;

void close_wait_set() {
    if (wait_set >= 0) close(wait_set);
    wait_set = -1;
}

void open_wait_set() {
    wait_set = epoll_create1(EPOLL_CLOEXEC);
    if (wait_set < 0) return;
    const int descriptors[kWakeSources] = {signal_fd, devices_descriptor(), devices_request_descriptor(),
                                           osc_server_socket};
    for (uint32_t source = 0; source < kWakeSources; ++source) {
        if (descriptors[source] < 0) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = source;
        if (epoll_ctl(wait_set, EPOLL_CTL_ADD, descriptors[source], &event) != 0) {
            close_wait_set();
            return;
        }
    }
}

// The wait ends in time for a value --coalesce-out holds, and under --reply-to-sender to drop a
// learned peer gone silent: the sooner of the two (-1 for neither).
int wait_timeout() {
    const int values = output_value_wait_ms();
    const int peers = several_peers() ? wait_before_drop_ms(monotonic_ms()) : -1;
    if (values < 0) return peers;
    return peers < 0 ? values : std::min(values, peers);
}

void drop_silent_sender() {
    socket_address_t dropped;
    if (!several_peers() || !drop_silent_peer(monotonic_ms(), &dropped)) return;
    char address[kAddressTextSize];
    format_socket_address(dropped, address);
    report_line("No longer sending to %s: silent for %lld s\n", address,
                static_cast<long long>(peer_timeout_ms() / 1000));
    trace_flush();
}

// Which sources have news, one flag each; 0 when the wait was interrupted or timed out.
uint32_t wait_for_news() {
    uint32_t woken = 0;
    if (wait_set >= 0) {
        epoll_event events[kWakeSources];
        const int count = epoll_wait(wait_set, events, kWakeSources, wait_timeout());
        for (int i = 0; i < count; ++i) {
            woken |= 1U << events[i].data.u32;
            if ((events[i].events & EPOLLERR) != 0) woken |= kSocketError;
        }
        return woken;
    }
    pollfd fds[kWakeSources] = {{signal_fd, POLLIN, 0},
                                {devices_descriptor(), POLLIN, 0},
                                {devices_request_descriptor(), POLLIN, 0},
                                {osc_server_socket, POLLIN, 0}};
    // A descriptor of -1 is left out by poll.
    if (poll(fds, kWakeSources, wait_timeout()) <= 0) return 0;
    for (uint32_t source = 0; source < kWakeSources; ++source) {
        if (fds[source].revents != 0) woken |= 1U << source;
    }
    if ((fds[from_socket].revents & POLLERR) != 0) woken |= kSocketError;
    return woken;
}

// Waits for the loop's next wake-up and answers what it brings: takes the signals, tends the
// devices. True when datagrams wait on the socket, for the caller to receive.
bool answer_wake_up() {
    const uint32_t woken = wait_for_news();
    // --coalesce-out: a value held for later may be due.
    if (output_filter.coalesce_ms != 0) play_due_values();
    if ((woken & (1U << from_signals)) != 0) take_signals();
    if ((woken & (1U << from_devices)) != 0) tend_devices();
    if ((woken & (1U << from_device_requests)) != 0) serve_device_requests();
    drop_silent_sender();
    // With several peers the socket also wakes the loop for an error a peer's network reported.
    if ((woken & kSocketError) != 0 && several_peers()) take_send_errors();
    return (woken & (1U << from_socket)) != 0;
}

void enlarge_receive_buffer() {
    // Best effort: a smaller buffer still works, it only drops sooner under a burst.
    setsockopt(osc_server_socket, SOL_SOCKET, SO_RCVBUF, &kReceiveSocketBuffer, sizeof kReceiveSocketBuffer);
}

// A wake-up takes up to this many datagrams in one call: a burst costs one call per this many,
// and a datagram alone costs no second call that finds nothing.
constexpr unsigned kDatagramsPerCall = 16;

// Reused for every datagram, so that none costs an allocation; 64 KiB is more than a thread's
// stack is meant to give one buffer. Only the pages that datagrams reach are ever touched.
uint8_t receive_buffers[kDatagramsPerCall][kReceiveBufferSize];

// "### Ignored" for a datagram from an address other than a peer's, or the proxy's own broadcast
// or multicast heard back: true when the datagram is not to be played.
bool ignored(uint32_t length, const socket_address_t& from) {
    const bool own = is_own_datagram(from);
    if (!own && sender_accepted(from)) return false;
    count(own ? totals.datagrams_own : totals.datagrams_ignored);
    char address[kAddressTextSize];
    format_socket_address(from, address);
    trace_line("### Ignored %u bytes from %s%s\n", length, address, own ? " (the proxy's own)" : "");
    trace_flush_if_full();
    return true;
}

// Under --reply-to-sender an accepted datagram may move the destination; a move is said once.
void follow_sender(const socket_address_t& from) {
    socket_address_t now;
    if (!reply_to_sender || !learn_sender(from, &now)) return;
    char address[kAddressTextSize];
    format_socket_address(now, address);
    report_line("Sending to %s from now on\n", address);
}

// What is left of a cut datagram could still parse (a bundle cut between two elements) and
// play half of what was sent: it is refused whole instead.
void refuse_cut_datagram(uint32_t length, uint32_t kept, const socket_address_t& from) {
    count(totals.datagrams_received);
    if (ignored(length, from)) return;
    trace_number_line("### Received ", length, " bytes\n");
    follow_sender(from);
    count(totals.datagrams_invalid);
    report_line("Invalid OSC packet, cut to %u of its %u bytes - not played\n", kept, length);
    trace_flush_if_full();
}

struct received_t {
    mmsghdr headers[kDatagramsPerCall];
    iovec vectors[kDatagramsPerCall];
    sockaddr_storage senders[kDatagramsPerCall];
};

void handle_received(std::span<uint8_t> buffer, uint32_t length, const socket_address_t& from) {
    if (length > buffer.size()) {
        refuse_cut_datagram(length, static_cast<uint32_t>(buffer.size()), from);
    } else if (length > 0) {
        handle_datagram(buffer.data(), length, from);
    }
}

// Handles every datagram waiting, so that a burst costs one wait, not one per datagram: each call
// takes as many as there are buffers, and one that brings fewer has emptied the socket. The
// wake-up's trace is handed over once, at the end.
void receive_waiting(std::span<const std::span<uint8_t>> buffers) {
    const auto slots = static_cast<unsigned>(std::min<size_t>(buffers.size(), kDatagramsPerCall));
    while (terminated.load() == 0) {
        received_t received{};
        for (unsigned i = 0; i < slots; ++i) {
            received.vectors[i] = {buffers[i].data(), buffers[i].size()};
            msghdr& header = received.headers[i].msg_hdr;
            header.msg_name = &received.senders[i];
            header.msg_namelen = sizeof received.senders[i];
            header.msg_iov = &received.vectors[i];
            header.msg_iovlen = 1;
        }
        // MSG_TRUNC: each length is the datagram's true one, even when its buffer held less.
        const int count = recvmmsg(osc_server_socket, received.headers, slots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (count <= 0) break;  // nothing more waiting (or an error: wait again)
        for (int i = 0; i < count; ++i) {
            handle_received(buffers[i], received.headers[i].msg_len, received_address(received.senders[i]));
        }
        if (static_cast<unsigned>(count) < slots) break;
    }
    trace_flush();
}

}  // namespace

bool sender_accepted(const socket_address_t& from) {
    return accept_any_sender || same_host(from, remote_address_info) || is_further_peer_host(from);
}

void handle_datagram(const uint8_t* data, uint32_t length, const socket_address_t& from) {
    count(totals.datagrams_received);
    if (ignored(length, from)) return;
    trace_number_line("### Received ", length, " bytes\n");
    follow_sender(from);
    const int32_t status = KAVREL_OSC_ParsePacket(data, length, dispatch_root());
    if (status < 0) {
        count(totals.datagrams_invalid);
        report_line("Invalid OSC packet, status %d\n", status);
    }
    trace_flush_if_full();
}

void receive_datagrams(std::span<uint8_t> buffer) {
    const std::span<uint8_t> one[1] = {buffer};
    receive_waiting(one);
}

void hold_totals_signal() {
    const sigset_t signals = signal_set({SIGUSR1});
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void hold_reload_signal(void (*reload)()) {
    reload_hook = reload;
    const sigset_t signals = signal_set({SIGHUP});
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int32_t install_termination_handlers() {
    if (signal_fd >= 0) return 0;
    sigset_t signals = signal_set({SIGINT, SIGTERM, SIGUSR1});
    if (reload_hook != nullptr) sigaddset(&signals, SIGHUP);
    // Before the timer starts, so that its thread inherits the mask.
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) return -error;
    signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    return signal_fd >= 0 ? 0 : -errno;
}

void receive_loop() {
    enlarge_receive_buffer();
    std::array<std::span<uint8_t>, kDatagramsPerCall> buffers{};
    for (unsigned i = 0; i < kDatagramsPerCall; ++i) buffers[i] = receive_buffers[i];
    open_wait_set();
    while (terminated.load() == 0) {
        if (answer_wake_up()) receive_waiting(buffers);
    }
    close_wait_set();
}
