// --wait's devices: what the command line named, matched against each new scan's devices until
// one fits, and how a device still awaited is named.
#include "device_life.h"
#include "device_table.h"

#include <cstdio>

#include "sequencer_watch.h"
#include "trace.h"

using namespace device_table;

namespace {

bool awaited_matches(midi_direction direction, const awaited_t& awaited, int32_t number) {
    const PmDeviceInfo* info = device_info(direction, number);
    if (info == nullptr) return false;
    if (awaited.part[0] != '\0') return name_matches(*info, awaited.part);
    return awaited.number < 0 || awaited.number == number;
}

bool fits_part(const PmDeviceInfo& listed, const void* part) {
    return name_matches(listed, static_cast<const char*>(part));
}

}  // namespace

namespace device_table {

// PortMidi's number for an awaited device now, or -1 while no device of the scan fits.
int32_t find_awaited(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex) {
    for (int32_t number = 0; number < Pm_CountDevices(); ++number) {
        if (awaited_matches(direction, device.awaited, number) && !number_taken(direction, device, number)) return number;
    }
    return -1;
}

// An awaited device found is known by its name from then on.
void take_awaited_name(midi_device_t& device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device.number);
    copy_name(device.interf, info != nullptr ? info->interf : nullptr);
    copy_name(device.name, info != nullptr ? info->name : nullptr);
    device.awaited.pending = false;
    device.present = true;
}

// Whether an awaited device of the direction may be among the sequencer's ports now: one awaited
// by a part of its name only where a port's name holds it; one by number, or any device, only a
// new scan can tell.
bool some_awaited(midi_direction direction) REQUIRES(output_mutex) {
    const direction_t& chosen = devices_of(direction);
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        const awaited_t& awaited = chosen.devices[slot].awaited;
        if (!awaited.pending) continue;
        if (awaited.part[0] == '\0' || sequencer_any_port(direction, fits_part, awaited.part)) return true;
    }
    return false;
}

// "MIDI OUT 2 'synth'", "MIDI IN [5]", "MIDI OUT (any device)" for a device still awaited.
int print_awaited_label(char* text, std::size_t size, midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex) {
    const char* tag = slot_tag(direction, slot_of(direction, device));
    const awaited_t& awaited = device.awaited;
    if (awaited.part[0] != '\0') return std::snprintf(text, size, "MIDI %s%s '%s'", direction_tag(direction), tag, awaited.part);
    if (awaited.number >= 0) return std::snprintf(text, size, "MIDI %s%s [%d]", direction_tag(direction), tag, awaited.number);
    return std::snprintf(text, size, "MIDI %s%s (any device)", direction_tag(direction), tag);
}

void report_awaited(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex) {
    char label[2 * kNameSize];
    print_awaited_label(label, sizeof label, direction, device);
    report_line("%s is not there - waiting for it\n", label);
}

}  // namespace device_table

int32_t await_device(midi_direction direction, const char* part, int32_t number) {
    const lock_holder output(output_mutex);
    uint32_t& used = count_of(direction);
    if (used == kMaxSlots) return -1;
    midi_device_t& record = devices_of(direction).devices[used++];
    record = {};
    record.number = -1;
    record.state = device_state::gone;
    record.awaited.pending = true;
    record.awaited.number = part != nullptr ? -1 : number;
    if (part != nullptr) std::snprintf(record.awaited.part, sizeof record.awaited.part, "%s", part);
    return 0;
}

int32_t describe_awaited(char* text, std::size_t size) {
    int32_t awaited = 0;
    std::size_t used = 0;
    if (size > 0) text[0] = '\0';
    for (const midi_direction direction : {midi_direction::input, midi_direction::output}) {
        const direction_t& chosen = devices_of(direction);
        for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
            const midi_device_t& device = chosen.devices[slot];
            if (!device.awaited.pending && device.state != device_state::gone) continue;
            if (used < size && awaited > 0) used += static_cast<std::size_t>(std::snprintf(text + used, size - used, ", "));
            if (used < size) {
                used += static_cast<std::size_t>(device.awaited.pending
                                                     ? print_awaited_label(text + used, size - used, direction, device)
                                                     : std::snprintf(text + used, size - used, "MIDI %s%s '%s: %s'",
                                                                     direction_tag(direction),
                                                                     slot_tag(direction, slot), device.interf,
                                                                     device.name));
            }
            ++awaited;
        }
    }
    if (size > 0 && used >= size) text[size - 1] = '\0';
    return awaited;
}
