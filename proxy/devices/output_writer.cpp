// The one way out to a device: a write through PortMidi or around its blocked output, what a failed
// write does, and why an output that has no stream plays nothing.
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
    if (!on_tending_thread()) {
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

namespace device_table {

// A write through PortMidi failed. On ALSA its message stays at the head of the output buffer all
// of PortMidi's streams share, and every later write, to any device, would fail behind it; until
// the next scan drops that buffer, the outputs are written through the device watch's client
// (sequencer_write) to their ports instead. No scan is made for it: a scan closes every stream.
bool portmidi_output_blocked GUARDED_BY(output_mutex) = false;

}  // namespace device_table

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
