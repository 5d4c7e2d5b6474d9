#include "peers.h"

#include <linux/errqueue.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osc_socket.h"
#include "settings.h"
#include "totals.h"
#include "trace.h"

namespace {

// A peer that failed is taken to work again once a datagram sent to it at least this long after
// its last error has drawn none for this long: the network reports a port unreachable only a
// moment after the datagram, and a router no more than about once a second.
constexpr int64_t kQuietAfterSendMs = 1000;
constexpr int64_t kQuietMs = 3000;

struct peer_state_t {
    total_t forwarded{0};
    total_t failed{0};
    std::atomic<bool> failing{false};
    std::atomic<int64_t> last_error_ms{0};
    // Kept only while failing: the previous datagram sent, to see that one drew no error.
    std::atomic<int64_t> last_sent_ms{0};
};

// 0 the remote host, 1.. the further fixed peers, kLearnedIndex the learned one.
std::array<peer_state_t, kMaxPeers + 1> states;
std::array<socket_address_t, kMaxPeers> further{};
uint32_t further_count = 0;
bool several = false;

// The host's own addresses, where some peer is a broadcast or multicast one.
constexpr uint32_t kMaxOwnAddresses = 32;
std::array<socket_address_t, kMaxOwnAddresses> own{};
uint32_t own_count = 0;
uint16_t own_port = 0;
bool own_check = false;

// The learned peer as the main thread last published it, and when it was last heard.
socket_address_t learned{};
int64_t learned_heard_ms = 0;
int64_t timeout_ms = 60000;

bool has_learned(const socket_address_t& address) { return address.any.sa_family != AF_UNSPEC; }

// The address of peer `index` now (the learned one may have none).
socket_address_t address_of(uint32_t index) {
    if (index == 0) return remote_address_info;
    if (index == kLearnedIndex) return current_destination();
    return further[index - 1];
}

void say_failed(uint32_t index, int error) {
    char address[kAddressTextSize];
    format_socket_address(address_of(index), address);
    report_line("send to %s failed: %s\n", address, std::strerror(error));
}

void count_failure(uint32_t index, int error, int64_t now) {
    peer_state_t& state = states[index];
    count(state.failed);
    count(totals.sends_failed);
    state.last_error_ms.store(now, std::memory_order_relaxed);
    if (!state.failing.exchange(true, std::memory_order_relaxed)) say_failed(index, error);
}

void count_sent(uint32_t index) {
    peer_state_t& state = states[index];
    count(state.forwarded);
    if (!state.failing.load(std::memory_order_relaxed)) return;
    const int64_t now = monotonic_ms();
    const int64_t previous = state.last_sent_ms.exchange(now, std::memory_order_relaxed);
    const int64_t error = state.last_error_ms.load(std::memory_order_relaxed);
    if (now - error < kQuietMs || previous - error < kQuietAfterSendMs) return;
    if (!state.failing.exchange(false, std::memory_order_relaxed)) return;
    char address[kAddressTextSize];
    format_socket_address(address_of(index), address);
    report_line("send to %s works again\n", address);
}

// How often a datagram is sent again after a failed send. A send may have been handed an error the
// network reported for an earlier datagram (to any peer: the socket holds one pending error); that
// error is in the error queue too, for its own peer. A refusal (a port unreachable) is never a
// send's own failure, only an earlier datagram's: while the receive loop takes a refused peer's
// errors from the queue, each one it takes makes the next one pending again, so a datagram for a
// healthy peer can meet several in a row. Any other error may be this peer's own: sent once more,
// the datagram tells. A full buffer is no earlier error at all.
int retries_for(int error) {
    constexpr int kRefusalRetries = 64;
    if (error == ECONNREFUSED) return kRefusalRetries;
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS ? 0 : 1;
}

struct outgoing_t {
    std::array<mmsghdr, kMaxPeers + 1> headers{};
    std::array<socket_address_t, kMaxPeers + 1> to{};
    std::array<uint32_t, kMaxPeers + 1> index{};
    unsigned count = 0;
};

void add_outgoing(outgoing_t* out, uint32_t index, const socket_address_t& address, iovec* data) {
    const unsigned i = out->count++;
    out->to[i] = socket_form(address);
    out->index[i] = index;
    msghdr& header = out->headers[i].msg_hdr;
    header.msg_name = &out->to[i].any;
    header.msg_namelen = address_length(out->to[i]);
    header.msg_iov = data;
    header.msg_iovlen = 1;
}

// Which peer an error of the queue was for: its datagram's destination. -1 for none now.
int32_t peer_of(const socket_address_t& destination) {
    if (same_address(destination, remote_address_info)) return 0;
    for (uint32_t i = 0; i < further_count; ++i) {
        if (same_address(destination, further[i])) return static_cast<int32_t>(i + 1);
    }
    if (has_learned(learned) && same_address(destination, learned)) return static_cast<int32_t>(kLearnedIndex);
    return -1;
}

// The error a control message of the error queue carries, or 0.
int queued_error(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) continue;
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        return static_cast<int>(error.ee_errno);
    }
    return 0;
}

}  // namespace

