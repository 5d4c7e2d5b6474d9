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
// names its own sequencer client from it (left alone, ALSA calls it `Client-NNN`), and the port
// in that client that the stream reads or writes through: 2.x's stream ports are seen by other
// programs (`aconnect -l`, other PortMidi programs' device lists), and left alone ALSA calls them
// `port-N`. 217 takes none, and its stream ports are seen by no one.
// Laid out as 2.x's PmSysDepInfo with two properties (portmidi_open_info_2.cpp checks that).
struct portmidi_open_info_t {
    int struct_version;
    int length;
    struct {
        int key;
        const void* value;
    } properties[2];
};

// Fills `info` for a stream whose PortMidi client is to be called `client` and its port `port`
// (both must outlive the open call) and returns what to pass to the open: `info` on 2.x, null on
// 217.
void* portmidi_open_info(portmidi_open_info_t& info, const char* client, const char* port);

// The client name and the port name that system-dependent information passed to an open asks
// for, or null.
const char* portmidi_client_name_of(const void* info);
const char* portmidi_port_name_of(const void* info);
