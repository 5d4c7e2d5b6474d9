// OSC to MIDI: the receive loop on the main thread. It waits on the socket, the signals and the
// device watch, plays every datagram received through the address tree (namespace.h), and tends
// the devices when the watch has news.
#pragma once

#include <atomic>
#include <cstdint>

#include "peer.h"

// Every datagram UDP can carry is received whole: 65,535 bytes less the UDP header over IPv6
// (whose header does not count in its payload length), 20 less over IPv4, whose header does. A
// bundle of a hundred messages, a patch dump sent as one blob.
inline constexpr uint32_t kReceiveBufferSize = 65527;

// Set when SIGINT or SIGTERM arrives; the receive loop ends when it is non-zero.
extern std::atomic<int32_t> terminated;

// Receives and plays datagrams until `terminated` is set.
void receive_loop();

// One received datagram: traces it and plays it, or ignores it when it does not come from the
// peer's address (any source port) and accept_any_sender is off. Under --reply-to-sender an
// accepted datagram makes its sender the destination of the MIDI input's bundles.
void handle_datagram(const uint8_t* data, uint32_t length, const socket_address_t& from);

// The peer's host (the same family and address, any port), or anyone under --any-sender.
bool sender_accepted(const socket_address_t& from);

// SIGUSR1 would end the program until the receive loop reads it: blocked from the start (before
// any thread), one that comes at a prompt or during start-up waits and is answered once running.
void hold_totals_signal();

// With a map in use: SIGHUP is blocked from the start like SIGUSR1, and once the handlers are
// installed it runs `reload` on the main thread, between two datagrams. Without it SIGHUP keeps
// its default (a hang-up of the terminal ends the proxy).
void hold_reload_signal(void (*reload)());

// From here on SIGINT and SIGTERM set `terminated` and wake the receive loop, and SIGUSR1 prints
// the totals (they are blocked in this thread and the threads it starts, and read from a
// descriptor). 0, or the system's error as a negative number (-EMFILE) when that cannot be set up.
int32_t install_termination_handlers();
