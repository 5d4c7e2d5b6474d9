#include "scheduler.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "device_life.h"
#include "midi_bytes.h"
#include "midi_output.h"
#include "scheduler_testing.h"
#include "settings.h"
#include "sysex_store.h"
#include "totals.h"
#include "trace.h"

namespace {

// One message waiting. A SysEx's bytes wait in the store, in a block starting at `offset`.
//
// Entries are ordered by their timetag as wall-clock time, which depends on nothing but the
// timetag: messages with one timetag are always due together. (A due time worked out on arrival
// from a clock reading would differ between them by the time between the readings.)
struct entry_t {
    int64_t due_ns;     // the timetag, in real-time clock nanoseconds
    uint64_t sequence;  // arrival order, for messages due together
    uint32_t message;   // a short message in PortMidi's form, or the SysEx's size
    uint32_t length;    // a short message's length (2 or 3); 0 for a SysEx
    uint32_t offset;
    uint32_t slot;      // the output (0-based)
};

constexpr bool is_sysex(const entry_t& entry) { return entry.length == 0; }

// The heap's order: std::push_heap keeps the greatest first, so "greater" is "due earlier".
constexpr bool due_later(const entry_t& a, const entry_t& b) {
    return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.sequence > b.sequence;
}

// The heap and the SysEx store (sysex_store.h) are the schedule mutex's; the thread's handle and
// descriptor are the main thread's, which starts and stops it.
struct schedule_t {
    proxy_mutex mutex ACQUIRED_AFTER(output_mutex);
    std::condition_variable_any wake;
    std::array<entry_t, kScheduleCapacity> heap GUARDED_BY(mutex);
    uint32_t count GUARDED_BY(mutex) = 0;
    uint64_t next_sequence GUARDED_BY(mutex) = 0;
    bool stopping GUARDED_BY(mutex) = false;
    bool thread_started GUARDED_BY(mutex) = false;
    pthread_t thread{};
};

schedule_t schedule;
std::atomic<int64_t (*)()> clock_source{nullptr};
// Set when the thread could not be started: every message is then played at once. Written and
// read by the main thread only; atomic so that a test's other threads may look.
std::atomic<bool> start_failed{false};
// Set by fail_next_scheduler_start (scheduler_testing.h).
bool next_start_fails = false;

bool scheduling() { return timetags_enabled && !start_failed.load(std::memory_order_relaxed); }

int64_t now_ns() {
    int64_t (*const read)() = clock_source.load(std::memory_order_relaxed);
    return read != nullptr ? read() : realtime_now_ns();
}

// False when the heap is full.
bool push_entry(entry_t entry) REQUIRES(schedule.mutex) {
    if (schedule.count == kScheduleCapacity) return false;
    entry.sequence = schedule.next_sequence++;
    schedule.heap[schedule.count++] = entry;
    std::push_heap(schedule.heap.begin(), schedule.heap.begin() + schedule.count, due_later);
    // Only a new first entry changes how long the thread sleeps.
    if (schedule.heap.front().sequence == entry.sequence) schedule.wake.notify_one();
    return true;
}

// The first entry if it is due by `now_ns`, taken off the heap.
bool pop_due(int64_t now_ns, entry_t& entry) EXCLUDES(schedule.mutex) {
    const lock_holder lock(schedule.mutex);
    if (schedule.count == 0 || schedule.heap.front().due_ns > now_ns) return false;
    std::pop_heap(schedule.heap.begin(), schedule.heap.begin() + schedule.count, due_later);
    entry = schedule.heap[--schedule.count];
    return true;
}

// The SysEx's block is given back once it has been written.
void play_entry(const entry_t& entry) REQUIRES(output_mutex) EXCLUDES(schedule.mutex) {
    if (!is_sysex(entry)) {
        play_short_message_held(entry.message, entry.length, entry.slot);
        return;
    }
    play_sysex_held(stored_sysex(entry.offset, entry.message), entry.slot);
    const lock_holder lock(schedule.mutex);
    release_sysex(entry.offset);
}

uint32_t play_due_locked(int64_t now_ns) REQUIRES(output_mutex) {
    uint32_t played = 0;
    for (entry_t entry{}; pop_due(now_ns, entry); ++played) play_entry(entry);
    return played;
}

enum class timing_kind { now, later, too_far };

struct timing_t {
    timing_kind kind;
    int64_t due_ns;    // later: on the real-time clock
    int64_t ahead_ns;  // later and too_far: how far ahead of now
};

constexpr bool immediately(osc_timetag_t timetag) { return timetag.seconds == 0 && timetag.fraction <= 1; }

timing_t timing(osc_timetag_t timetag) {
    if (immediately(timetag)) return {timing_kind::now, 0, 0};
    const int64_t due_ns = unix_ns_of(timetag);
    const int64_t ahead_ns = due_ns - now_ns();
    if (ahead_ns <= 0) return {timing_kind::now, 0, 0};
    if (ahead_ns > kMaxAheadNs) return {timing_kind::too_far, 0, ahead_ns};
    return {timing_kind::later, due_ns, ahead_ns};
}

void trace_too_far(osc_timetag_t timetag, int64_t ahead_ns) {
    const int64_t ahead_ms = ahead_ns / kNanosecondsPerMillisecond;
    trace_line("### Timetag %u.%u is %lld.%03lld s ahead (more than 10 s): played at once\n", timetag.seconds,
               timetag.fraction, static_cast<long long>(ahead_ms / 1000), static_cast<long long>(ahead_ms % 1000));
}

void trace_short_dropped(uint32_t message, uint32_t length) {
    if (length == 2) {
        trace_line("### Schedule full (%u messages waiting): %02X %02X dropped\n", kScheduleCapacity,
                   unsigned{message_byte(message, 0)}, unsigned{message_byte(message, 1)});
    } else {
        trace_line("### Schedule full (%u messages waiting): %02X %02X %02X dropped\n", kScheduleCapacity,
                   unsigned{message_byte(message, 0)}, unsigned{message_byte(message, 1)},
                   unsigned{message_byte(message, 2)});
    }
}

// What is due first, then the message: nothing due earlier goes after it.
void play_short_now(uint32_t message, uint32_t length, uint32_t slot) EXCLUDES(output_mutex) {
    const lock_holder lock(output_mutex);
    play_due_locked(now_ns());
    play_short_message_held(message, length, slot);
}

void play_sysex_now(std::span<const uint8_t> sysex, uint32_t slot) EXCLUDES(output_mutex) {
    const lock_holder lock(output_mutex);
    play_due_locked(now_ns());
    play_sysex_held(sysex, slot);
}

bool schedule_short(int64_t due_ns, uint32_t message, uint32_t length, uint32_t slot) {
    const lock_holder lock(schedule.mutex);
    return push_entry({due_ns, 0, message, length, 0, slot});
}

enum class queued { yes, heap_full, store_full };

queued schedule_sysex(int64_t due_ns, std::span<const uint8_t> sysex, uint32_t slot) {
    const lock_holder lock(schedule.mutex);
    if (schedule.count == kScheduleCapacity) return queued::heap_full;
    const int64_t offset = store_sysex(sysex);
    if (offset < 0) return queued::store_full;
    push_entry({due_ns, 0, static_cast<uint32_t>(sysex.size()), 0, static_cast<uint32_t>(offset), slot});
    return queued::yes;
}

constexpr int64_t kLongestWait = 100 * kNanosecondsPerMillisecond;

// Gives up the schedule's mutex while playing.
void play_after_clock_step() REQUIRES(schedule.mutex) {
    const uint32_t waiting = schedule.count;
    schedule.mutex.unlock();
    trace_line("### The real-time clock went back: %u scheduled messages played at once\n", waiting);
    play_due(INT64_MAX);
    trace_flush();
    schedule.mutex.lock();
}

// What is due. A write that needs PortMidi's devices scanned again fails here and asks the main
// thread for the scan (devices/device_life.h): this thread never closes or opens a stream.
void play_round(int64_t now) EXCLUDES(output_mutex) {
    uint32_t played = 0;
    {
        const lock_holder output(output_mutex);
        played = play_due_locked(now);
    }
    if (played != 0) trace_flush();
}

void* run_schedule(void*) {
    // By default the kernel may end a sleep up to 50 us late; the schedule wants it on time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    const lock_holder lock(schedule.mutex);
    while (!schedule.stopping) {
        if (schedule.count == 0) {
            schedule.wake.wait(schedule.mutex);
            continue;
        }
        // The wall-clock time still to wait, waited on the monotonic clock (wait_for measures
        // on steady_clock, CLOCK_MONOTONIC). A step of the real-time clock is noticed at the next
        // wake-up, at most kLongestWait later. Stepped back, it would leave everything waiting
        // far longer than any timetag was accepted for: that is played at once instead.
        const int64_t now = now_ns();
        const int64_t ahead_ns = schedule.heap.front().due_ns - now;
        if (ahead_ns > kMaxAheadNs) {
            play_after_clock_step();
            continue;
        }
        if (ahead_ns > 0) {
            schedule.wake.wait_for(schedule.mutex, std::chrono::nanoseconds(std::min(ahead_ns, kLongestWait)));
            continue;
        }
        schedule.mutex.unlock();
        play_round(now);
        schedule.mutex.lock();
    }
    return nullptr;
}

// The thread could not be started: from now on every message is played at once.
// `error`: pthread_create's, as a negative number.
int32_t start_failing(int error) {
    start_failed.store(true, std::memory_order_relaxed);
    return -error;
}

}  // namespace


