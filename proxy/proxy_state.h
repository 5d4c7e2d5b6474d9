// Process-wide state of the proxy. Each variable has one writer; see the notes beside them.
//
// Two threads run the proxy's code: the main thread (start-up, then the OSC receive loop and the
// handlers that play OSC as MIDI) and PortTime's timer thread (the MIDI input poll). They share
// the socket, the peer's address (written before the timer starts) and the input stream handle,
// which is handed over through an atomic because the timer already runs when the input opens.
#pragma once

#include <netinet/in.h>
#include "portmidi_api.h"

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kSysexBufferSize = 1048576;

// Written by start-up; the receive loop receives on it, the poll sends on it.
extern int osc_server_socket;
// The peer: written by start-up before the timer starts, read-only afterwards.
extern sockaddr_in remote_address_info;
// When false, datagrams from any address but the peer's are ignored (--any-sender sets it).
extern bool accept_any_sender;

extern int32_t midi_in_port;
extern int32_t midi_out_port;

// Opened by the main thread while the timer thread may already be polling.
extern std::atomic<PortMidiStream*> midi_in;
// Main thread only.
extern PortMidiStream* midi_out;

// Set when SIGINT or SIGTERM arrives; the receive loop ends when it is non-zero.
extern std::atomic<int32_t> terminated;

// MIDI input side, timer thread only (emptied by the main thread before the timer starts).
extern uint8_t sysex_buffer_in[kSysexBufferSize];
extern uint32_t sysex_buffer_in_len;
// Lives as long as the input: a SysEx may be spread over several polls.
extern bool sysex_in_progress;
// Set when the input reported lost events while a SysEx was being collected: that SysEx is then
// dropped at its end instead of being sent with a hole in it.
extern bool sysex_in_lost_events;

// MIDI output side, main thread only.
extern uint8_t sysex_buffer_out[kSysexBufferSize];
extern uint32_t sysex_buffer_out_len;
// Set when a SysEx was refused before its end byte came: its later blobs, up to the one holding
// that end byte, are dropped with it (a blob starting with F0 starts over).
extern bool sysex_out_dropping;
