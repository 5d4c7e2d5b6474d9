// OSC to MIDI: the receive loop on the main thread. It waits on the socket, the signals, the
// device watch and the scheduler's news, plays every datagram received through the address tree
// (namespace.h), and tends the devices between datagrams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kReceiveBufferSize = 1024;

// Set when SIGINT or SIGTERM arrives; the receive loop ends when it is non-zero.
extern std::atomic<int32_t> terminated;

// Receives and plays datagrams until `terminated` is set.
void receive_loop();

// One received datagram: traces it and plays it, or ignores it when it does not come from the
// peer's address (any source port) and accept_any_sender is off.
void handle_datagram(const uint8_t* data, uint32_t length, const sockaddr_in& from);

bool sender_accepted(const sockaddr_in& from);

// SIGUSR1 would end the program until the receive loop reads it: blocked from the start (before
// any thread), one that comes at a prompt or during start-up waits and is answered once running.
void hold_totals_signal();

// From here on SIGINT and SIGTERM set `terminated` and wake the receive loop, and SIGUSR1 prints
// the totals (they are blocked in this thread and the threads it starts, and read from a
// descriptor). 0, or -1 when that cannot be set up.
int32_t install_termination_handlers();