void play_short_message_at(osc_timetag_t timetag, uint32_t message, uint32_t length, uint32_t slot) {
    if (!scheduling()) {
        play_short_message(message, length, slot);
        return;
    }
    const timing_t when = timing(timetag);
    if (when.kind == timing_kind::later) {
        if (schedule_short(when.due_ns, message, length, slot)) return;
        trace_short_dropped(message, length);
        count(totals.messages_dropped);
        return;
    }
    if (when.kind == timing_kind::too_far) trace_too_far(timetag, when.ahead_ns);
    play_short_now(message, length, slot);
}

void play_sysex_at(osc_timetag_t timetag, std::span<const uint8_t> sysex, uint32_t slot) {
    if (!scheduling()) {
        play_sysex(sysex, slot);
        return;
    }
    const timing_t when = timing(timetag);
    if (when.kind == timing_kind::later) {
        const queued result = schedule_sysex(when.due_ns, sysex, slot);
        if (result == queued::yes) return;
        if (result == queued::heap_full) {
            trace_line("### Schedule full (%u messages waiting): SysEx stream with %u bytes dropped\n",
                       kScheduleCapacity, static_cast<uint32_t>(sysex.size()));
        } else {
            trace_line("### Schedule full (no room for its bytes): SysEx stream with %u bytes dropped\n",
                       static_cast<uint32_t>(sysex.size()));
        }
        count(totals.sysex_dropped);
        return;
    }
    if (when.kind == timing_kind::too_far) trace_too_far(timetag, when.ahead_ns);
    play_sysex_now(sysex, slot);
}

