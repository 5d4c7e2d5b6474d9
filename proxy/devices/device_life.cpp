#include "device_life.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>

#include "eventfd.h"
#include "input_room.h"
#include "sequencer_watch.h"
#include "served_inputs.h"
#include "settings.h"
#include "totals.h"
#include "trace.h"
#include "virtual_ports.h"

static_assert(kServedSlots == kMaxSlots, "the inputs read around PortMidi have one place per input slot");

namespace {

// PortMidi's input queue, in events of up to 4 SysEx bytes. A SysEx from software (a patch dump
// through a virtual port) arrives at memory speed, far faster than the 1 ms poll drains it: 512
// events lost everything above about 2 KiB. This holds a 64 KiB SysEx arriving at once (128 KiB).
constexpr int32_t kInputBufferEvents = 16384;
constexpr int32_t kOutputLatency = 0;
// ALSA keeps 63 bytes of a client's name.
constexpr int kClientNameSize = 64;
// Room for PortMidi's interface and device names, which are far shorter.
constexpr std::size_t kNameSize = 128;
constexpr uint32_t kHostErrorTextSize = 256;

enum class device_state : uint8_t {
    chosen,       // not opened yet
    open,         // its stream is open
    gone,         // lost; opened again when a port of its name appears
    unavailable,  // could not be opened at start: not followed
};

// A device --wait was to wait for that no scan had listed yet: found by what the command line
// said (a part of its name, a number, or any device of its direction), then followed by its name.
struct awaited_t {
    bool pending;
    char part[kNameSize];  // empty: by number
    int32_t number;        // -1 with no part: the first device of the direction
};

struct midi_device_t {
    char interf[kNameSize];
    char name[kNameSize];
    int32_t number;       // PortMidi's number for it now
    int32_t scan_number;  // its number in PortMidi's last scan, kept while it is gone; -1: not in it
    int32_t address;      // the sequencer address its stream reads or writes; -1: not known
    int32_t scan_address; // its address in PortMidi's last scan, where a PortMidi stream opens; -1: not known
    int32_t seen_address; // the address of a port of its name at the last look; -1: none or not known
    device_state state;
    bool present;        // whether the sequencer had a port of its name at the last look
    bool write_failing;  // an outage of writes is reported and not yet over
    bool virtual_port;   // the proxy's own port (virtual_ports.h): neither PortMidi's nor followed
    bool served;         // back after it went: read or written by the proxy's own clients, not PortMidi
    awaited_t awaited;
};

struct direction_t {
    midi_device_t devices[kMaxSlots];
};

// Every device's state: the main thread changes it while it tends the devices, the scheduler reads
// an output's as it writes, both under the output lock.
direction_t inputs GUARDED_BY(output_mutex) = {};
direction_t outputs GUARDED_BY(output_mutex) = {};
// How many slots each direction has: set while the devices are chosen, before any other thread
// runs, and only read from then on (by every thread, for the slots' tags), so without a lock.
uint32_t input_count = 0;
uint32_t output_count = 0;
device_events_t events{};
// A write through PortMidi failed. On ALSA its message stays at the head of the output buffer all
// of PortMidi's streams share, and every later write, to any device, would fail behind it; until
// the next scan drops that buffer, the outputs are written through the device watch's client
// (sequencer_write) to their ports instead. No scan is made for it: a scan closes every stream.
bool portmidi_output_blocked GUARDED_BY(output_mutex) = false;
// What failed in the last write that failed outside PortMidi (null: none yet), and the system's
// reason for it (empty: none).
const char* own_failure GUARDED_BY(output_mutex) = nullptr;
char own_failure_reason[kHostErrorTextSize] GUARDED_BY(output_mutex) = "";

// What the other threads leave to the main thread: a thread that writes (the scheduler) never
// scans PortMidi's devices itself, which closes every stream, reads the inputs and tells the
// service manager. It asks, through an eventfd in the receive loop's wait, and goes on.
struct requests_t {
    int fd = -1;                      // made by open_devices, closed by close_devices
    std::atomic<bool> rescan{false};  // a new scan is asked for
    std::thread::id tending_thread;   // the thread that opened the devices and tends them
};
requests_t requests;

void open_requests() {
    requests.tending_thread = std::this_thread::get_id();
    requests.rescan.store(false, std::memory_order_relaxed);
    if (requests.fd < 0) requests.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void close_requests() {
    if (requests.fd >= 0) close(requests.fd);
    requests.fd = -1;
    requests.rescan.store(false, std::memory_order_relaxed);
}

void ask_for_rescan() {
    requests.rescan.store(true, std::memory_order_release);
    if (requests.fd >= 0) signal_eventfd(requests.fd);
}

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

// A number that names no device of the direction is PortMidi's invalid device, told before its
// open: PortMidi 2.0.8's open reads its device table before it checks the number, and crashes
// where it has no devices at all (no sequencer).
// PortMidi 2.x names its own sequencer client after the proxy (see portmidi_api.h).
PmError open_stream(midi_direction direction, const midi_device_t& device, PortMidiStream** stream) {
    const PmDeviceInfo* const info = Pm_GetDeviceInfo(device.number);
    if (info == nullptr || (is_input(direction) ? info->input : info->output) == 0) return pmInvalidDeviceId;
    char client[kClientNameSize];
    std::snprintf(client, sizeof client, "%s PortMidi", client_name);
    portmidi_open_info_t open_info{};
    void* const sysdep_info = portmidi_open_info(open_info, client);
    if (is_input(direction)) {
        return Pm_OpenInput(stream, device.number, sysdep_info, kInputBufferEvents,
                            timetags_enabled ? porttime_now : nullptr, nullptr);
    }
    return Pm_OpenOutput(stream, device.number, sysdep_info, 0, nullptr, nullptr, kOutputLatency);
}

PmError open_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    if (devices_of(direction).devices[slot].virtual_port) {
        set_stream(direction, slot, virtual_stream(direction));
        return pmNoError;
    }
    PortMidiStream* stream = nullptr;
    const PmError status = open_stream(direction, devices_of(direction).devices[slot], &stream);
    if (status == pmNoError) set_stream(direction, slot, stream);
    return status;
}

// A device the proxy's own clients served is let go: an input's subscription ends (its port may be
// gone already), an output needs nothing.
void stop_serving(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    if (is_input(direction)) stop_serving_input(slot);
    devices_of(direction).devices[slot].served = false;
}

void close_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    // A reopen is PortMidi's: the proxy's own ports stay as they are until the devices close.
    if (devices_of(direction).devices[slot].virtual_port) return;
    if (devices_of(direction).devices[slot].served) {
        stop_serving(direction, slot);
    } else if (PortMidiStream* stream = stream_of(direction, slot); stream != nullptr) {
        Pm_Close(stream);
    }
    set_stream(direction, slot, nullptr);
    // The number is PortMidi's for this scan only; it is looked up again by name.
    devices_of(direction).devices[slot].number = -1;
}

