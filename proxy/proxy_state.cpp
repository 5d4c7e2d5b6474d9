#include "proxy_state.h"

int osc_server_socket = -1;
sockaddr_in remote_address_info{};
bool accept_any_sender = false;

int32_t midi_in_port = -1;
int32_t midi_out_port = -1;

std::atomic<PortMidiStream*> midi_in{nullptr};
PortMidiStream* midi_out = nullptr;

std::atomic<int32_t> terminated{0};

uint8_t sysex_buffer_in[kSysexBufferSize];
uint32_t sysex_buffer_in_len = 0;
bool sysex_in_progress = false;
bool sysex_in_lost_events = false;

uint8_t sysex_buffer_out[kSysexBufferSize];
uint32_t sysex_buffer_out_len = 0;
bool sysex_out_dropping = false;