int32_t start_scheduler() {
    const lock_holder lock(schedule.mutex);
    if (schedule.thread_started) return 0;  // (tests)
    start_failed.store(false, std::memory_order_relaxed);
    if (next_start_fails) {
        next_start_fails = false;
        return start_failing(EAGAIN);
    }
    schedule.stopping = false;
    if (const int error = pthread_create(&schedule.thread, nullptr, run_schedule, nullptr); error != 0) {
        return start_failing(error);
    }
    schedule.thread_started = true;
    // As audio programs do, where the user may (root, or a real-time limit such as the audio
    // group's): the lowest real-time priority, so that busy ordinary processes do not hold up a
    // wake-up (under full load p99 0.05 ms late instead of 2.7 ms). The thread only sleeps and
    // writes, so it takes next to nothing from them.
    sched_param lowest_real_time{};
    lowest_real_time.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(schedule.thread, SCHED_FIFO, &lowest_real_time) == 0 ? 1 : 0;
}

void stop_scheduler() {
    {
        const lock_holder lock(schedule.mutex);
        if (!schedule.thread_started) return;
        schedule.stopping = true;
        schedule.wake.notify_one();
    }
    pthread_join(schedule.thread, nullptr);
    {
        const lock_holder lock(schedule.mutex);
        schedule.thread_started = false;
    }
    if (const uint32_t waiting = scheduled_count(); waiting != 0) {
        trace_line("### Stopping: %u scheduled messages played at once\n", waiting);
        play_due(INT64_MAX);
        trace_flush();
    }
}

uint32_t scheduled_count() {
    const lock_holder lock(schedule.mutex);
    return schedule.count;
}

void set_schedule_clock(int64_t (*realtime_ns)()) { clock_source = realtime_ns; }

uint32_t play_due(int64_t realtime_ns) {
    const lock_holder lock(output_mutex);
    return play_due_locked(realtime_ns);
}

void clear_schedule() {
    const lock_holder lock(schedule.mutex);
    schedule.count = 0;
    clear_sysex_store();
    start_failed.store(false, std::memory_order_relaxed);
}

void fail_next_scheduler_start() { next_start_fails = true; }
