// The run's settings, from the command line. main sets them before any thread starts; from then on
// every thread only reads them, so they need no lock.
#pragma once

#include <cstdint>

// --any-sender: datagrams from any address are played, not only the peer's.
extern bool accept_any_sender;
// --poll: the MIDI input is read every millisecond even where it could wait for input.
extern bool poll_input;
// --timetags: bundles ahead are played at their time, and the input's bundles carry the time
// their events were read.
extern bool timetags_enabled;
// Cleared by --quiet: no per-message trace.
extern bool trace_enabled;
// --timestamps: every trace line starts with the local time.
extern bool trace_timestamps;
// The name the proxy's own sequencer clients carry (the device watch, the input's wake-up, the
// virtual ports): "midi-osc-proxy", or --virtual-name's.
extern const char* client_name;
inline constexpr const char* kDefaultClientName = "midi-osc-proxy";
// --virtual: the proxy has ports of its own on the sequencer.
extern bool virtual_ports_wanted;
// --reply-to-sender: the MIDI input's bundles go to the last accepted sender, not the remote host.
extern bool reply_to_sender;
// --reply-port: the port they then go to, in host order; 0 for the sender's own.
extern uint16_t reply_port;
