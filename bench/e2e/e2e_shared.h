// The memory the end-to-end driver shares with the bench double of PortMidi (bench/e2e/e2e_double.cpp)
// linked into the proxy under test. The driver (bench/e2e/e2e_proxy.cpp) creates a file of this size
// on a tmpfs, maps it and names it in MIDI_OSC_PROXY_BENCH; the double maps the same file at
// Pm_Initialize. Everything the double measures goes into this memory, so it does no I/O
// of its own while the proxy runs.
//
// Times are CLOCK_MONOTONIC nanoseconds, comparable between the two processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "monotonic.h"

namespace e2e {

inline constexpr uint32_t kMagic = 0x4532454Du;
// Written events whose time is kept (the latency phases need a few thousand).
inline constexpr uint32_t kRecordCapacity = 8192;
// Input events queued by the driver for Pm_Read (a power of two).
inline constexpr uint32_t kInputRing = 4096;
// Sequence numbers live in 18 bits: note-on status 0x90 | (seq >> 14), data1 = seq & 0x7F,
// data2 = (seq >> 7) & 0x7F.
inline constexpr uint32_t kSeqModulus = 1u << 18;

constexpr uint32_t message_of(uint32_t seq) {
    const uint32_t s = seq % kSeqModulus;
    return (0x90u | (s >> 14)) | (s & 0x7Fu) << 8 | ((s >> 7) & 0x7Fu) << 16;
}

// The sequence number a message carries, or -1 when it is not a note-on.
constexpr int64_t seq_of(uint32_t status, uint32_t data1, uint32_t data2) {
    if ((status & 0xF0u) != 0x90u || data1 > 0x7F || data2 > 0x7F) return -1;
    return static_cast<int64_t>((status & 0x0Fu) << 14 | data2 << 7 | data1);
}

// The environment variable naming the descriptor (an eventfd the driver writes to whenever it
// queues an input event) that the stand-in's sequencer offers the proxy to wait on.
inline constexpr const char* kWakeFdVariable = "MIDI_OSC_PROXY_BENCH_WAKE_FD";

using bench::now_ns;

struct input_event_t {
    uint64_t available_ns;  // Pm_Read returns the event from this time on
    uint32_t message;
    uint32_t pad;
    uint64_t read_ns;  // written by the double when Pm_Read returns the event
};

struct shared_t {
    uint32_t magic;
    std::atomic<uint32_t> initialized;  // Pm_Initialize seen; 2 after Pm_Terminate

    // OSC -> MIDI, written by the double (the proxy's main thread, Pm_Write).
    std::atomic<uint64_t> writes;    // short messages written
    std::atomic<uint64_t> wrong;     // written messages that were not the expected next one
    std::atomic<uint64_t> sysex;     // SysEx messages written
    std::atomic<uint32_t> expected;  // next sequence number; the driver sets it between phases
    std::atomic<uint64_t> last_write_ns;
    // Recording: while record_next < record_limit, each write stores its time and sequence number
    // at record_next and advances it. The driver resets both between phases.
    std::atomic<uint32_t> record_next;
    std::atomic<uint32_t> record_limit;
    uint64_t write_ns[kRecordCapacity];
    uint32_t write_seq[kRecordCapacity];
    // How long before each recorded write the input's thread last called Pm_Read (0: never), to
    // tell whether a slow write coincided with a poll.
    uint64_t write_since_read_ns[kRecordCapacity];

    // MIDI -> OSC: the driver appends at in_tail, the double's Pm_Read takes from in_head.
    std::atomic<uint64_t> in_tail;
    std::atomic<uint64_t> in_head;
    input_event_t input[kInputRing];

    // Pm_Read calls that found nothing to return (one per poll or wake-up that drained the
    // input), and all Pm_Read calls.
    std::atomic<uint64_t> polls;
    std::atomic<uint64_t> reads;
    std::atomic<uint64_t> last_read_ns;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

}  // namespace e2e

// The interface the stand-in's devices report (defined by e2e_sequencer.cpp or e2e_porttime.cpp).
extern const char* const e2e_device_interface;