// PortMidi keeps one host-error flag for all its streams, and on ALSA a write gives up as soon as
// it finds the flag set: closing a stream whose port is gone sets it, which would fail the next
// write to any other output. Reading the text clears it.
void forget_host_error() {
    char text[kHostErrorTextSize] = "";
    Pm_GetHostErrorText(text, sizeof text);
}

// Where the device's port is now, as the stream just opened on it reached it.
void note_address(midi_direction direction, midi_device_t& device) REQUIRES(output_mutex) {
    sequencer_find_device(direction, device.name, &device.address);
    device.seen_address = device.address;
    device.scan_address = device.address;
}

void close_direction(midi_direction direction) REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) close_device(direction, slot);
}

bool any_input_open() REQUIRES(output_mutex) {
    for (uint32_t slot = 0; slot < input_count; ++slot) {
        if (inputs.devices[slot].state == device_state::open) return true;
    }
    return false;
}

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

// Two ports of one name are told apart by their order: a number another open device has is not
// this one's.
bool number_taken(midi_direction direction, const midi_device_t& device, int32_t number) REQUIRES(output_mutex) {
    return taken_by_another(direction, device, &midi_device_t::number, number);
}

bool address_taken(midi_direction direction, const midi_device_t& device, int32_t address) REQUIRES(output_mutex) {
    return taken_by_another(direction, device, &midi_device_t::address, address);
}

