// The one way out to a device: a write to its port, or around PortMidi's blocked output (as
// port_serving says), what a failed write does, and why an output that has no port plays nothing.
#include "device_life.h"
#include "device_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "sequencer_watch.h"
#include "totals.h"
#include "trace.h"

using namespace device_table;

namespace {

// What failed in the last write that failed outside PortMidi (null: none yet), and the system's
// reason for it (empty: none).
const char* own_failure GUARDED_BY(output_mutex) = nullptr;

char own_failure_reason[kHostErrorTextSize] GUARDED_BY(output_mutex) = "";

// A write that went around PortMidi failed in the proxy's own client: PortMidi's error text would
// name an error of PortMidi's that never happened.
constexpr const char* kOwnClientFailed = "the proxy's own sequencer client";

// A write of the scheduler's to a device PortMidi must scan again for, which only the main thread
// does (it has been asked to).
constexpr const char* kScanAwaited =
    "its port is not known by its name alone, and PortMidi scans its devices again first";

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

// PortMidi's output is blocked, and the device's port is not known by its name alone (two of
// that name): it cannot be written around PortMidi, and a new scan unblocks PortMidi's output for
// it. The port to write to after it.
midi_port_t unblock_for(uint32_t slot) REQUIRES(output_mutex) EXCLUDES(midi_streams_mutex) {
    if (!on_tending_thread()) {
        // The scheduler: a scan takes tens of milliseconds and reads the inputs, and is left to the
        // main thread. The message is lost like any other that fails.
        ask_for_rescan();
        own_failure = kScanAwaited;
        own_failure_reason[0] = '\0';
        return midi_port_t{};
    }
    reopen_all();
    return output_port(slot);
}

// The port a write to output `slot`, whose port is `port`, goes to: as port_serving says now.
midi_port_t port_to_write(uint32_t slot, const midi_port_t& port) REQUIRES(output_mutex) EXCLUDES(midi_streams_mutex) {
    const midi_device_t& device = outputs.devices[slot];
    if (port_serving(midi_direction::output, device, serving_moment::in_use) == port_backend::own_client) {
        // The proxy's own port is its own already; any other is written straight to its address.
        return device.virtual_port ? port : own_output_port(device.address, !device.write_failing);
    }
    return portmidi_output_blocked ? unblock_for(slot) : port;
}

// Whether a write to the device goes around PortMidi (or, awaiting a new scan, nowhere): its
// failure is then none of PortMidi's.
bool bypasses_portmidi(const midi_device_t& device) REQUIRES(output_mutex) {
    const bool through_portmidi = port_serving(midi_direction::output, device, serving_moment::in_use) ==
                                      port_backend::portmidi &&
                                  !portmidi_output_blocked;
    return !device.virtual_port && !through_portmidi;
}

// A write that went around PortMidi failed in the proxy's own client: the system's reason.
PmError noted(const midi_device_t& device, PmError status) REQUIRES(output_mutex) {
    if (status >= pmNoError || !bypasses_portmidi(device)) return status;
    own_failure = kOwnClientFailed;
    std::snprintf(own_failure_reason, sizeof own_failure_reason, "%s", std::strerror(own_write_error()));
    return status;
}

}  // namespace

namespace device_table {

// A write through PortMidi failed. On ALSA its message stays at the head of the output buffer all
// of PortMidi's streams share, and every later write, to any device, would fail behind it; until
// the next scan drops that buffer, the outputs are written through the device watch's client
// (sequencer_write) to their ports instead. No scan is made for it: a scan closes every stream.
bool portmidi_output_blocked GUARDED_BY(output_mutex) = false;

}  // namespace device_table

midi_port_t output_port(uint32_t slot) { return slot < kMaxSlots ? midi_out_ports[slot] : midi_port_t{}; }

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

PmError output_write(uint32_t slot, const midi_port_t& port, uint32_t message) {
    const midi_port_t target = port_to_write(slot, port);
    if (!port_open(target)) return pmBadPtr;
    return noted(outputs.devices[slot], write_port_message(target, message));
}

PmError output_write_sysex(uint32_t slot, const midi_port_t& port, std::span<const uint8_t> sysex) {
    const midi_port_t target = port_to_write(slot, port);
    if (!port_open(target)) return pmBadPtr;
    return noted(outputs.devices[slot], write_port_sysex(target, sysex));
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
    const bool around_portmidi = bypasses_portmidi(device);
    if (!device.write_failing) {
        device.write_failing = true;
        report_write_failure(device, status, around_portmidi);
    }
    // From now on the outputs are written around PortMidi (see portmidi_output_blocked); only
    // the device that failed is reported. Without the sequencer's client there is no ALSA
    // sequencer, and no buffer shared that way; a write that went around it left nothing there.
    if (!around_portmidi && !device.virtual_port && sequencer_watch_descriptor() >= 0) portmidi_output_blocked = true;
    return false;
}
