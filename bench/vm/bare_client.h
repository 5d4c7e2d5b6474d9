// The bare sequencer client the CPU benchmark measures the proxy against: it only bridges
// (MIDI->OSC: read an event, send a datagram; OSC->MIDI: receive a datagram, write an event).
#pragma once

namespace cpu_bench {

// Bridges until it is killed; 1 when the sequencer or the ports cannot be had.
int run_bare(int peer_port, int local_port, const char* source, const char* dest);

}  // namespace cpu_bench
