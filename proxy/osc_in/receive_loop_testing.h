// What the tests of the receive loop reach beyond its interface (receive_loop.h); the proxy itself
// includes this only in receive_loop.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "receive_loop.h"

// Reads every datagram waiting on the socket into `buffer` and handles each, as the loop does
// after a wake-up with buffers of its own. One longer than the buffer, which the system cut, is
// refused whole: "### Received" with its true length, then "Invalid OSC packet, cut to <kept> of
// its <length> bytes - not played", counted as invalid; none of it is played. (With the receive
// loop's buffers of kReceiveBufferSize none is cut.)
void receive_datagrams(std::span<uint8_t> buffer);
