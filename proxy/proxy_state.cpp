/*
 * Gives the proxy's shared variables their storage and starting values: -1 for the socket and
 * ports, null for the streams, so none refers to something open until start-up assigns it.
 */
#include "proxy_state.h"

int osc_server_socket = -1;
sockaddr_in remote_address_info{};
bool accept_any_sender = false;
bool poll_input = false;

int32_t midi_in_port = -1;
int32_t midi_out_port = -1;

std::atomic<PortMidiStream*> midi_in_streams[kMaxStreams]{};
PortMidiStream* midi_out_streams[kMaxStreams]{};
// A reference to slot 0, not a copy: a store through midi_in changes midi_in_streams[0], so both
// names agree.
std::atomic<PortMidiStream*>& midi_in = midi_in_streams[0];
PortMidiStream*& midi_out = midi_out_streams[0];
std::mutex midi_streams_mutex;

std::atomic<int32_t> terminated{0};

input_sysex_t input_sysex[kMaxStreams];
uint8_t (&sysex_buffer_in)[kSysexBufferSize] = input_sysex[0].buffer;
uint32_t& sysex_buffer_in_len = input_sysex[0].length;
bool& sysex_in_progress = input_sysex[0].in_progress;
bool& sysex_in_lost_events = input_sysex[0].lost_events;

output_sysex_t output_sysex[kMaxStreams];
uint8_t (&sysex_buffer_out)[kSysexBufferSize] = output_sysex[0].buffer;
uint32_t& sysex_buffer_out_len = output_sysex[0].length;
bool& sysex_out_dropping = output_sysex[0].dropping;
