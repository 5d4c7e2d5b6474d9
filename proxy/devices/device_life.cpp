#include "device_life.h"

#include <cstdio>
#include <cstring>

#include "sequencer_watch.h"
#include "settings.h"
#include "totals.h"
#include "trace.h"

namespace {

// PortMidi's input queue, in events of up to 4 SysEx bytes. A SysEx from software (a patch dump
// through a virtual port) arrives at memory speed, far faster than the 1 ms poll drains it: 512
// events lost everything above about 2 KiB. This holds a 64 KiB SysEx arriving at once (128 KiB).
constexpr int32_t kInputBufferEvents = 16384;
constexpr int32_t kOutputLatency = 0;
// Room for PortMidi's interface and device names, which are far shorter.
constexpr std::size_t kNameSize = 128;
constexpr uint32_t kHostErrorTextSize = 256;

enum class device_state : uint8_t {
    chosen,       // not opened yet
    open,         // its stream is open
    gone,         // lost; opened again when a port of its name appears
    unavailable,  // could not be opened at start: not followed
};

struct midi_device_t {
    char interf[kNameSize];
    char name[kNameSize];
    int32_t number;  // PortMidi's number for it now
    device_state state;
    bool present;        // whether the sequencer had a port of its name at the last look
    bool write_failing;  // an outage of writes is reported and not yet over
};

struct direction_t {
    midi_device_t devices[kMaxSlots];
    uint32_t count;
};

direction_t inputs{};
direction_t outputs{};
// A write failed: the streams are to be reopened. Written by whoever writes to the outputs.
bool reopen_wanted GUARDED_BY(output_mutex) = false;
device_events_t events{};

direction_t& devices_of(midi_direction direction) { return is_input(direction) ? inputs : outputs; }

void copy_name(char (&to)[kNameSize], const char* from) {
    std::snprintf(to, sizeof to, "%s", from != nullptr ? from : "?");
}

// The slot of a device of that direction (its place in the list).
uint32_t slot_of(midi_direction direction, const midi_device_t& device) {
    return static_cast<uint32_t>(&device - devices_of(direction).devices);
}

void print_device_line(midi_direction direction, const midi_device_t& device, const char* what) {
    report_line("MIDI %s%s '%s: %s' %s\n", direction_tag(direction), slot_tag(direction, slot_of(direction, device)),
                device.interf, device.name, what);
}

// The stream of a slot: inputs are read by the input's reader, outputs written under the output
// lock. A change of either happens with both locks held.
PortMidiStream* stream_of(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    return is_input(direction) ? midi_in_streams[slot].load(std::memory_order_acquire) : midi_out_streams[slot];
}

void set_stream(midi_direction direction, uint32_t slot, PortMidiStream* stream)
    REQUIRES(output_mutex, midi_streams_mutex) {
    if (is_input(direction)) {
        midi_in_streams[slot].store(stream, std::memory_order_release);
    } else {
        midi_out_streams[slot] = stream;
    }
}

// With --timetags the input's events are stamped on PortTime's clock, which the poll turns into
// wall-clock time. Left to itself (no time procedure), PortMidi's ALSA input stamps them with the
// ticks of its own sequencer queue, which starts when the input opens, not with PortTime: those
// stamps came out about 10 ms early. Given a time procedure, it translates them to it.
PmTimestamp porttime_now(void*) { return Pt_Time(); }

PmError open_stream(midi_direction direction, const midi_device_t& device, PortMidiStream** stream) {
    if (is_input(direction)) {
        return Pm_OpenInput(stream, device.number, nullptr, kInputBufferEvents,
                            timetags_enabled ? porttime_now : nullptr, nullptr);
    }
    return Pm_OpenOutput(stream, device.number, nullptr, 0, nullptr, nullptr, kOutputLatency);
}

PmError open_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    PortMidiStream* stream = nullptr;
    const PmError status = open_stream(direction, devices_of(direction).devices[slot], &stream);
    if (status == pmNoError) set_stream(direction, slot, stream);
    return status;
}

void close_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    if (PortMidiStream* stream = stream_of(direction, slot); stream != nullptr) Pm_Close(stream);
    set_stream(direction, slot, nullptr);
    // The number is PortMidi's for this scan only; it is looked up again by name.
    devices_of(direction).devices[slot].number = -1;
}