// PortMidi's number for the device of that direction with exactly this interface and name, or -1.
int32_t find_by_name(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex) {
    for (int32_t number = 0; number < Pm_CountDevices(); ++number) {
        const PmDeviceInfo* info = Pm_GetDeviceInfo(number);
        if (info == nullptr || (is_input(direction) ? info->input : info->output) == 0) continue;
        if (std::strcmp(info->interf, device.interf) != 0 || std::strcmp(info->name, device.name) != 0) continue;
        if (!number_taken(direction, device, number)) return number;
    }
    return -1;
}

// The proxy's own ports' streams, at the end: close_device leaves them to this.
void forget_virtual_streams() REQUIRES(output_mutex, midi_streams_mutex) {
    for (const midi_direction direction : {midi_direction::input, midi_direction::output}) {
        for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
            if (devices_of(direction).devices[slot].virtual_port) set_stream(direction, slot, nullptr);
        }
    }
}

bool awaited_matches(midi_direction direction, const awaited_t& awaited, int32_t number) {
    const PmDeviceInfo* info = device_info(direction, number);
    if (info == nullptr) return false;
    if (awaited.part[0] != '\0') return name_matches(*info, awaited.part);
    return awaited.number < 0 || awaited.number == number;
}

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

bool fits_part(const PmDeviceInfo& listed, const void* part) {
    return name_matches(listed, static_cast<const char*>(part));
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

bool followed(const midi_device_t& device) {
    return !device.virtual_port && (device.state == device_state::open || device.state == device_state::gone);
}

// Opens a followed device again under its number of the new scan, reporting the change of state.
void reopen_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    midi_device_t& device = devices_of(direction).devices[slot];
    const bool was_open = device.state == device_state::open;
    device.number = device.awaited.pending ? find_awaited(direction, device) : find_by_name(direction, device);
    device.scan_number = device.number;
    const bool opened = device.number >= 0 && open_device(direction, slot) == pmNoError;
    if (opened && device.awaited.pending) take_awaited_name(device);
    device.state = opened ? device_state::open : device_state::gone;
    if (opened) note_address(direction, device);
    if (opened && !was_open) {
        // A device back is a new start: its first failed write is reported again.
        device.write_failing = false;
        print_device_line(direction, device, "is back.");
    }
    if (!opened && was_open) print_device_line(direction, device, "is gone - waiting for it to come back");
}

void reopen_direction(midi_direction direction) REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        if (followed(devices_of(direction).devices[slot])) reopen_device(direction, slot);
    }
}

void tell(void (*hook)()) {
    if (hook != nullptr) hook();
}

// PortMidi sees new devices only after Pm_Terminate + Pm_Initialize, which closes every stream
// (and drops whatever its output buffer still holds). What the inputs hold is sent to the peer
// first; no output is written meanwhile (the output lock is held).
void reopen_all() REQUIRES(output_mutex) {
    const lock_holder streams(midi_streams_mutex);
    tell(events.reopen_starts);
    close_direction(midi_direction::input);
    close_direction(midi_direction::output);
    Pm_Terminate();
    portmidi_output_blocked = false;
    initialize_portmidi();
    reopen_direction(midi_direction::input);
    reopen_direction(midi_direction::output);
    // The input's wake-up subscribes to the reopened inputs' sources once the lock is let go.
    tell(events.reopen_ends);
    trace_flush();
}

