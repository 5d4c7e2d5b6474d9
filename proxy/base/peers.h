// Several OSC peers at once: the remote host, the further fixed peers (--peer, some of them
// broadcast or multicast addresses) and, under --reply-to-sender, the last sender (learned). Each
// has its own counters and its own failure state; every MIDI input's datagram is encoded once and
// sent to each, in the order given, none waiting for another.
//
// With one fixed peer and no --reply-to-sender none of this is used: the sender sends to the
// remote host alone as ever (osc_socket.h).
//
// Threads: the fixed peers are set before any thread starts and only read afterwards. The learned
// peer is set and dropped by the main thread (the receive loop) and read by whichever thread sends,
// through the sequence lock of peer.h. The counters and the failure state are atomics: the sender
// and the main thread (which reads the errors the network reports later, such as a port
// unreachable) both change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "peer.h"

// The fixed peers in all, the remote host among them.
inline constexpr uint32_t kMaxPeers = 8;

// A peer's address: IPv4 in 224.0.0.0/4, IPv6 in ff00::/8.
bool is_multicast_address(const socket_address_t& address);

// --- set up before any thread starts ----------------------------------------------------------

// The remote host of the command line, the first peer (the only one until further peers are
// added). Every further peer and the learned one are gone, every peer's counters zero.
void set_peer(const socket_address_t& peer);

// Under --reply-to-sender, a datagram `from` has been accepted: its address and port
// (--reply-port's port instead, where given) become the learned peer, which the MIDI input's
// datagrams go to besides the fixed peers. True when that is a change, with *now the new learned
// peer; the main thread's alone.
bool learn_sender(const socket_address_t& from, socket_address_t* now);

// What set_peer does besides: only the remote host left.
void clear_further_peers();

// A peer after the remote host. 0, or -1 when there are kMaxPeers already.
int32_t add_further_peer(const socket_address_t& address);

// The fixed peers after the remote host.
std::span<const socket_address_t> further_peers();

// Each peer sent to on its own (more than one fixed peer, or --reply-to-sender): set once the
// peers are known; the socket then reports the errors the network sends back (IP_RECVERR).
void set_several_peers(bool several);
bool several_peers();

// Some peer is a broadcast or multicast address: the proxy may then hear its own datagrams, and
// `own_addresses` (the host's own, with the port the socket is bound to) tells them apart.
void set_own_addresses(std::span<const socket_address_t> addresses, uint16_t local_port);
bool is_own_datagram(const socket_address_t& from);

// --- the sender check and the learned peer (main thread) ------------------------------------

// A further fixed peer's host (the remote host is compared by the caller).
bool is_further_peer_host(const socket_address_t& from);

// The last accepted sender (with --reply-port's port, where given) becomes the learned peer,
// unless it is a fixed peer already. `now_ms`: a monotonic clock's milliseconds. True when the
// learned peer changed, with *now its address.
bool learn_last_sender(const socket_address_t& destination, int64_t now_ms, socket_address_t* now);

// The learned peer: family AF_UNSPEC while there is none.
socket_address_t learned_peer();

// --peer-timeout in milliseconds; 0: a learned peer is never dropped.
void set_peer_timeout(int64_t milliseconds);
int64_t peer_timeout_ms();

// How long the receive loop may wait before the learned peer is to be dropped: -1 for as long as
// it likes (no learned peer, or no timeout).
int wait_before_drop_ms(int64_t now_ms);

// Drops the learned peer when it has been silent for the timeout: true, with *dropped its address.
bool drop_silent_peer(int64_t now_ms, socket_address_t* dropped);

// --- sending (the sending thread) --------------------------------------------------------------

// A set of peers by their index (0 the remote host, 1.. the further ones, kMaxPeers the learned).
using peer_set_t = uint32_t;
inline constexpr uint32_t kLearnedIndex = kMaxPeers;

// One datagram to every peer not in *left_out, each on its own: a peer that fails is counted and
// added to *left_out (its state said once, when it changes), and never keeps the others from
// theirs. 0 when at least one peer took it whole, -1 when none did.
// The socket and the remote host are osc_socket.h's.
int32_t send_to_every_peer(const uint8_t* data, uint32_t length, peer_set_t* left_out);

// The errors the network reported for earlier datagrams (the socket's error queue), each counted
// for its peer and its state said when it changes. The main thread, when the socket has news.
void take_send_errors();

// A monotonic clock's milliseconds (coarse: it costs no system call).
int64_t monotonic_ms();

// --- totals -------------------------------------------------------------------------------------

// The learned peer's and each fixed peer's own line, "Peer 127.0.0.1:9000: forwarded 12
// datagrams, failed 1 sends\n", when there are several peers: -1 when index has no line,
// otherwise snprintf's result. index 0 is the remote host.
int format_peer_totals(uint32_t index, char* text, std::size_t size);
inline constexpr uint32_t kPeerTotalsLines = kMaxPeers + 1;