void close_direction(midi_direction direction) REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < devices_of(direction).count; ++slot) close_device(direction, slot);
}

// Whether another device of the direction is open under that number now (two ports of one name
// are then told apart by their order).
bool number_taken(midi_direction direction, const midi_device_t& device, int32_t number) {
    const direction_t& chosen = devices_of(direction);
    for (uint32_t slot = 0; slot < chosen.count; ++slot) {
        const midi_device_t& other = chosen.devices[slot];
        if (&other != &device && other.state == device_state::open && other.number == number) return true;
    }
    return false;
}

// PortMidi's number for the device of that direction with exactly this interface and name, or -1.
int32_t find_by_name(midi_direction direction, const midi_device_t& device) {
    for (int32_t number = 0; number < Pm_CountDevices(); ++number) {
        const PmDeviceInfo* info = Pm_GetDeviceInfo(number);
        if (info == nullptr || (is_input(direction) ? info->input : info->output) == 0) continue;
        if (std::strcmp(info->interf, device.interf) != 0 || std::strcmp(info->name, device.name) != 0) continue;
        if (!number_taken(direction, device, number)) return number;
    }
    return -1;
}

bool followed(const midi_device_t& device) {
    return device.state == device_state::open || device.state == device_state::gone;
}

// Opens a followed device again under its number of the new scan, reporting the change of state.
void reopen_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    midi_device_t& device = devices_of(direction).devices[slot];
    const bool was_open = device.state == device_state::open;
    device.number = find_by_name(direction, device);
    const bool opened = device.number >= 0 && open_device(direction, slot) == pmNoError;
    device.state = opened ? device_state::open : device_state::gone;
    if (opened && !was_open) {
        // A device back is a new start: its first failed write is reported again.
        device.write_failing = false;
        print_device_line(direction, device, "is back.");
    }
    if (!opened && was_open) print_device_line(direction, device, "is gone - waiting for it to come back");
}

void reopen_direction(midi_direction direction) REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < devices_of(direction).count; ++slot) {
        if (followed(devices_of(direction).devices[slot])) reopen_device(direction, slot);
    }
}

void tell(void (*hook)()) {
    if (hook != nullptr) hook();
}

// PortMidi sees new devices only after Pm_Terminate + Pm_Initialize, which closes every stream.
// What the inputs hold is sent to the peer first; no output is written meanwhile (the output lock
// is held).
void reopen_all() REQUIRES(output_mutex) {
    const lock_holder streams(midi_streams_mutex);
    tell(events.reopen_starts);
    close_direction(midi_direction::input);
    close_direction(midi_direction::output);
    Pm_Terminate();
    Pm_Initialize();
    reopen_direction(midi_direction::input);
    reopen_direction(midi_direction::output);
    // The input's wake-up subscribes to the reopened inputs' sources once the lock is let go.
    tell(events.reopen_ends);
    trace_flush();
}

// Looks again whether each device's port is there (all of them, or only those followed); true
// when one of them came or went since the last look.
bool take_presence(midi_direction direction, bool followed_only) {
    bool changed = false;
    for (uint32_t slot = 0; slot < devices_of(direction).count; ++slot) {
        midi_device_t& device = devices_of(direction).devices[slot];
        if (followed_only && !followed(device)) continue;
        const bool present = sequencer_lists_device(direction, device.name);
        if (present != device.present) changed = true;
        device.present = present;
    }
    return changed;
}

bool presence_changed(midi_direction direction) { return take_presence(direction, true); }

void report_write_failure(const midi_device_t& device, PmError status) {
    char host_text[kHostErrorTextSize] = "";
    if (status == pmHostError) Pm_GetHostErrorText(host_text, sizeof host_text);
    report_line("ERROR: a write to MIDI OUT%s '%s: %s' failed - %s%s%s; what fails until a write succeeds "
                "again is counted, not shown\n",
                slot_tag(midi_direction::output, slot_of(midi_direction::output, device)), device.interf, device.name,
                Pm_GetErrorText(status), host_text[0] != '\0' ? ": " : "", host_text);
}

