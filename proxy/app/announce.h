// Zeroconf: under --announce the proxy's local port is published as an _osc._udp service through
// the Avahi daemon, so that OSC apps that browse for one find it. It starts and stops with the
// session; without a daemon the proxy says so in one line and runs as ever.
#pragma once

#include <cstdint>

#include "peer.h"

// --announce-name's text: a DNS-SD service name is 1 to 63 bytes. 0, or -1 after an error naming it.
int32_t check_announce_name(const char* name);

// What start_announcement publishes: `name` (null: "midi-osc-proxy on <hostname>") on `port`.
// `bound` is --bind's address (AF_UNSPEC without it): bound to one address, the proxy is announced
// on that address's interface and family only, where it can be reached; bound to every address
// (0.0.0.0, ::) or to none, on every interface. Set by main before the session; without it the
// session announces nothing.
void prepare_announcement(const char* name, int32_t port, const socket_address_t& bound);

// Connects to the daemon and publishes, on a thread of Avahi's own (docs/threads.md). What comes
// later (the service established, a name taken and its alternative, the daemon lost) is traced
// from there.
void start_announcement();

// Withdraws the service and stops the thread.
void stop_announcement();