// Looks whether each device's port is there, and where (all of them, at start).
void take_presence(midi_direction direction) REQUIRES(output_mutex) {
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        midi_device_t& device = devices_of(direction).devices[slot];
        if (device.virtual_port) continue;
        device.present = sequencer_find_device(direction, device.name, &device.seen_address);
    }
}

// A device whose port went: its stream alone is closed, the others go on. What PortMidi holds for
// an input is sent on first.
void close_gone(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    if (is_input(direction)) tell(events.reopen_starts);
    midi_device_t& device = devices_of(direction).devices[slot];
    if (device.served) {
        stop_serving(direction, slot);
    } else if (PortMidiStream* stream = stream_of(direction, slot); stream != nullptr) {
        Pm_Close(stream);
        forget_host_error();
    }
    set_stream(direction, slot, nullptr);
    device.state = device_state::gone;
    print_device_line(direction, device, "is gone - waiting for it to come back");
}

// A device back at the address PortMidi's last scan saw it at: that scan still knows that address
// under the device's number there, so it opens again without a new scan. False when it cannot.
bool reopen_in_place(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    midi_device_t& device = devices_of(direction).devices[slot];
    if (device.seen_address < 0 || device.seen_address != device.scan_address || device.scan_number < 0) return false;
    if (number_taken(direction, device, device.scan_number)) return false;
    // The first input open starts PortMidi's queue, which sends its output buffer on: the message
    // that blocks it could reach the device back at that address, late. A new scan drops it.
    if (is_input(direction) && portmidi_output_blocked && !any_input_open()) return false;
    device.number = device.scan_number;
    if (open_device(direction, slot) != pmNoError) {
        device.number = -1;
        forget_host_error();
        return false;
    }
    device.address = device.seen_address;
    device.state = device_state::open;
    device.write_failing = false;
    print_device_line(direction, device, "is back.");
    return true;
}

// A device back, wherever it is now: the proxy's own clients read it (served_inputs.h) or write
// it (sequencer_write), and it keeps its number and name. PortMidi would see a new address only
// after a new scan, which closes every stream and leaves the other devices unread and unwritten
// for tens of milliseconds; and even at the address it had, opening a PortMidi stream again
// holds up every other device's messages for milliseconds (an output's most), where a
// subscription is one call. False when it cannot be served.
bool serve_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    midi_device_t& device = devices_of(direction).devices[slot];
    if (device.seen_address < 0 || sequencer_watch_descriptor() < 0) return false;
    // A port of its name that another device of the direction reads or writes is that one's (two
    // synths of one model, the other still there): only a new scan tells them apart.
    if (address_taken(direction, device, device.seen_address)) return false;
    if (is_input(direction) && serve_input(slot, device.seen_address) < 0) return false;
    device.served = true;
    device.number = device.scan_number;
    device.address = device.seen_address;
    set_stream(direction, slot, served_stream(direction, slot));
    device.state = device_state::open;
    device.write_failing = false;
    print_device_line(direction, device, "is back.");
    return true;
}

// What one look at the sequencer finds for a direction: a device gone is closed, one back is
// served by the proxy's own clients (or, where they cannot, opened again where it was). True
// when one came back and neither could be done (PortMidi must scan again);
// *touched when a stream of the direction was closed or opened. `found` holds what the look found
// for each followed device of the direction, in order (look_for_devices).
bool tend_direction(midi_direction direction, const device_query_t*& found, bool* touched)
    REQUIRES(output_mutex, midi_streams_mutex) {
    bool rescan = false;
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        midi_device_t& device = devices_of(direction).devices[slot];
        if (!followed(device)) continue;
        const bool present = found->present;
        const int32_t address = found->address;
        ++found;
        if (present == device.present && address == device.seen_address) continue;
        device.present = present;
        device.seen_address = address;
        // A port of its name at another address is the device started again, gone and back at
        // once: the stream on the old address reaches nothing any more.
        const bool moved = address >= 0 && device.address >= 0 && address != device.address;
        if (device.state == device_state::open && (!present || moved)) {
            close_gone(direction, slot);
            *touched = true;
        }
        if (device.state != device_state::gone || !present) continue;
        if (serve_device(direction, slot) || reopen_in_place(direction, slot)) {
            *touched = true;
        } else {
            rescan = true;
        }
    }
    return rescan;
}

