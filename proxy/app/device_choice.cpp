/*
 * Settles which MIDI devices a run uses, from the options, a prompt or the default device.
 * settle_devices drives it for both directions: settle_names sorts each slot of chosen_devices_t
 * into known, to be asked for or awaited, ask_numbers fills those to be asked for, and the checks
 * refuse a device given twice or one of the program's own ports. Statuses below 0 mean failure
 * with the reason already printed, and they are passed up unchanged. The queries need PortMidi
 * initialised, which settle_devices does first.
 */
#include "device_choice.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "portmidi_client.h"
#include "portmidi_api.h"
#include "settings.h"
#include "trace.h"
#include "virtual_ports.h"

namespace {

// Room for "interface, name"; PortMidi's names are far shorter.
constexpr int kListedNameSize = 256;

// The rest of a line is read through a buffer of this size.
constexpr int kLineChunk = 80;

constexpr const char* kNoDeviceAdvice = "check that the interface is connected and its driver loaded";

// PortMidi answers pmNoDevice, -1, where it has no default, so the result has to be tested before
// use.
PmDeviceID default_device(midi_direction direction) {
    return is_input(direction) ? Pm_GetDefaultInputDeviceID() : Pm_GetDefaultOutputDeviceID();
}

// Inputs are written with a comma between interface and name, outputs with a colon;
// print_given_twice keeps the same forms.
void print_device(midi_direction direction, int32_t device, const PmDeviceInfo& info) {
    const char* mark = device == default_device(direction) ? "default " : "";
    if (is_input(direction)) {
        std::printf("[%2d] %s, %s (%sinput)\n", device, info.interf, info.name, mark);
    } else {
        std::printf("[%2d] %s: %s (%soutput)\n", device, info.interf, info.name, mark);
    }
}

// Prints the matching devices when print is set; returns how many match and the last of them.
int32_t match_devices(midi_direction direction, std::string_view part, bool print, int32_t* last) {
    int32_t matches = 0;
    for (int32_t device = 0; device < Pm_CountDevices(); ++device) {
        const PmDeviceInfo* info = device_info(direction, device);
        if (info == nullptr || !name_matches(*info, part)) continue;
        ++matches;
        *last = device;
        if (print) print_device(direction, device, *info);
    }
    return matches;
}

void print_no_device(midi_direction direction) {
    std::printf("ERROR: there is no MIDI %s device - %s (--list shows what PortMidi finds)\n",
                direction_word(direction), kNoDeviceAdvice);
}

// Reads on in pieces of up to 79 characters until one holds the newline or the input ends, so that
// what was typed after a number is not taken as the next answer. A rest of 200 characters takes
// three pieces.
void discard_rest_of_line() {
    char chunk[kLineChunk];
    while (std::fgets(chunk, sizeof chunk, stdin) != nullptr && std::strchr(chunk, '\n') == nullptr) {
    }
}

void print_given_twice(midi_direction direction, int32_t device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    char described[kListedNameSize] = "";
    // A number from the command line may name no device; the message then shows the number alone.
    if (info != nullptr) {
        std::snprintf(described, sizeof described, " '%s%s%s'", info->interf, is_input(direction) ? ", " : ": ",
                      info->name);
    }
    std::printf("ERROR: the MIDI %s device [%d]%s is given twice - each port needs a device of its own\n",
                direction_word(direction), device, described);
}

// A direction without any option has one device, asked for; with the virtual ports, none.
device_options_t options_or_one_to_ask(const device_options_t& options, bool virtual_ports) {
    if (options.count != 0 || virtual_ports) return options;
    device_options_t one;
    one.count = 1;
    return one;
}

// Above 0, as failures are below it; 0 means a settled number and 1 a slot to ask for.
constexpr int32_t kAwaited = 2;  // device_from_option: --wait, and no device fits now

// Gives each slot its state in the order of the options. A failure returns at once and leaves the
// later slots unset, so *chosen is of use only after 0.
int32_t settle_names(midi_direction direction, const device_options_t& options, bool virtual_ports, bool wait,
                     chosen_devices_t* chosen) {
    const device_options_t all = options_or_one_to_ask(options, virtual_ports);
    chosen->count = all.count;
    for (uint32_t slot = 0; slot < all.count; ++slot) {
        const device_option_t& option = all.options[slot];
        const int32_t status = device_from_option(direction, option, &chosen->numbers[slot], wait);
        if (status < 0) return status;
        chosen->ask[slot] = status == 1;
        chosen->awaited[slot] = status == kAwaited;
        // The part of the name to wait for; null for a slot that waits by number or for whichever
        // device comes.
        chosen->parts[slot] = status == kAwaited ? option.name : nullptr;
        // Awaited by number, the slot keeps that number; awaited by name, it has none yet and
        // holds -1.
        if (status == kAwaited) chosen->numbers[slot] = option.name == nullptr ? option.number : -1;
    }
    return 0;
}

// The default device of the direction, or its first where PortMidi names none of it.
int32_t default_or_first(midi_direction direction) {
    const PmDeviceID fallback = default_device(direction);
    // Also catches the -1 of a missing default, which then falls through to the search.
    if (device_info(direction, fallback) != nullptr) return fallback;
    for (int32_t device = 0; device < Pm_CountDevices(); ++device) {
        if (device_info(direction, device) != nullptr) return device;
    }
    // A slot to ask for comes from device_from_option, which has found at least one device of the
    // direction by then.
    return -1;
}

// No terminal to ask at: the default device, said in one line.
void take_default(midi_direction direction, int32_t* device) {
    *device = default_or_first(direction);
    // The line is left open here; print_device or the branch below it ends it.
    std::printf("MIDI %s: no terminal to ask at - using ", direction_tag(direction));
    if (const PmDeviceInfo* info = device_info(direction, *device); info != nullptr) {
        print_device(direction, *device, *info);
    } else {
        std::printf("[%2d]\n", *device);
    }
}

// Fills the slots marked ask and leaves the others as settle_names set them. -1 when the input
// ends before a number is typed.
int32_t ask_numbers(midi_direction direction, chosen_devices_t* chosen) {
    for (uint32_t slot = 0; slot < chosen->count; ++slot) {
        if (!chosen->ask[slot]) continue;
        if (!can_prompt()) {
            take_default(direction, &chosen->numbers[slot]);
        } else if (ask_for_device(direction, &chosen->numbers[slot]) < 0) {
            return -1;
        }
    }
    return 0;
}

// The devices chosen now, for the check that none is given twice: the awaited ones are none yet.
uint32_t known_devices(const chosen_devices_t& chosen, int32_t (&known)[kMaxDeviceOptions]) {
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < chosen.count; ++slot) {
        // Slots awaited by name all hold -1, so two of them would look like one device given twice
        // if they were counted.
        if (!chosen.awaited[slot]) known[count++] = chosen.numbers[slot];
    }
    return count;
}

