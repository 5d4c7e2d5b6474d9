// PortMidi and PortTime, included once (porttime.h has no include guard of its own), and what
// differs between the PortMidi releases the proxy builds with: 217 (Debian 12 and 13) and 2.x
// (Debian testing). Which one it is, is found from its header when the build is configured
// (cmake/FindPortMidi.cmake); the differences stay here.
#pragma once

#include <portmidi.h>
#include <porttime.h>

#include "portmidi_release.h"  // generated: kPortMidiNamesClient

// An entry of PortMidi's device list. 217 holds the name as `const char *`, 2.x as `char *` and
// adds `is_virtual`; either way it is only ever read.
inline PmDeviceInfo listed_device(const char* interf, const char* name, bool input, bool output) {
    PmDeviceInfo info{};
    info.structVersion = 1;
    info.interf = interf;
    info.name = const_cast<decltype(info.name)>(name);
    info.input = input ? 1 : 0;
    info.output = output ? 1 : 0;
    return info;
}

// What Pm_OpenInput and Pm_OpenOutput get as their system-dependent information. PortMidi 2.x
// names its own sequencer client from it (left alone, ALSA calls it `Client-NNN`); 217 takes none.
// Laid out as 2.x's PmSysDepInfo with one property (portmidi_open_info_2.cpp checks that).
struct portmidi_open_info_t {
    int struct_version;
    int length;
    struct {
        int key;
        const void* value;
    } properties[1];
};

// Fills `info` for streams whose PortMidi client is to be called `client` (which must outlive the
// open call) and returns what to pass to the open: `info` on 2.x, null on 217.
void* portmidi_open_info(portmidi_open_info_t& info, const char* client);

// The client name that system-dependent information passed to an open asks for, or null.
const char* portmidi_client_name_of(const void* info);
