// Devices as PortMidi lists them: their direction, how the command line names one (by number or
// by a part of its name), and the lookups behind choosing one at start and finding it again.
#pragma once

#include <cstdint>
#include <string_view>

#include "midi_direction.h"
#include "portmidi_api.h"

// What --in or --out said.
struct device_option_t {
    int32_t number = -1;         // -1: not given; any other negative number is asked for too
    const char* name = nullptr;  // when set: a part of the device's name, instead of a number
};

// A number when the whole text is one (blanks before it and a sign allowed, read as atoi reads
// it), else a part of a name: "0-1" and "2x" are names.
device_option_t read_device_option(const char* text);

// Whether text holds part, ignoring the case of ASCII letters. An empty part is in no text, so
// that an empty --in "" is reported instead of matching every device.
bool contains_ignoring_case(std::string_view text, std::string_view part);

// PortMidi's information on the device when it has the direction, else null; null too for the
// proxy's own ports (virtual_ports.h), which are never offered as devices.
const PmDeviceInfo* device_info(midi_direction direction, int32_t device);

// How many devices of the direction PortMidi lists.
int32_t count_devices(midi_direction direction);

// Whether the device's "interface, name" (the input list's form) or "interface: name" (the
// output list's) holds part: a name copied from either list is found.
bool name_matches(const PmDeviceInfo& info, std::string_view part);