// Turns the -1 of check_distinct into kGivenWrong, the status find_device also uses when a name
// fits several devices.
int32_t check_known_distinct(midi_direction direction, const chosen_devices_t& chosen) {
    int32_t known[kMaxDeviceOptions];
    const uint32_t count = known_devices(chosen, known);
    return check_distinct(direction, {known, count}) < 0 ? kGivenWrong : 0;
}

// Name and number are the two ways to give a device; -1 is the number of an option that has none.
bool given(const device_option_t& option) { return option.name != nullptr || option.number != -1; }

}  // namespace

int32_t list_devices(midi_direction direction) {
    int32_t shown = 0;
    for (int32_t device = 0; device < Pm_CountDevices(); ++device) {
        const PmDeviceInfo* info = device_info(direction, device);
        if (info == nullptr) continue;
        print_device(direction, device, *info);
        ++shown;
    }
    return shown;
}

void list_all_devices() {
    const int32_t shown = list_devices(midi_direction::input) + list_devices(midi_direction::output);
    if (shown == 0) std::printf("No MIDI devices found - %s\n", kNoDeviceAdvice);
}

// Returns the number of the one device that matches, kGivenWrong when several do, and -1 when none
// does.
int32_t find_device(midi_direction direction, std::string_view part) {
    const int length = static_cast<int>(part.size());
    int32_t device = -1;
    // This first pass only counts; the matches are printed by a second pass, below the error line
    // that introduces them.
    const int32_t matches = match_devices(direction, part, false, &device);
    if (matches == 1) return device;
    // Tested before the matches, since a list of the devices would be empty here.
    if (count_devices(direction) == 0) {
        print_no_device(direction);
    } else if (matches == 0) {
        std::printf("ERROR: no MIDI %s device matches '%.*s' - the %s devices are:\n", direction_word(direction),
                    length, part.data(), direction_word(direction));
        list_devices(direction);
    } else {
        std::printf("ERROR: more than one MIDI %s device matches '%.*s' - give more of the name, or the number:\n",
                    direction_word(direction), length, part.data());
        match_devices(direction, part, true, &device);
        return kGivenWrong;
    }
    return -1;
}