int32_t open_input_devices() REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < inputs.count; ++slot) {
        midi_device_t& device = inputs.devices[slot];
        if (const PmError status = open_device(midi_direction::input, slot); status != pmNoError) {
            std::printf("%s", Pm_GetErrorText(status));
            trace_flush();  // the text has no line break of its own
            return -1;
        }
        device.state = device_state::open;
        print_device_line(midi_direction::input, device, "opened.");
    }
    return 0;
}

void open_output_devices() REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < outputs.count; ++slot) {
        midi_device_t& device = outputs.devices[slot];
        if (const PmError status = open_device(midi_direction::output, slot); status != pmNoError) {
            // The proxy goes on: MIDI input is still forwarded, what is meant for this output is dropped.
            device.state = device_state::unavailable;
            std::printf("%s\n", Pm_GetErrorText(status));
            continue;
        }
        device.state = device_state::open;
        print_device_line(midi_direction::output, device, "opened.");
    }
}

// The sequencer's news, and a write that failed: whether the streams are to be reopened.
bool devices_changed() REQUIRES(output_mutex) {
    const bool news = sequencer_watch_take_changes();
    bool changed = reopen_wanted;
    if (news) {
        // Both directions are looked at, whatever the first one says.
        const bool inputs_changed = presence_changed(midi_direction::input);
        const bool outputs_changed = presence_changed(midi_direction::output);
        changed = changed || inputs_changed || outputs_changed;
    }
    reopen_wanted = false;
    return changed;
}

}  // namespace

void set_device_events(const device_events_t& hooks) { events = hooks; }

int32_t choose_device(midi_direction direction, int32_t device) {
    direction_t& chosen = devices_of(direction);
    if (chosen.count == kMaxSlots) return -1;
    midi_device_t& record = chosen.devices[chosen.count++];
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    copy_name(record.interf, info != nullptr ? info->interf : nullptr);
    copy_name(record.name, info != nullptr ? info->name : nullptr);
    record.number = device;
    record.state = device_state::chosen;
    record.present = true;
    record.write_failing = false;
    return 0;
}

uint32_t device_count(midi_direction direction) { return devices_of(direction).count; }

int32_t device_number(midi_direction direction, uint32_t slot) {
    return slot < devices_of(direction).count ? devices_of(direction).devices[slot].number : -1;
}

int32_t open_devices() {
    // Before the streams, so that no change after their opening is missed.
    if (sequencer_watch_open() == 0) {
        take_presence(midi_direction::input, false);
        take_presence(midi_direction::output, false);
    }
    const lock_holder output(output_mutex);
    const lock_holder streams(midi_streams_mutex);
    if (open_input_devices() < 0) {
        close_direction(midi_direction::input);
        sequencer_watch_close();
        return -1;
    }
    open_output_devices();
    return 0;
}

void close_devices() {
    const lock_holder output(output_mutex);
    {
        const lock_holder streams(midi_streams_mutex);
        close_direction(midi_direction::output);
        close_direction(midi_direction::input);
    }
    sequencer_watch_close();
    inputs = {};
    outputs = {};
    reopen_wanted = false;
}

int devices_descriptor() { return sequencer_watch_descriptor(); }

bool devices_need_tending() { return reopen_wanted; }

void tend_devices() {
    const lock_holder output(output_mutex);
    if (devices_changed()) reopen_all();
}

void tend_devices_if_wanted() {
    const lock_holder output(output_mutex);
    if (reopen_wanted && devices_changed()) reopen_all();
}

const char* slot_tag(midi_direction direction, uint32_t slot) {
    constexpr const char* kTags[kMaxSlots] = {" 1", " 2", " 3", " 4"};
    return devices_of(direction).count > 1 && slot < kMaxSlots ? kTags[slot] : "";
}

uint32_t output_slot_for(uint32_t slot) { return slot < outputs.count ? slot : 0; }

PortMidiStream* output_stream(uint32_t slot) { return slot < kMaxSlots ? midi_out_streams[slot] : nullptr; }

bool output_written(uint32_t slot, PmError status) {
    if (slot >= kMaxSlots) return false;
    midi_device_t& device = outputs.devices[slot];
    if (status >= pmNoError) {
        device.write_failing = false;
        return true;
    }
    count(totals.writes_failed);
    count(totals.messages_dropped);
    if (!device.write_failing) {
        device.write_failing = true;
        report_write_failure(device, status);
        reopen_wanted = true;
    }
    return false;
}
