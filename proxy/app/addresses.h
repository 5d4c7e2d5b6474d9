// A host and a port as the command line gives them: looked up, and read.
#pragma once

#include <cstdint>

#include "peer.h"

// Fills *peer with the first address the resolver gives for host (of `family`: AF_INET, AF_INET6,
// or AF_UNSPEC for the resolver's order) and the port's low 16 bits. 0, or -1 when the name
// cannot be resolved.
int32_t resolve_peer(const char* host, int32_t port, int family, socket_address_t* peer);

// A port argument: a whole number from 1 to 65535, nothing else (no sign, no blanks). 0 with
// *port set, or -1 after printing an error that names the argument (`what`) and its text.
int32_t read_port_number(const char* what, const char* text, int32_t* port);
