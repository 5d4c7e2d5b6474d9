// An emulated PortTime for midi-osc-proxy-bench: the callback runs on a thread the way PortMidi's
// Linux PortTime runs it, sleeping (select) until the next whole multiple of the resolution in
// milliseconds since the start, so the period averages exactly 1 ms and does not drift. Unlike
// the real one it neither renices its thread (the real one asks for nice -20 when run as root)
// nor reads CLOCK_MONOTONIC_RAW; the production executable, with the real PortTime, is what
// scripts/bench-e2e measures, and this one is kept to compare against.
#include <sys/select.h>

#include <atomic>
#include <thread>

#include "e2e_shared.h"
#include "portmidi_api.h"

namespace {

struct pt_timer_t {
    std::thread thread;
    std::atomic<bool> running{false};
    uint64_t start_ns = 0;
    long now_ms() const { return static_cast<long>((e2e::now_ns() - start_ns) / 1000000u); }
};
pt_timer_t timer;

}  // namespace

// No sequencer here: the proxy polls.
const char* const e2e_device_interface = "Bench";

PtError Pt_Start(int resolution, PtCallback* callback, void* userData) {
    if (timer.running) return ptAlreadyStarted;
    timer.start_ns = e2e::now_ns();
    timer.running = true;
    if (callback == nullptr) return ptNoError;  // a clock only, as PortTime does
    timer.thread = std::thread([resolution, callback, userData] {
        long tick = 1;
        while (timer.running.load(std::memory_order_relaxed)) {
            long delay = tick++ * resolution - timer.now_ms();
            if (delay < 0) delay = 0;
            timeval timeout{0, static_cast<suseconds_t>(delay * 1000)};
            select(0, nullptr, nullptr, nullptr, &timeout);
            callback(static_cast<PtTimestamp>(timer.now_ms()), userData);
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

int Pt_Started(void) { return timer.running ? 1 : 0; }

PtTimestamp Pt_Time(void) { return timer.running ? static_cast<PtTimestamp>(timer.now_ms()) : 0; }
