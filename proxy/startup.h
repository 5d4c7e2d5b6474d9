// Start-up helpers for main: the syntax line, the number prompt and the peer's address.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// Prints the syntax line; returns 1, the exit status for a usage error.
int usage(const char* program_name);

// Prints the prompt once, then reads lines from standard input until one starts with a decimal
// number. 0 with *number set, or -1 at the end of input (after saying so).
int32_t get_number(const char* prompt, int32_t* number);

// Fills remote_address_info with the first IPv4 address of host and the port's low 16 bits.
// 0, or -1 when the name cannot be resolved.
int32_t resolve_peer(const char* host, int32_t port);

// A port argument: a whole number from 1 to 65535, nothing else (no sign, no blanks). 0 with
// *port set, or -1 after printing an error that names the argument (`what`) and its text.
int32_t read_port_number(const char* what, const char* text, int32_t* port);

// --bind's text: an IPv4 address in dotted form. 0 with *address set, or -1 after printing an
// error naming the text.
int32_t read_bind_address(const char* text, in_addr* address);
