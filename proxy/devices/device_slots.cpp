// The slot table: each device chosen, in its direction's slot, with its state; the slots' tags and
// the helpers every other file of the device life uses to read and change a device.
#include "device_life.h"
#include "device_table.h"

#include <cstdio>
#include <cstring>

#include "sequencer_watch.h"
#include "trace.h"
#include "virtual_ports.h"

using namespace device_table;

namespace {

// Whether another device of the direction is open now with `field` (its number, its address) at
// `value`.
bool taken_by_another(midi_direction direction, const midi_device_t& device, int32_t midi_device_t::*field,
                      int32_t value) REQUIRES(output_mutex) {
    const direction_t& chosen = devices_of(direction);
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        const midi_device_t& other = chosen.devices[slot];
        if (&other != &device && other.state == device_state::open && other.*field == value) return true;
    }
    return false;
}

}  // namespace

namespace device_table {

// Every device's state: the main thread changes it while it tends the devices, the scheduler reads
// an output's as it writes, both under the output lock.
direction_t inputs GUARDED_BY(output_mutex) = {};

direction_t outputs GUARDED_BY(output_mutex) = {};

// How many slots each direction has: set while the devices are chosen, before any other thread
// runs, and only read from then on (by every thread, for the slots' tags), so without a lock.
uint32_t input_count = 0;

uint32_t output_count = 0;

direction_t& devices_of(midi_direction direction) REQUIRES(output_mutex) { return is_input(direction) ? inputs : outputs; }

uint32_t& count_of(midi_direction direction) { return is_input(direction) ? input_count : output_count; }

void copy_name(char (&to)[kNameSize], const char* from) {
    std::snprintf(to, sizeof to, "%s", from != nullptr ? from : "?");
}

// The slot of a device of that direction (its place in the list).
uint32_t slot_of(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex) {
    return static_cast<uint32_t>(&device - devices_of(direction).devices);
}

void print_device_line(midi_direction direction, const midi_device_t& device, const char* what) REQUIRES(output_mutex) {
    report_line("MIDI %s%s '%s: %s' %s\n", direction_tag(direction), slot_tag(direction, slot_of(direction, device)),
                device.interf, device.name, what);
}

// The port of a slot: inputs are read by the input's reader, outputs written under the output
// lock. A change of either happens with both locks held.
midi_port_t port_of(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    return is_input(direction) ? midi_in_ports[slot] : midi_out_ports[slot];
}

void set_port(midi_direction direction, uint32_t slot, const midi_port_t& port) REQUIRES(output_mutex, midi_streams_mutex) {
    if (is_input(direction)) {
        midi_in_ports[slot] = port;
    } else {
        midi_out_ports[slot] = port;
    }
}

// Where the device's port is now, as the port just opened on it reached it.
void note_address(midi_direction direction, midi_device_t& device) REQUIRES(output_mutex) {
    sequencer_find_device(direction, device.name, &device.address);
    device.seen_address = device.address;
    device.scan_address = device.address;
}

bool any_input_open() REQUIRES(output_mutex) {
    for (uint32_t slot = 0; slot < input_count; ++slot) {
        if (inputs.devices[slot].state == device_state::open) return true;
    }
    return false;
}

// Two ports of one name are told apart by their order: a number another open device has is not
// this one's.
bool number_taken(midi_direction direction, const midi_device_t& device, int32_t number) REQUIRES(output_mutex) {
    return taken_by_another(direction, device, &midi_device_t::number, number);
}

bool address_taken(midi_direction direction, const midi_device_t& device, int32_t address) REQUIRES(output_mutex) {
    return taken_by_another(direction, device, &midi_device_t::address, address);
}

bool followed(const midi_device_t& device) {
    return !device.virtual_port && (device.state == device_state::open || device.state == device_state::gone);
}

void tell(void (*hook)()) {
    if (hook != nullptr) hook();
}

}  // namespace device_table

int32_t choose_device(midi_direction direction, int32_t device) {
    const lock_holder output(output_mutex);
    uint32_t& used = count_of(direction);
    if (used == kMaxSlots) return -1;
    midi_device_t& record = devices_of(direction).devices[used++];
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    copy_name(record.interf, info != nullptr ? info->interf : nullptr);
    copy_name(record.name, info != nullptr ? info->name : nullptr);
    record.number = device;
    record.scan_number = device;
    record.address = -1;
    record.scan_address = -1;
    record.seen_address = -1;
    record.state = device_state::chosen;
    record.present = true;
    record.write_failing = false;
    record.virtual_port = false;
    record.awaited = {};
    return 0;
}

int32_t choose_virtual_ports() {
    const lock_holder output(output_mutex);
    if (input_count == kMaxSlots || output_count == kMaxSlots) return -1;
    for (const midi_direction direction : {midi_direction::input, midi_direction::output}) {
        midi_device_t& record = devices_of(direction).devices[count_of(direction)++];
        record = {};
        copy_name(record.interf, "virtual");
        copy_name(record.name, virtual_port_name(direction));
        record.number = -1;
        record.state = device_state::chosen;
        record.present = true;
        record.write_failing = false;
        record.virtual_port = true;
    }
    return 0;
}

uint32_t device_count(midi_direction direction) { return count_of(direction); }

int32_t device_number(midi_direction direction, uint32_t slot) {
    const lock_holder output(output_mutex);
    return slot < count_of(direction) ? devices_of(direction).devices[slot].number : -1;
}

const char* slot_tag(midi_direction direction, uint32_t slot) {
    constexpr const char* kTags[kMaxSlots] = {" 1", " 2", " 3", " 4"};
    return count_of(direction) > 1 && slot < kMaxSlots ? kTags[slot] : "";
}

uint32_t output_slot_for(uint32_t slot) { return slot < output_count ? slot : 0; }