// Returns 0 with *device set, 1 when the user has to be asked, kAwaited, or a status below 0 after
// an error line. A name goes before a number when an option has both.
int32_t device_from_option(midi_direction direction, const device_option_t& option, int32_t* device, bool wait) {
    // Comes before find_device, which would print an error for a device that is merely not there
    // yet. A part that fits several devices still goes on to find_device and is refused, with
    // --wait or without.
    if (wait && option.name != nullptr) {
        int32_t last = -1;
        if (match_devices(direction, option.name, false, &last) == 0) return kAwaited;
    }
    if (wait && option.number >= 0 && device_info(direction, option.number) == nullptr) return kAwaited;
    if (wait && option.name == nullptr && option.number < 0 && count_devices(direction) == 0) return kAwaited;
    if (option.name != nullptr) {
        const int32_t found = find_device(direction, option.name);
        if (found < 0) return found;
        *device = found;
        return 0;
    }
    // The number is taken as it stands; whether a device has it is not tested here.
    if (option.number >= 0) {
        *device = option.number;
        return 0;
    }
    // A prompt over an empty list could only be answered wrongly.
    if (count_devices(direction) == 0) {
        print_no_device(direction);
        return -1;
    }
    return 1;
}

int32_t get_number(const char* prompt, int32_t* number) {
    std::printf("%s", prompt);
    trace_flush();
    for (;;) {
        int value = 0;
        // For input such as abc scanf converts nothing and leaves the text unread. Dropping the
        // line is what keeps the loop from meeting it again; the next line is then read without a
        // new prompt. From 5 abc the 5 is taken.
        const int converted = std::scanf("%d", &value);
        if (converted == EOF) {
            std::printf("\nERROR: end of input while waiting for a number\n");
            return -1;
        }
        discard_rest_of_line();
        if (converted == 1) {
            *number = value;
            return 0;
        }
    }
}

// The typed number is not compared with the list just shown.
int32_t ask_for_device(midi_direction direction, int32_t* device) {
    list_devices(direction);
    return get_number(is_input(direction) ? "Type input number: " : "Type output number: ", device);
}

int32_t check_not_own(midi_direction direction, std::span<const int32_t> devices) {
    for (const int32_t device : devices) {
        const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
        // A slot awaited by name is passed in as -1, for which PortMidi has no info, so it is
        // skipped here.
        if (info == nullptr || !is_own_virtual_port(*info)) continue;
        std::printf("ERROR: the MIDI %s device [%d] '%s' is one of the proxy's own ports (--virtual) - other "
                    "programs connect to it; it is no device of the proxy's\n",
                    direction_word(direction), device, info->name);
        return -1;
    }
    return 0;
}