// A write that went around PortMidi failed in the proxy's own client: PortMidi's error text would
// name an error of PortMidi's that never happened.
constexpr const char* kOwnClientFailed = "the proxy's own sequencer client";
// A write of the scheduler's to a device PortMidi must scan again for, which only the main thread
// does (it has been asked to).
constexpr const char* kScanAwaited = "its port is not known by its name alone, and PortMidi scans its devices again first";

void report_write_failure(const midi_device_t& device, PmError status, bool bypassed) REQUIRES(output_mutex) {
    char host_text[kHostErrorTextSize] = "";
    if (bypassed) {
        std::snprintf(host_text, sizeof host_text, "%s", own_failure_reason);
    } else if (status == pmHostError) {
        Pm_GetHostErrorText(host_text, sizeof host_text);
    }
    report_line("ERROR: a write to MIDI OUT%s '%s: %s' failed - %s%s%s; what fails until a write succeeds "
                "again is counted, not shown\n",
                slot_tag(midi_direction::output, slot_of(midi_direction::output, device)), device.interf, device.name,
                bypassed ? (own_failure != nullptr ? own_failure : kOwnClientFailed) : Pm_GetErrorText(status), host_text[0] != '\0' ? ": " : "", host_text);
}

int32_t open_input_devices() REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < input_count; ++slot) {
        midi_device_t& device = inputs.devices[slot];
        if (device.awaited.pending) {
            report_awaited(midi_direction::input, device);
            continue;
        }
        if (const PmError status = open_device(midi_direction::input, slot); status != pmNoError) {
            std::printf("%s", Pm_GetErrorText(status));
            trace_flush();  // the text has no line break of its own
            return -1;
        }
        device.state = device_state::open;
        note_address(midi_direction::input, device);
        print_device_line(midi_direction::input, device, "opened.");
    }
    return 0;
}

void open_output_devices() REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < output_count; ++slot) {
        midi_device_t& device = outputs.devices[slot];
        if (device.awaited.pending) {
            report_awaited(midi_direction::output, device);
            continue;
        }
        if (const PmError status = open_device(midi_direction::output, slot); status != pmNoError) {
            // The proxy goes on: MIDI input is still forwarded, what is meant for this output is dropped.
            device.state = device_state::unavailable;
            std::printf("%s\n", Pm_GetErrorText(status));
            continue;
        }
        device.state = device_state::open;
        note_address(midi_direction::output, device);
        print_device_line(midi_direction::output, device, "opened.");
    }
}

// Whether each followed device's port is there, and where, inputs first: one look at the
// sequencer's ports for all of them, made at every announcement on the thread that also plays
// what arrives for the outputs, and before the streams lock, which would hold up the inputs'
// reading meanwhile. How many devices were looked for.
std::size_t look_for_devices(std::span<device_query_t, 2 * kMaxSlots> queries) REQUIRES(output_mutex) {
    std::size_t count = 0;
    for (const midi_direction direction : {midi_direction::input, midi_direction::output}) {
        for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
            const midi_device_t& device = devices_of(direction).devices[slot];
            if (followed(device)) queries[count++] = device_query_t{direction, device.name, false, -1};
        }
    }
    sequencer_find_devices(queries.first(count));
    return count;
}

