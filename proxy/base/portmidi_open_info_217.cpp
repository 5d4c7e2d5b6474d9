// PortMidi 217: its open calls take no system-dependent information, and nothing names its
// sequencer client or its ports (it keeps its handle to itself).
#include "portmidi_api.h"

void* portmidi_open_info(portmidi_open_info_t& info, const char*, const char*) {
    info = {};
    return nullptr;
}

const char* portmidi_client_name_of(const void*) { return nullptr; }

const char* portmidi_port_name_of(const void*) { return nullptr; }
