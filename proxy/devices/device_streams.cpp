// Each device's port opened and closed (PortMidi's stream, or the proxy's own port), the devices
// opened at start, and PortMidi's new scan (Pm_Terminate + Pm_Initialize), which closes and reopens
// every stream.
#include "device_life.h"
#include "device_table.h"

#include <cstring>

#include "own_clients.h"
#include "portmidi_client.h"
#include "settings.h"
#include "trace.h"

using namespace device_table;

namespace {

// PortMidi's input queue, in events of up to 4 SysEx bytes. A SysEx from software (a patch dump
// through a virtual port) arrives at memory speed, far faster than the 1 ms poll drains it: 512
// events lost everything above about 2 KiB. This holds a 64 KiB SysEx arriving at once (128 KiB).
constexpr int32_t kInputBufferEvents = 16384;

constexpr int32_t kOutputLatency = 0;

// With --timetags the input's events are stamped on PortTime's clock, which the poll turns into
// wall-clock time. Left to itself (no time procedure), PortMidi's ALSA input stamps them with the
// ticks of its own sequencer queue, which starts when the input opens, not with PortTime: those
// stamps came out about 10 ms early. Given a time procedure, it translates them to it.
PmTimestamp porttime_now(void*) { return Pt_Time(); }

// A number that names no device of the direction is PortMidi's invalid device, told before its
// open: PortMidi 2.0.8's open reads its device table before it checks the number, and crashes
// where it has no devices at all (no sequencer).
// PortMidi 2.x names its own sequencer client after the proxy (see portmidi_api.h), as the
// proxy's own clients are named (own_clients.h: the word " PortMidi" kept whole), and each
// stream's port, which other programs see, after the proxy and the slot: "midi-osc-proxy in 1",
// "midi-osc-proxy out 2" (the suffix kept whole too).
PmError open_stream(midi_direction direction, uint32_t slot, PortMidiStream** stream) REQUIRES(output_mutex) {
    constexpr const char* kPortSuffixes[2][kMaxSlots] = {{" in 1", " in 2", " in 3", " in 4"},
                                                         {" out 1", " out 2", " out 3", " out 4"}};
    const midi_device_t& device = devices_of(direction).devices[slot];
    const PmDeviceInfo* const info = Pm_GetDeviceInfo(device.number);
    if (info == nullptr || (is_input(direction) ? info->input : info->output) == 0) return pmInvalidDeviceId;
    char client[kClientNameSize];
    own_client_name(client, client_name, " PortMidi");
    char port[kClientNameSize];  // ALSA's room for a port's name is a client's
    own_client_name(port, client_name, kPortSuffixes[is_input(direction) ? 0 : 1][slot]);
    portmidi_open_info_t open_info{};
    void* const sysdep_info = portmidi_open_info(open_info, client, port);
    if (is_input(direction)) {
        return Pm_OpenInput(stream, device.number, sysdep_info, kInputBufferEvents,
                            timetags_enabled ? porttime_now : nullptr, nullptr);
    }
    return Pm_OpenOutput(stream, device.number, sysdep_info, 0, nullptr, nullptr, kOutputLatency);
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

}  // namespace

namespace device_table {

// A device PortMidi's scan lists gets its stream; the proxy's own port is its own client's.
PmError open_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    const midi_device_t& device = devices_of(direction).devices[slot];
    if (port_serving(direction, device, serving_moment::at_scan) == port_backend::own_client) {
        set_port(direction, slot, own_port());
        return pmNoError;
    }
    PortMidiStream* stream = nullptr;
    const PmError status = open_stream(direction, slot, &stream);
    if (status == pmNoError) set_port(direction, slot, portmidi_port(stream));
    return status;
}

// A device's port is let go, whichever implementation it is of, and its slot holds none.
void close_port_of(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    close_port(port_of(direction, slot));
    set_port(direction, slot, midi_port_t{});
    devices_of(direction).devices[slot].served = false;
}

void close_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    // A reopen is PortMidi's: the proxy's own ports stay as they are until the devices close.
    if (devices_of(direction).devices[slot].virtual_port) return;
    close_port_of(direction, slot);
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

void close_direction(midi_direction direction) REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) close_device(direction, slot);
}

// The proxy's own ports, at the end: close_device leaves them to this.
void forget_virtual_streams() REQUIRES(output_mutex, midi_streams_mutex) {
    for (const midi_direction direction : {midi_direction::input, midi_direction::output}) {
        for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
            if (devices_of(direction).devices[slot].virtual_port) set_port(direction, slot, midi_port_t{});
        }
    }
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
    note_scan();
    reopen_direction(midi_direction::input);
    reopen_direction(midi_direction::output);
    // The input's wake-up subscribes to the reopened inputs' sources once the lock is let go.
    tell(events.reopen_ends);
    trace_flush();
}

int32_t open_input_devices() REQUIRES(output_mutex, midi_streams_mutex) {
    for (uint32_t slot = 0; slot < input_count; ++slot) {
        midi_device_t& device = inputs.devices[slot];
        if (device.awaited.pending) {
            report_awaited(midi_direction::input, device);
            continue;
        }
        if (const PmError status = open_device(midi_direction::input, slot); status != pmNoError) {
            std::printf("%s\n", Pm_GetErrorText(status));
            trace_flush();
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

}  // namespace device_table
