// Choosing the devices at start: from --in and --out (a number or a part of a name), else at a
// prompt that lists them; --list; the checks that there is something to choose from and that no
// device is given twice.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "command_line.h"
#include "device_names.h"

// The prompt's list for the direction, the default device marked; returns how many it showed.
int32_t list_devices(midi_direction direction);

// --list: both lists, or a line saying there is no device at all.
void list_all_devices();

// The one device of the direction whose "interface, name" (or "interface: name", as the output
// list shows it) holds part; after printing why there is none, with the candidates, -1 where
// none holds it, kGivenWrong where several do.
inline constexpr int32_t kGivenWrong = -2;
int32_t find_device(midi_direction direction, std::string_view part);

// Settles the device from its option: 0 with *device set; 1 when it is to be asked for and there
// is a device to ask about; -1 or kGivenWrong (as find_device) after printing why not. With
// `wait`, 2 where no device fits now:
// a name no device holds, a number no device of the direction has, or no device to ask about.
int32_t device_from_option(midi_direction direction, const device_option_t& option, int32_t* device,
                           bool wait = false);

// Prints the prompt once, then reads lines from standard input until one starts with a decimal
// number. 0 with *number set, or -1 at the end of input (after saying so).
int32_t get_number(const char* prompt, int32_t* number);

// Lists the devices and reads the number typed: 0 with *device set, -1 at the end of input.
int32_t ask_for_device(midi_direction direction, int32_t* device);

// The devices chosen for one direction's slots must differ: 0, or -1 after naming the first
// device given twice.
int32_t check_distinct(midi_direction direction, std::span<const int32_t> devices);

// None of the devices may be one of the proxy's own ports (PortMidi lists them, by number too):
// 0, or -1 after naming the first that is.
int32_t check_not_own(midi_direction direction, std::span<const int32_t> devices);

// The devices of one direction, slot 1 first, as PortMidi numbers.
struct chosen_devices_t {
    int32_t numbers[kMaxDeviceOptions];
    uint32_t count;
    bool ask[kMaxDeviceOptions];  // still to be asked for
    bool awaited[kMaxDeviceOptions];  // --wait: not there at start (numbers[slot] is the option's number)
    const char* parts[kMaxDeviceOptions];  // an awaited device's name part, or null
};

// Whether a device is asked for at the prompt: only where standard input is a terminal. Elsewhere
// (a service, a pipe, /dev/null) nothing reads it, and the default device is taken instead.
bool can_prompt();

// Every device of both directions from the command line and the prompts. Names first, so that a
// wrong one is reported before anyone is asked for a number; a device given twice in one
// direction is refused once all are known. 0, or after saying why not (PortMidi terminated
// again) kGivenWrong where the devices given cannot be what they are meant to be (a name part that
// matches several devices, a device given twice, one of the proxy's own ports), -1 where the
// devices there now are the trouble (none matches, none at all, no answer at a prompt).
int32_t settle_devices(const command_line_t& command_line, chosen_devices_t* ins, chosen_devices_t* outs);

// Whether any slot of either direction is awaited (see await_device).
bool some_awaited(const chosen_devices_t& ins, const chosen_devices_t& outs);

// Whether a device of the direction was (or would have been) asked for at the prompt: with the
// virtual ports, a direction without options has no device to ask for.
bool some_not_given(const device_options_t& options, bool virtual_ports = false);

// The "HINT:" line: the command line that would choose the same devices without a prompt (and,
// with --virtual, make the same ports).
void print_hint(const char* program_name, std::span<char* const> positional, const chosen_devices_t& ins,
                const chosen_devices_t& outs);