bool is_multicast_address(const socket_address_t& address) {
    if (address.any.sa_family == AF_INET) return IN_MULTICAST(ntohl(address.v4.sin_addr.s_addr));
    if (address.any.sa_family == AF_INET6) return IN6_IS_ADDR_MULTICAST(&address.v6.sin6_addr) != 0;
    return false;
}

void set_peer(const socket_address_t& peer) {
    remote_address_info = peer;
    clear_further_peers();
}

bool learn_sender(const socket_address_t& from, socket_address_t* now) {
    socket_address_t destination = from;
    if (reply_port != 0) set_address_port(&destination, reply_port);
    return learn_last_sender(destination, monotonic_ms(), now);
}

void clear_further_peers() {
    further_count = 0;
    several = false;
    own_check = false;
    own_count = 0;
    learned = socket_address_t{};
    learned.any.sa_family = AF_UNSPEC;
    publish_destination(learned);
    for (peer_state_t& state : states) {
        state.forwarded.store(0, std::memory_order_relaxed);
        state.failed.store(0, std::memory_order_relaxed);
        state.failing.store(false, std::memory_order_relaxed);
    }
}

int32_t add_further_peer(const socket_address_t& address) {
    if (further_count + 1 >= kMaxPeers) return -1;
    further[further_count++] = address;
    return 0;
}

std::span<const socket_address_t> further_peers() { return {further.data(), further_count}; }

void set_several_peers(bool value) { several = value; }

bool several_peers() { return several; }

void set_own_addresses(std::span<const socket_address_t> addresses, uint16_t local_port) {
    own_count = 0;
    for (const socket_address_t& address : addresses) {
        if (own_count == kMaxOwnAddresses) break;
        own[own_count++] = address;
    }
    own_port = local_port;
    own_check = true;
}

bool is_own_datagram(const socket_address_t& from) {
    if (!own_check || address_port(from) != own_port) return false;
    for (uint32_t i = 0; i < own_count; ++i) {
        if (same_host(from, own[i])) return true;
    }
    return false;
}

bool is_further_peer_host(const socket_address_t& from) {
    for (uint32_t i = 0; i < further_count; ++i) {
        if (same_host(from, further[i])) return true;
    }
    return false;
}

bool learn_last_sender(const socket_address_t& destination, int64_t now_ms, socket_address_t* now) {
    if (same_address(destination, remote_address_info)) return false;
    for (uint32_t i = 0; i < further_count; ++i) {
        if (same_address(destination, further[i])) return false;
    }
    const bool changed = !has_learned(learned) || !same_address(destination, learned);
    learned_heard_ms = now_ms;
    if (!changed) return false;
    learned = destination;
    states[kLearnedIndex].failing.store(false, std::memory_order_relaxed);
    publish_destination(destination);
    *now = destination;
    return true;
}

socket_address_t learned_peer() { return learned; }

