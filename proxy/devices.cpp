/*
 * Turns what was given for a MIDI port (a number, part of a name, or nothing) into a PortMidi
 * device number, and prints the lists and errors that go with it. The option text is first sorted
 * into number or name; device_from_option then settles it, searching by name where needed, or
 * reports that the choice is still open, which ask_for_device can close with a prompt. No device
 * list is kept: each pass asks PortMidi again. Once the numbers are known, check_distinct compares
 * them.
 */
#include "devices.h"

#include "portmidi_api.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "startup.h"

namespace {

// Room for "interface, name"; PortMidi's names are far shorter.
constexpr int kListedNameSize = 256;

constexpr const char* kNoDeviceAdvice = "check that the interface is connected and its driver loaded";

bool is_input(midi_direction direction) { return direction == midi_direction::input; }

const char* direction_word(midi_direction direction) { return is_input(direction) ? "input" : "output"; }

// The device's information when it has the direction, else null.
const PmDeviceInfo* device_info(midi_direction direction, int32_t device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    if (info == nullptr) return nullptr;
    // A device of the other direction gives null just as an unknown number does, so the loops
    // below need only one test.
    return (is_input(direction) ? info->input : info->output) != 0 ? info : nullptr;
}

// With no default PortMidi returns pmNoDevice, which is negative and so equals no listed number:
// no line is then marked.
PmDeviceID default_device(midi_direction direction) {
    return is_input(direction) ? Pm_GetDefaultInputDeviceID() : Pm_GetDefaultOutputDeviceID();
}

void print_device(midi_direction direction, int32_t device, const PmDeviceInfo& info) {
    const char* mark = device == default_device(direction) ? "default " : "";
    if (is_input(direction)) {
        // Inputs are listed with a comma and outputs with a colon; name_matches and
        // print_given_twice build the same two forms, so a change here belongs there too.
        std::printf("[%2d] %s, %s (%sinput)\n", device, info.interf, info.name, mark);
    } else {
        std::printf("[%2d] %s: %s (%soutput)\n", device, info.interf, info.name, mark);
    }
}

// Either list's form counts, so a name copied from either one is found.
bool name_matches(const PmDeviceInfo& info, std::string_view part) {
    char listed[kListedNameSize];
    for (const char* separator : {", ", ": "}) {
        // A listing longer than the buffer is cut, and only what fits is searched.
        std::snprintf(listed, sizeof listed, "%s%s%s", info.interf, separator, info.name);
        if (contains_ignoring_case(listed, part)) return true;
    }
    return false;
}

int32_t count_devices(midi_direction direction) {
    int32_t found = 0;
    // Inputs and outputs share one numbering, so the numbers of one direction may have gaps.
    for (int32_t device = 0; device < Pm_CountDevices(); ++device) {
        if (device_info(direction, device) != nullptr) ++found;
    }
    return found;
}

// Prints the matching devices when print is set; returns how many match and the last of them.
int32_t match_devices(midi_direction direction, std::string_view part, bool print, int32_t* last) {
    // Without a match `*last` keeps the value the caller gave it.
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

// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can be.
char fold_case(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Only digits after optional blanks and one sign make a number: " +4" gives 4, while "2i2" or "4 "
// is a name. A name is returned as typed, blanks included, and points into `text`, which must
// outlive the option.
device_option_t read_device_option(const char* text) {
    std::string_view rest(text);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    const bool number = !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
    if (!number) return {-1, text};
    // atoi is strtol narrowed to int; strtol keeps an overlong number defined.
    return {static_cast<int32_t>(std::strtol(text, nullptr, 10)), nullptr};
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    // An empty part would otherwise be found in every text and match every device.
    if (part.empty()) return false;
    // Adding on the left keeps a part longer than the text from wrapping an unsigned subtraction.
    for (std::size_t start = 0; start + part.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < part.size() && fold_case(text[start + i]) == fold_case(part[i])) ++i;
        if (i == part.size()) return true;
    }
    return false;
}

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

// Only a single match is an answer; otherwise the error is printed here and -1 returned, so
// callers need not print their own.
int32_t find_device(midi_direction direction, std::string_view part) {
    // "%.*s" takes an int length, needed because a string_view need not end in a zero.
    const int length = static_cast<int>(part.size());
    int32_t device = -1;
    const int32_t matches = match_devices(direction, part, false, &device);
    if (matches == 1) return device;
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
    }
    return -1;
}

// Returns 0 with `*device` set, -1 after an error has been printed, or 1 when neither a name nor a
// number from 0 up was given; `*device` is written only with 0.
int32_t device_from_option(midi_direction direction, const device_option_t& option, int32_t* device) {
    if (option.name != nullptr) {
        const int32_t found = find_device(direction, option.name);
        if (found < 0) return -1;
        *device = found;
        return 0;
    }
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

int32_t ask_for_device(midi_direction direction, int32_t* device) {
    list_devices(direction);
    return get_number(is_input(direction) ? "Type input number: " : "Type output number: ", device);
}

namespace {

void print_given_twice(midi_direction direction, int32_t device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    char described[kListedNameSize] = "";
    if (info != nullptr) {
        std::snprintf(described, sizeof described, " '%s%s%s'", info->interf, is_input(direction) ? ", " : ": ",
                      info->name);
    }
    std::printf("ERROR: the MIDI %s device [%d]%s is given twice - each port needs a device of its own\n",
                direction_word(direction), device, described);
}

}  // namespace

// Stops at the first pair: for 3, 5, 3 it reports 3 and returns -1. An empty or single-entry span
// gives 0.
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
