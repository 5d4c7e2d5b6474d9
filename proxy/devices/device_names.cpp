/*
 * Tells a device number from a part of a name, and looks devices up in PortMidi's list.
 * count_devices leaves the test of direction and own ports to device_info. name_matches tests
 * neither, only the text.
 */
#include "device_names.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "virtual_ports.h"

namespace {

// Room for "interface, name"; PortMidi's names are far shorter.
constexpr int kListedNameSize = 256;

// tolower is undefined for a negative char other than EOF, hence the cast for bytes above 127.
char fold_case(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

device_option_t read_device_option(const char* text) {
    std::string_view rest(text);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    // The sign is dropped for the test only; strtol reads the whole text, so "-3" gives -3, while
    // "--3" is a name.
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    const bool number = !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
    // The name points into the caller's text, which must outlive the result.
    if (!number) return {-1, text};
    // atoi is strtol narrowed to int; strtol keeps an overlong number defined.
    return {static_cast<int32_t>(std::strtol(text, nullptr, 10)), nullptr};
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    if (part.empty()) return false;
    // A sum, since text.size() - part.size() would wrap for a part longer than text.
    for (std::size_t start = 0; start + part.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < part.size() && fold_case(text[start + i]) == fold_case(part[i])) ++i;
        if (i == part.size()) return true;
    }
    return false;
}

const PmDeviceInfo* device_info(midi_direction direction, int32_t device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    if (info == nullptr || is_own_virtual_port(*info)) return nullptr;
    return (is_input(direction) ? info->input : info->output) != 0 ? info : nullptr;
}

int32_t count_devices(midi_direction direction) {
    int32_t found = 0;
    for (int32_t device = 0; device < Pm_CountDevices(); ++device) {
        if (device_info(direction, device) != nullptr) ++found;
    }
    return found;
}

bool name_matches(const PmDeviceInfo& info, std::string_view part) {
    char listed[kListedNameSize];
    // "ALSA: synth" is not in "ALSA, synth" but is found in the second form.
    for (const char* separator : {", ", ": "}) {
        std::snprintf(listed, sizeof listed, "%s%s%s", info.interf, separator, info.name);
        if (contains_ignoring_case(listed, part)) return true;
    }
    return false;
}