void set_peer_timeout(int64_t milliseconds) { timeout_ms = milliseconds; }

int64_t peer_timeout_ms() { return timeout_ms; }

int wait_before_drop_ms(int64_t now_ms) {
    if (!has_learned(learned) || timeout_ms <= 0) return -1;
    const int64_t left = learned_heard_ms + timeout_ms - now_ms;
    return left <= 0 ? 0 : static_cast<int>(left);
}

bool drop_silent_peer(int64_t now_ms, socket_address_t* dropped) {
    if (wait_before_drop_ms(now_ms) != 0) return false;
    *dropped = learned;
    learned = socket_address_t{};
    learned.any.sa_family = AF_UNSPEC;
    publish_destination(learned);
    return true;
}

int32_t send_to_every_peer(const uint8_t* data, uint32_t length, peer_set_t* left_out) {
    iovec vector{const_cast<uint8_t*>(data), length};
    outgoing_t out;
    if ((*left_out & 1U) == 0) add_outgoing(&out, 0, remote_address_info, &vector);
    for (uint32_t i = 0; i < further_count; ++i) {
        if ((*left_out & (1U << (i + 1))) == 0) add_outgoing(&out, i + 1, further[i], &vector);
    }
    if (reply_to_sender && (*left_out & (1U << kLearnedIndex)) == 0) {
        const socket_address_t last = current_destination();
        if (has_learned(last)) add_outgoing(&out, kLearnedIndex, last, &vector);
    }

    bool reached = false;
    int retries = 0;
    unsigned next = 0;
    while (next < out.count) {
        // Never waits for the socket's buffer: a full one fails this datagram for this peer.
        const int sent = sendmmsg(osc_server_socket, &out.headers[next], out.count - next, MSG_DONTWAIT);
        if (sent > 0) {
            for (unsigned i = next; i < next + static_cast<unsigned>(sent); ++i) {
                if (out.headers[i].msg_len == length) {
                    count_sent(out.index[i]);
                    reached = true;
                } else {
                    count_failure(out.index[i], EMSGSIZE, monotonic_ms());
                    *left_out |= 1U << out.index[i];
                }
            }
            next += static_cast<unsigned>(sent);
            retries = 0;
            continue;
        }
        const int error = errno;
        if (retries < retries_for(error)) {
            ++retries;
            continue;
        }
        count_failure(out.index[next], error, monotonic_ms());
        *left_out |= 1U << out.index[next];
        ++next;
        retries = 0;
    }
    return reached ? 0 : -1;
}

void take_send_errors() {
    for (;;) {
        sockaddr_storage destination{};
        uint8_t payload[64];
        iovec vector{payload, sizeof payload};
        alignas(cmsghdr) uint8_t control[256];
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(osc_server_socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        const int error = queued_error(message);
        const int32_t index = peer_of(received_address(destination));
        if (error != 0 && index >= 0) count_failure(static_cast<uint32_t>(index), error, monotonic_ms());
    }
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int format_peer_totals(uint32_t index, char* text, std::size_t size) {
    if (!several || index > kLearnedIndex || (index > further_count && index != kLearnedIndex)) return -1;
    if (index == kLearnedIndex && !reply_to_sender) return -1;
    const peer_state_t& state = states[index];
    const unsigned long long forwarded = state.forwarded.load(std::memory_order_relaxed);
    const unsigned long long failed = state.failed.load(std::memory_order_relaxed);
    if (index == kLearnedIndex) {
        char address[kAddressTextSize] = "none now";
        if (has_learned(current_destination())) format_socket_address(current_destination(), address);
        return std::snprintf(text, size, "Peer (last sender, %s): forwarded %llu datagrams, failed %llu sends\n",
                             address, forwarded, failed);
    }
    char address[kAddressTextSize];
    format_socket_address(address_of(index), address);
    return std::snprintf(text, size, "Peer %s: forwarded %llu datagrams, failed %llu sends\n", address, forwarded,
                         failed);
}
