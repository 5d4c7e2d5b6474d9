// A stand-in for the MIDI devices of the end-to-end benchmark: PortMidi's device functions
// (Pm_*), and nothing of PortTime. Built twice:
//
//   libmidi-osc-proxy-bench-devices.so   preloaded (LD_PRELOAD) into the production executable,
//                                        whose PortTime stays the real one in libportmidi
//   e2e_pm_double                        linked with e2e_porttime.cpp into midi-osc-proxy-bench,
//                                        the proxy's own main on an emulated PortTime
//
// Unlike the test suite's double it keeps no log and takes no locks on the paths the benchmark
// measures:
//
//   Pm_Write    checks each message is the note-on carrying the next sequence number (see
//               e2e_shared.h), counts it and, while the driver asks for it, records its time.
//   Pm_Read     returns the driver's queued input events, each from its own availability time on,
//               and counts the reads that found nothing (one per poll that drained the input).
//
// Devices: 0 "In" (input) and 1 "Out" (output), on the interface e2e_device_interface names:
// "ALSA" in the preloaded stand-in, whose e2e_sequencer.cpp also stands in for the sequencer
// client the proxy wakes its input with, "Bench" in the double (no wake-up: the 1 ms poll).
// The shared memory is the file named by MIDI_OSC_PROXY_BENCH; without it the stand-in still
// works and measures into memory of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "e2e_shared.h"
#include "portmidi_api.h"

namespace {

const PmDeviceInfo kDevices[] = {
    listed_device(e2e_device_interface, "In", true, false),
    listed_device(e2e_device_interface, "Out", false, true),
};
constexpr int kDeviceCount = 2;

e2e::shared_t* shared = nullptr;
bool initialized = false;
int input_stream = 0;   // addresses used as the stream handles
int output_stream = 0;
bool input_open = false;
bool output_open = false;

e2e::shared_t* map_shared() {
    if (shared != nullptr) return shared;
    const char* path = std::getenv("MIDI_OSC_PROXY_BENCH");
    if (path != nullptr) {
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* p = mmap(nullptr, sizeof(e2e::shared_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (p != MAP_FAILED && static_cast<e2e::shared_t*>(p)->magic == e2e::kMagic) {
                shared = static_cast<e2e::shared_t*>(p);
            }
        }
        if (shared == nullptr) std::perror("bench double: MIDI_OSC_PROXY_BENCH");
    }
    if (shared == nullptr) {
        static e2e::shared_t own{};
        shared = &own;
    }
    return shared;
}

bool valid_device(PmDeviceID id) { return initialized && id >= 0 && id < kDeviceCount; }

}  // namespace

PmError Pm_Initialize(void) {
    map_shared()->initialized.store(1);
    initialized = true;
    return pmNoError;
}

PmError Pm_Terminate(void) {
    initialized = false;
    if (shared != nullptr) shared->initialized.store(2);
    return pmNoError;
}

int Pm_CountDevices(void) { return initialized ? kDeviceCount : 0; }
PmDeviceID Pm_GetDefaultInputDeviceID(void) { return initialized ? 0 : pmNoDevice; }
PmDeviceID Pm_GetDefaultOutputDeviceID(void) { return initialized ? 1 : pmNoDevice; }
const PmDeviceInfo* Pm_GetDeviceInfo(PmDeviceID id) { return valid_device(id) ? &kDevices[id] : nullptr; }

const char* Pm_GetErrorText(PmError errnum) {
    return errnum == pmNoError ? "" : "PortMidi: `Bench double error'";
}

void Pm_GetHostErrorText(char* msg, unsigned int len) {
    if (len > 0) msg[0] = '\0';
}

PmError Pm_OpenInput(PortMidiStream** stream, PmDeviceID device, void*, int32_t, PmTimeProcPtr, void*) {
    if (!valid_device(device) || kDevices[device].input == 0 || input_open) return pmInvalidDeviceId;
    input_open = true;
    *stream = &input_stream;
    return pmNoError;
}

PmError Pm_OpenOutput(PortMidiStream** stream, PmDeviceID device, void*, int32_t, PmTimeProcPtr, void*, int32_t) {
    if (!valid_device(device) || kDevices[device].output == 0 || output_open) return pmInvalidDeviceId;
    output_open = true;
    *stream = &output_stream;
    return pmNoError;
}

PmError Pm_Close(PortMidiStream* stream) {
    if (stream == &input_stream && input_open) {
        input_open = false;
    } else if (stream == &output_stream && output_open) {
        output_open = false;
    } else {
        return pmBadPtr;
    }
    return pmNoError;
}

// The input's reading thread. One event per call, like PortMidi with a length of 1.
int Pm_Read(PortMidiStream* stream, PmEvent* buffer, int32_t length) {
    if (stream != &input_stream || length < 1) return pmBadPtr;
    e2e::shared_t& s = *shared;
    s.reads.fetch_add(1, std::memory_order_relaxed);
    const uint64_t head = s.in_head.load(std::memory_order_relaxed);
    const uint64_t now = e2e::now_ns();
    s.last_read_ns.store(now, std::memory_order_relaxed);
    e2e::input_event_t& next = s.input[head % e2e::kInputRing];
    if (head == s.in_tail.load(std::memory_order_acquire) || next.available_ns > now) {
        s.polls.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    next.read_ns = now;
    buffer[0] = PmEvent{static_cast<PmMessage>(next.message), 0};
    s.in_head.store(head + 1, std::memory_order_release);
    return 1;
}

// Main thread.
PmError Pm_Write(PortMidiStream* stream, PmEvent* buffer, int32_t length) {
    if (stream != &output_stream) return pmBadPtr;
    e2e::shared_t& s = *shared;
    for (int32_t i = 0; i < length; ++i) {
        const uint64_t t = e2e::now_ns();
        const auto m = static_cast<uint32_t>(buffer[i].message);
        const int64_t seq = e2e::seq_of(m & 0xFF, (m >> 8) & 0xFF, (m >> 16) & 0xFF);
        const uint32_t expected = s.expected.load(std::memory_order_relaxed);
        if (seq != static_cast<int64_t>(expected)) s.wrong.fetch_add(1, std::memory_order_relaxed);
        if (seq >= 0) s.expected.store(static_cast<uint32_t>(seq + 1) % e2e::kSeqModulus, std::memory_order_relaxed);
        const uint32_t slot = s.record_next.load(std::memory_order_relaxed);
        if (slot < s.record_limit.load(std::memory_order_relaxed) && slot < e2e::kRecordCapacity) {
            s.write_ns[slot] = t;
            s.write_seq[slot] = static_cast<uint32_t>(seq);
            const uint64_t read = s.last_read_ns.load(std::memory_order_relaxed);
            s.write_since_read_ns[slot] = read != 0 && read <= t ? t - read : 0;
            s.record_next.store(slot + 1, std::memory_order_release);
        }
        s.last_write_ns.store(t, std::memory_order_relaxed);
        s.writes.fetch_add(1, std::memory_order_release);
    }
    return pmNoError;
}

PmError Pm_WriteSysEx(PortMidiStream* stream, PmTimestamp, unsigned char*) {
    if (stream != &output_stream) return pmBadPtr;
    shared->sysex.fetch_add(1, std::memory_order_relaxed);
    return pmNoError;
}