// Compares each pair once and reports the first that is equal: for 3, 5, 3 the first and the
// third.
int32_t check_distinct(midi_direction direction, std::span<const int32_t> devices) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
        for (std::size_t j = i + 1; j < devices.size(); ++j) {
            if (devices[i] != devices[j]) continue;
            print_given_twice(direction, devices[i]);
            return -1;
        }
    }
    return 0;
}

int32_t settle_devices(const command_line_t& command_line, chosen_devices_t* ins, chosen_devices_t* outs) {
    // Device queries need an initialised library.
    initialize_portmidi();
    int32_t status = settle_names(midi_direction::input, command_line.ins, command_line.virtual_ports,
                                  command_line.wait, ins);
    if (status == 0) {
        status = settle_names(midi_direction::output, command_line.outs, command_line.virtual_ports,
                              command_line.wait, outs);
    }
    // Both directions' options are settled before the first question, so a wrong --out is reported
    // without asking for an input first.
    if (status == 0 && (ask_numbers(midi_direction::input, ins) < 0 || ask_numbers(midi_direction::output, outs) < 0)) {
        status = -1;
    }
    // The checks follow the questions because a typed number can repeat a given one.
    if (status == 0) status = check_known_distinct(midi_direction::input, *ins);
    if (status == 0) status = check_known_distinct(midi_direction::output, *outs);
    if (status == 0 && (check_not_own(midi_direction::input, {ins->numbers, ins->count}) < 0 ||
                        check_not_own(midi_direction::output, {outs->numbers, outs->count}) < 0)) {
        status = kGivenWrong;
    }
    // On success the library stays initialised for the caller, as the chosen numbers belong to
    // this session of it.
    if (status < 0) Pm_Terminate();
    return status;
}

// False when standard input is a pipe, a file or /dev/null.
bool can_prompt() { return isatty(STDIN_FILENO) == 1; }

bool some_awaited(const chosen_devices_t& ins, const chosen_devices_t& outs) {
    for (uint32_t slot = 0; slot < ins.count; ++slot) {
        if (ins.awaited[slot]) return true;
    }
    for (uint32_t slot = 0; slot < outs.count; ++slot) {
        if (outs.awaited[slot]) return true;
    }
    return false;
}

// Without options and without virtual ports there is still one slot to ask for, so the answer is
// then the same as for an option left open; with the virtual ports alone it is false.
bool some_not_given(const device_options_t& options, bool virtual_ports) {
    const device_options_t all = options_or_one_to_ask(options, virtual_ports);
    for (uint32_t slot = 0; slot < all.count; ++slot) {
        if (!given(all.options[slot])) return true;
    }
    return false;
}

// Writes the settled numbers, not the names from the options, and repeats the positional arguments
// as they were given.
void print_hint(const char* program_name, std::span<char* const> positional, const chosen_devices_t& ins,
                const chosen_devices_t& outs) {
    std::printf("HINT: next time you could select the MIDI In/Out port from command line with: %s",
                program_name);
    for (const char* argument : positional) std::printf(" %s", argument);
    for (uint32_t slot = 0; slot < ins.count; ++slot) std::printf(" --in %d", ins.numbers[slot]);
    for (uint32_t slot = 0; slot < outs.count; ++slot) std::printf(" --out %d", outs.numbers[slot]);
    // The virtual ports come after the devices, as they did in this run.
    if (virtual_ports_wanted && std::strcmp(client_name, kDefaultClientName) == 0) std::printf(" --virtual");
    // Another client name needs --virtual-name in place of --virtual; the quotes keep a name with
    // blanks in one argument.
    if (virtual_ports_wanted && std::strcmp(client_name, kDefaultClientName) != 0) {
        std::printf(" --virtual-name '%s'", client_name);
    }
    std::printf("\n");
}