// The sequencer's news: each device that went is closed on its own, each that came back served on
// its own; true when PortMidi must scan again.
bool tend_each_device(bool ports_came) REQUIRES(output_mutex) {
    device_query_t queries[2 * kMaxSlots];
    look_for_devices(queries);
    const device_query_t* found = queries;
    const lock_holder streams(midi_streams_mutex);
    bool inputs_touched = false;
    bool outputs_touched = false;
    // Both directions are looked at, whatever the first one says.
    const bool inputs_rescan = tend_direction(midi_direction::input, found, &inputs_touched);
    const bool outputs_rescan = tend_direction(midi_direction::output, found, &outputs_touched);
    // An awaited device has no port name to look for yet: a port that came may be it, which only
    // a new scan of PortMidi's can tell (PortMidi's number for it, and its name as PortMidi has
    // it). A port or client that went cannot be, nor a port whose name does not hold the part.
    const bool rescan =
        inputs_rescan || outputs_rescan ||
        (ports_came && (some_awaited(midi_direction::input) || some_awaited(midi_direction::output)));
    // The input's wake-up follows the inputs once the lock is let go (a rescan tells it itself).
    if (inputs_touched && !rescan) tell(events.reopen_ends);
    if (inputs_touched || outputs_touched) trace_flush();
    return rescan;
}

}  // namespace

void set_device_events(const device_events_t& hooks) { events = hooks; }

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

uint32_t device_count(midi_direction direction) { return count_of(direction); }

int32_t device_number(midi_direction direction, uint32_t slot) {
    const lock_holder output(output_mutex);
    return slot < count_of(direction) ? devices_of(direction).devices[slot].number : -1;
}

int32_t open_devices() {
    open_requests();
    // No other thread reads or writes yet: both locks cost nothing here.
    const lock_holder output(output_mutex);
    const lock_holder streams(midi_streams_mutex);
    // Before the streams, so that no change after their opening is missed.
    if (sequencer_watch_open() == 0) {
        take_presence(midi_direction::input);
        take_presence(midi_direction::output);
        // Where a device that comes back will be read: made now, so that a return costs one
        // subscription and no new client.
        if (input_count > 0) open_served_inputs();
    }
    if (open_input_devices() < 0) {
        close_direction(midi_direction::input);
        forget_virtual_streams();
        close_served_inputs();
        sequencer_watch_close();
        close_requests();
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
        forget_virtual_streams();
        close_served_inputs();
    }
    sequencer_watch_close();
    close_requests();
    inputs = {};
    outputs = {};
    input_count = 0;
    output_count = 0;
}

int devices_descriptor() { return sequencer_watch_descriptor(); }

void tend_devices() {
    const lock_holder output(output_mutex);
    const bool changed = sequencer_watch_take_changes();
    // Taken at every look, so that it tells of this look's changes only.
    const bool ports_came = sequencer_watch_ports_came();
    if (changed && tend_each_device(ports_came)) reopen_all();
}

int devices_request_descriptor() { return requests.fd; }

void serve_device_requests() {
    empty_eventfd(requests.fd);
    if (!requests.rescan.exchange(false, std::memory_order_acquire)) return;
    const lock_holder output(output_mutex);
    // A scan made since (for the sequencer's news) has unblocked PortMidi already.
    if (portmidi_output_blocked) reopen_all();
}

const char* slot_tag(midi_direction direction, uint32_t slot) {
    constexpr const char* kTags[kMaxSlots] = {" 1", " 2", " 3", " 4"};
    return count_of(direction) > 1 && slot < kMaxSlots ? kTags[slot] : "";
}

uint32_t output_slot_for(uint32_t slot) { return slot < output_count ? slot : 0; }

PortMidiStream* output_stream(uint32_t slot) { return slot < kMaxSlots ? midi_out_streams[slot] : nullptr; }

