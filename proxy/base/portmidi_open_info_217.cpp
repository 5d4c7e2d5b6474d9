// PortMidi 217: its open calls take no system-dependent information, and nothing names its
// sequencer client (it keeps its handle to itself).
#include "portmidi_api.h"

void* portmidi_open_info(portmidi_open_info_t& info, const char*) {
    info = {};
    return nullptr;
}

const char* portmidi_client_name_of(const void*) { return nullptr; }
