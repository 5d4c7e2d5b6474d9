// A PortMidi and PortTime double for the end-to-end benchmark, linked into the proxy's own main
// in place of the real libraries (midi-osc-proxy-bench). Unlike the test suite's double it keeps
// no log and takes no locks on the paths the benchmark measures:
//
//   Pm_Write    checks each message is the note-on carrying the next sequence number (see
//               e2e_shared.h), counts it and, while the driver asks for it, records its time.
//   Pm_Read     returns the driver's queued input events, each from its own availability time on.
//   Pt_Start    runs the callback on a thread the way PortMidi's Linux PortTime does: it sleeps
//               (select) until the next whole multiple of the resolution in milliseconds since
//               the start, so the period averages exactly 1 ms and does not drift.
//
// Devices: 0 "Bench", "In" (input) and 1 "Bench", "Out" (output).
// The shared memory is the file named by MIDI_OSC_PROXY_BENCH; without it the double still works
// and measures into memory of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "e2e_shared.h"
#include "portmidi_api.h"
#include "proxy_state.h"

namespace {

const PmDeviceInfo kDevices[] = {
    {1, "Bench", "In", 1, 0, 0},
    {1, "Bench", "Out", 0, 1, 0},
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

struct pt_timer_t {
    std::thread thread;
    std::atomic<bool> running{false};
    uint64_t start_ns = 0;
    long now_ms() const { return static_cast<long>((e2e::now_ns() - start_ns) / 1000000u); }
};
pt_timer_t timer;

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

// Timer thread. One event per call, like PortMidi with a length of 1.
int Pm_Read(PortMidiStream* stream, PmEvent* buffer, int32_t length) {
    if (stream != &input_stream || length < 1) return pmBadPtr;
    e2e::shared_t& s = *shared;
    s.reads.fetch_add(1, std::memory_order_relaxed);
    const uint64_t head = s.in_head.load(std::memory_order_relaxed);
    if (head == s.in_tail.load(std::memory_order_acquire)) return 0;
    e2e::input_event_t& next = s.input[head % e2e::kInputRing];
    const uint64_t now = e2e::now_ns();
    if (next.available_ns > now) return 0;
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

PtError Pt_Start(int resolution, PtCallback* callback, void* userData) {
    map_shared();
    if (timer.running) return ptAlreadyStarted;
    timer.start_ns = e2e::now_ns();
    timer.running = true;
    timer.thread = std::thread([resolution, callback, userData] {
        long tick = 1;
        while (timer.running.load(std::memory_order_relaxed)) {
            long delay = tick++ * resolution - timer.now_ms();
            if (delay < 0) delay = 0;
            timeval timeout{0, static_cast<suseconds_t>(delay * 1000)};
            select(0, nullptr, nullptr, nullptr, &timeout);
            callback(static_cast<PtTimestamp>(timer.now_ms()), userData);
            shared->polls.fetch_add(1, std::memory_order_relaxed);
        }
    });
    return ptNoError;
}

PtError Pt_Stop(void) {
    if (!timer.running) return ptAlreadyStopped;
    timer.running = false;
    if (timer.thread.joinable()) timer.thread.join();
    return ptNoError;
}
