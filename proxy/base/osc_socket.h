// The one UDP socket both directions share, and the peer's address. Set up by start-up before any
// thread starts; from then on the receive loop receives on it and the input's reader sends on it.
#pragma once

#include <netinet/in.h>

extern int osc_server_socket;
extern sockaddr_in remote_address_info;
