#include "streams.h"

proxy_mutex output_mutex;
proxy_mutex midi_streams_mutex;

std::atomic<PortMidiStream*> midi_in_streams[kMaxSlots]{};
PortMidiStream* midi_out_streams[kMaxSlots]{};
std::atomic<PortMidiStream*>& midi_in = midi_in_streams[0];
PortMidiStream*& midi_out = midi_out_streams[0];
