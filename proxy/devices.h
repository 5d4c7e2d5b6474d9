// The MIDI devices: the lists the prompts and --list show, the choice by number or by a part of
// the name, and the checks that there is something to choose from.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

enum class midi_direction { input, output };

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

// The prompt's list for the direction, the default device marked; returns how many it showed.
int32_t list_devices(midi_direction direction);

// --list: both lists, or a line saying there is no device at all.
void list_all_devices();

// The one device of the direction whose "interface, name" (or "interface: name", as the output
// list shows it) holds part; -1 after printing why there is none, with the candidates.
int32_t find_device(midi_direction direction, std::string_view part);

// Settles the device from its option: 0 with *device set; 1 when it is to be asked for and there
// is a device to ask about; -1 after printing why not.
int32_t device_from_option(midi_direction direction, const device_option_t& option, int32_t* device);

// Lists the devices and reads the number typed: 0 with *device set, -1 at the end of input.
int32_t ask_for_device(midi_direction direction, int32_t* device);

// The devices chosen for one direction's ports must differ: 0, or -1 after naming the first
// device given twice.
int32_t check_distinct(midi_direction direction, std::span<const int32_t> devices);
