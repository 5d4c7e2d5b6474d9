// --wait's devices: what the command line named, matched against each new scan's devices until
// one fits, and how a device still awaited is named.
#include "device_life.h"
#include "device_table.h"

#include <algorithm>
#include <array>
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

// The ports PortMidi's last scan listed, by their addresses, and how many devices it listed: a
// device awaited by a number past them is the port that would get that number now, counting on
// from the scan's devices over the ports that came since, in PortMidi's order.
constexpr std::size_t kScannedPorts = 256;

struct scanned_t {
    std::array<int32_t, kScannedPorts> addresses{};
    std::size_t count = 0;
    bool full = false;     // more ports than room: the numbers only a new scan can tell
    int32_t devices = 0;   // the devices of other programs it listed
};

scanned_t scanned GUARDED_BY(output_mutex);

bool note_scanned(const PmDeviceInfo&, int32_t address, void*) NO_THREAD_SAFETY_ANALYSIS {
    // Called by sequencer_visit_listed, under the output lock its caller holds.
    // One device for each direction of a port, as PortMidi lists them; the proxy's own ports
    // are none of them, as the device list (--list) shows none.
    ++scanned.devices;
    if (scanned.count < kScannedPorts) {
        scanned.addresses[scanned.count++] = address;
    } else {
        scanned.full = true;
    }
    return false;
}

bool was_scanned(int32_t address) REQUIRES(output_mutex) {
    const int32_t* const begin = scanned.addresses.data();
    const int32_t* const end = begin + scanned.count;
    return std::find(begin, end, address) != end;
}

// What an awaited device with no part of a name looks for among the ports that came since the
// scan, and what it found: its port's address, name and interface.
struct wanted_t {
    midi_direction direction;
    const midi_device_t* device;
    int32_t number;  // the number the next port that came would have
    bool found;
    char interf[kNameSize];
    char name[kNameSize];
};

bool listed_in(midi_direction direction, const PmDeviceInfo& listed) {
    return (is_input(direction) ? listed.input : listed.output) != 0;
}

bool fits_unnamed(const PmDeviceInfo& listed, int32_t address, void* context) NO_THREAD_SAFETY_ANALYSIS {
    // Called by sequencer_visit_listed, under the output lock its caller holds.
    auto& wanted = *static_cast<wanted_t*>(context);
    if (was_scanned(address)) return false;
    const int32_t number = wanted.number++;
    const int32_t awaited = wanted.device->awaited.number;
    if (awaited >= 0 && number < awaited) return false;
    // Past the number (one of the scan's own, or taken by a port of the other direction): none.
    if (awaited >= 0 && number > awaited) {
        wanted.found = false;
        return true;
    }
    const bool fits = listed_in(wanted.direction, listed) && !address_taken(wanted.direction, *wanted.device, address);
    // By number, the port at that number is it or none is; any device: the first that fits.
    if (awaited < 0 && !fits) return false;
    wanted.found = fits;
    if (fits) {
        copy_name(wanted.interf, listed.interf);
        copy_name(wanted.name, listed.name);
    }
    return true;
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

bool awaited_unnamed(const midi_device_t& device) {
    return device.awaited.pending && device.awaited.part[0] == '\0';
}

void note_scan() REQUIRES(output_mutex) {
    scanned.count = 0;
    scanned.full = false;
    scanned.devices = 0;
    sequencer_visit_listed(note_scanned, nullptr);
}

int32_t take_unnamed_port(midi_direction direction, midi_device_t& device) REQUIRES(output_mutex) {
    if (scanned.full) return -1;
    wanted_t wanted{direction, &device, scanned.devices, false, {}, {}};
    const int32_t address = sequencer_visit_listed(fits_unnamed, &wanted);
    if (address < 0 || !wanted.found) return -1;
    copy_name(device.interf, wanted.interf);
    copy_name(device.name, wanted.name);
    device.awaited.pending = false;
    device.present = true;
    device.number = -1;
    device.scan_number = -1;
    device.scan_address = -1;
    device.seen_address = address;
    return address;
}

// Whether an awaited device of the direction may be among the sequencer's ports now: one awaited
// by a part of its name only where a port's name holds it; one by number, or any device, only a
// new scan can tell where there were more ports at the last one than the proxy keeps; else the
// ports that came since tell (take_unnamed_port), and none asks for a scan.
bool some_awaited(midi_direction direction) REQUIRES(output_mutex) {
    const direction_t& chosen = devices_of(direction);
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        const awaited_t& awaited = chosen.devices[slot].awaited;
        if (!awaited.pending || (awaited_unnamed(chosen.devices[slot]) && !scanned.full)) continue;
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
