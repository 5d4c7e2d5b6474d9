// Process-wide state of the proxy. Each variable has one writer; see the notes beside them.
//
// Two threads run the proxy's code: the main thread (start-up, then the OSC receive loop and the
// handlers that play OSC as MIDI) and the thread that runs the MIDI input poll: PortTime's timer
// thread, or on the ALSA sequencer the reading thread that input wakes (input_wakeup.h). They share
// the socket, the peer's address (written before the timer starts) and the input stream handle,
// which is handed over through an atomic because the timer already runs when the input opens.
#pragma once

#include <netinet/in.h>
#include "portmidi_api.h"

#include <atomic>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t kSysexBufferSize = 1048576;

// Written by start-up; the receive loop receives on it, the poll sends on it.
extern int osc_server_socket;
// The peer: written by start-up before the timer starts, read-only afterwards.
extern sockaddr_in remote_address_info;
// When false, datagrams from any address but the peer's are ignored (--any-sender sets it).
extern bool accept_any_sender;
// --poll: read the MIDI input every millisecond even where it could wait for input.
extern bool poll_input;

extern int32_t midi_in_port;
extern int32_t midi_out_port;

// The streams of each direction's ports (see midi_devices.h), port 1 first; null where none is
// open. The inputs are opened by the main thread while the timer thread may already be polling.
inline constexpr uint32_t kMaxStreams = 4;
extern std::atomic<PortMidiStream*> midi_in_streams[kMaxStreams];
// Main thread only.
extern PortMidiStream* midi_out_streams[kMaxStreams];
// Port 1 of each direction.
extern std::atomic<PortMidiStream*>& midi_in;
extern PortMidiStream*& midi_out;
// Held by the timer thread for each poll of the inputs and by the main thread while it closes
// and opens streams, so that no poll reads a stream being closed.
extern std::mutex midi_streams_mutex;

// Set when SIGINT or SIGTERM arrives; the receive loop ends when it is non-zero.
extern std::atomic<int32_t> terminated;

// MIDI input side, one per input port; timer thread only (emptied by the main thread before the
// timer starts, and read by it while it holds midi_streams_mutex).
struct input_sysex_t {
    uint8_t buffer[kSysexBufferSize];
    uint32_t length;
    // Lives as long as the input: a SysEx may be spread over several polls.
    bool in_progress;
    // Set when the input reported lost events while a SysEx was being collected: that SysEx is
    // then dropped at its end instead of being sent with a hole in it.
    bool lost_events;
    // PortMidi's stamp of its start byte: with --timetags, the time the SysEx is sent as read.
    PmTimestamp timestamp;
};
extern input_sysex_t input_sysex[kMaxStreams];
// Input port 1's.
extern uint8_t (&sysex_buffer_in)[kSysexBufferSize];
extern uint32_t& sysex_buffer_in_len;
extern bool& sysex_in_progress;
extern bool& sysex_in_lost_events;

// MIDI output side, one SysEx being assembled per output port; main thread only.
struct output_sysex_t {
    uint8_t buffer[kSysexBufferSize];
    uint32_t length;
    // Set when a SysEx was refused before its end byte came: its later blobs, up to the one
    // holding that end byte, are dropped with it (a blob starting with F0 starts over).
    bool dropping;
};
extern output_sysex_t output_sysex[kMaxStreams];
// Output port 1's.
extern uint8_t (&sysex_buffer_out)[kSysexBufferSize];
extern uint32_t& sysex_buffer_out_len;
extern bool& sysex_out_dropping;