int print_output_absence(char* text, std::size_t size, uint32_t slot) {
    if (slot >= output_count) return std::snprintf(text, size, "MIDI OUT is not open");
    const midi_device_t& device = outputs.devices[slot];
    if (device.awaited.pending) {
        const int label = print_awaited_label(text, size, midi_direction::output, device);
        const std::size_t used = std::min(static_cast<std::size_t>(label), size);
        return label + std::snprintf(text + used, size - used, " is not there");
    }
    // One that could not be opened may have had no output's number at all: its name says nothing.
    if (device.state != device_state::gone) {
        return std::snprintf(text, size, "MIDI OUT%s could not be opened", slot_tag(midi_direction::output, slot));
    }
    return std::snprintf(text, size, "MIDI OUT%s '%s: %s' is gone", slot_tag(midi_direction::output, slot), device.interf,
                         device.name);
}

namespace {

// The way round PortMidi's blocked output: the bytes straight to the device's port.
PmError write_around_portmidi(uint32_t slot, std::span<const uint8_t> bytes) REQUIRES(output_mutex) {
    const midi_device_t& device = outputs.devices[slot];
    const int32_t result = sequencer_write(device.address, bytes, !device.write_failing);
    if (result >= 0) return pmNoError;
    own_failure = kOwnClientFailed;
    std::snprintf(own_failure_reason, sizeof own_failure_reason, "%s", std::strerror(-result));
    return pmHostError;
}

// A device whose port is not known by its name alone (two of that name) cannot be written around
// PortMidi: a new scan unblocks PortMidi's output for it. The stream to write to after it.
PortMidiStream* unblock_for(uint32_t slot, PortMidiStream* stream) REQUIRES(output_mutex)
    EXCLUDES(midi_streams_mutex) {
    if (!portmidi_output_blocked || outputs.devices[slot].address >= 0 || outputs.devices[slot].served) return stream;
    if (std::this_thread::get_id() != requests.tending_thread) {
        // The scheduler: a scan takes tens of milliseconds and reads the inputs, and is left to the
        // main thread. The message is lost like any other that fails.
        ask_for_rescan();
        own_failure = kScanAwaited;
        own_failure_reason[0] = '\0';
        return nullptr;
    }
    reopen_all();
    return output_stream(slot);
}

}  // namespace

// The proxy's own port is written by its own client, never through PortMidi's shared buffer.
PmError output_write(uint32_t slot, PortMidiStream* stream, uint32_t message) {
    if (outputs.devices[slot].virtual_port) return write_stream_message(stream, message);
    stream = unblock_for(slot, stream);
    if (stream == nullptr) return pmBadPtr;
    if (portmidi_output_blocked || outputs.devices[slot].served) {
        const uint8_t bytes[3] = {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                                  static_cast<uint8_t>(message >> 16)};
        return write_around_portmidi(slot, bytes);
    }
    return write_stream_message(stream, message);
}

PmError output_write_sysex(uint32_t slot, PortMidiStream* stream, std::span<const uint8_t> sysex) {
    if (outputs.devices[slot].virtual_port) return write_stream_sysex(stream, sysex);
    stream = unblock_for(slot, stream);
    if (stream == nullptr) return pmBadPtr;
    if (portmidi_output_blocked || outputs.devices[slot].served) return write_around_portmidi(slot, sysex);
    return write_stream_sysex(stream, sysex);
}

bool output_written(uint32_t slot, PmError status) {
    if (slot >= kMaxSlots) return false;
    midi_device_t& device = outputs.devices[slot];
    if (status >= pmNoError) {
        device.write_failing = false;
        return true;
    }
    count(totals.writes_failed);
    count(totals.messages_dropped);
    // The proxy's own port is written by its own client whatever PortMidi's state.
    const bool around_portmidi = !device.virtual_port && (portmidi_output_blocked || device.served);
    if (!device.write_failing) {
        device.write_failing = true;
        report_write_failure(device, status, around_portmidi);
    }
    // From now on the outputs are written around PortMidi (see portmidi_output_blocked); only
    // the device that failed is reported. Without the sequencer's client there is no ALSA
    // sequencer, and no buffer shared that way; a write that went around it left nothing there.
    if (!device.virtual_port && !around_portmidi && sequencer_watch_descriptor() >= 0) portmidi_output_blocked = true;
    return false;
}
