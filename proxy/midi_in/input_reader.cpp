#include "input_reader.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "eventfd.h"
#include "input_reading.h"
#include "portmidi_client.h"
#include "served_inputs.h"
#include "midi_port.h"
#include "virtual_ports.h"

namespace {

struct reader_t {
    std::thread thread;
    int stop_fd = -1;
    int changed_fd = -1;  // written by input_devices_changed
};
reader_t reader;

constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;
// A served inputs' descriptor that broke: not waited on again (poll skips a negative one).
constexpr int kBrokenServedFd = -2;

// What runs every kEventsPerAcknowledge events of a long read: the wake-up client's emptying, or
// the suspicion of a backlog on PortMidi's own; nothing once the descriptor broke.
using acknowledge_t = void (*)();
acknowledge_t during_long_read(const wake_source_t& source) {
    if (source.fd < 0) return nullptr;
    return source.acknowledge != nullptr ? source.acknowledge : source.backlog;
}

// A coarse clock (no system call): whether the reader slept long enough for a backlog to build.
int64_t coarse_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The reader's descriptors, in this order; -1 for none.
enum wait_slot : uint32_t { kStop, kChanged, kSource, kVirtual, kServed, kWaitSlots };

// The reader's wait, made once: an epoll set costs a wake-up only a look at what woke it, where
// poll would register with each descriptor, look at each again and unregister, every time.
// Without it (epoll refused) the reader polls.
struct wait_set_t {
    int epoll_fd = -1;
    int fds[kWaitSlots] = {-1, -1, -1, -1, -1};
};

bool watch(const wait_set_t& set, uint32_t slot) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = slot;
    return epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, set.fds[slot], &event) == 0 || errno == EEXIST;
}

// A slot's descriptor from now on; with `renew`, registered again even under the same number: a
// descriptor closed meanwhile (PortMidi's, at a new scan) has left the epoll set by itself, and
// the one opened next may have its number.
void set_descriptor(wait_set_t& set, uint32_t slot, int fd, bool renew = false) {
    if (set.fds[slot] == fd && !renew) return;
    if (set.epoll_fd >= 0 && set.fds[slot] >= 0) epoll_ctl(set.epoll_fd, EPOLL_CTL_DEL, set.fds[slot], nullptr);
    set.fds[slot] = fd;
    if (set.epoll_fd >= 0 && fd >= 0 && !watch(set, slot)) {
        // Not to be waited on in the set: the reader polls them all from now on.
        close(set.epoll_fd);
        set.epoll_fd = -1;
    }
}

void open_wait_set(wait_set_t& set, const int (&fds)[kWaitSlots]) {
    set.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    for (uint32_t slot = 0; slot < kWaitSlots; ++slot) set_descriptor(set, slot, fds[slot]);
}

void close_wait_set(wait_set_t& set) {
    if (set.epoll_fd >= 0) close(set.epoll_fd);
    set = wait_set_t{};
}

// Waits on the first `slots` descriptors: what each reports (poll's flags), and how many did, as
// poll returns it.
int wait_on(const wait_set_t& set, uint32_t slots, int timeout_ms, short (&revents)[kWaitSlots]) {
    for (short& events : revents) events = 0;
    if (set.epoll_fd >= 0 && slots == kWaitSlots) {
        epoll_event events[kWaitSlots];
        const int count = epoll_wait(set.epoll_fd, events, kWaitSlots, timeout_ms);
        for (int i = 0; i < count; ++i) {
            const uint32_t got = events[i].events;
            revents[events[i].data.u32] = static_cast<short>(((got & EPOLLIN) != 0 ? POLLIN : 0) |
                                                             ((got & EPOLLERR) != 0 ? POLLERR : 0) |
                                                             ((got & EPOLLHUP) != 0 ? POLLHUP : 0));
        }
        return count;
    }
    pollfd fds[kWaitSlots];
    for (uint32_t slot = 0; slot < kWaitSlots; ++slot) fds[slot] = pollfd{set.fds[slot], POLLIN, 0};
    // A descriptor of -1 is left out by poll.
    const int count = poll(fds, slots, timeout_ms);
    for (uint32_t slot = 0; slot < slots; ++slot) revents[slot] = fds[slot].revents;
    return count;
}

// What the reader keeps between two waits.
struct reader_state_t {
    wake_source_t source;
    int served_fd;
    // The inputs are read every millisecond from then on: a descriptor broke (as the poll does).
    bool every_ms;
    // The last read was skipped (the main thread held the streams): tried again a millisecond later.
    bool skipped;
    int64_t last_read_ms;  // when the last read that was not skipped began
};

// The main thread reopened the streams (and still holds the lock): wait for it, follow, read. A
// device back at a new address may be read by the proxy's own client from now on, whose
// descriptor wakes the reader too (served_inputs.h; made when the first such device came).
void follow_inputs(reader_state_t& state) {
    const lock_holder streams(midi_streams_mutex);
    wake_source_t& source = state.source;
    if (source.follow != nullptr && !(source.fd < 0 && state.every_ms)) {
        source.fd = source.follow();
        // PortMidi's client not found again after a new scan: nothing of its would wake the reader.
        if (source.fd < 0 && source.portmidi_own) state.every_ms = true;
    }
    if (state.served_fd != kBrokenServedFd) state.served_fd = served_inputs_descriptor();
    read_inputs(during_long_read(source));
    state.last_read_ms = coarse_ms();
}

// After a wake-up by PortMidi's own descriptor: one that no read of a PortMidi input followed
// (none is open) stays readable, and is not waited on until the inputs are followed.
void park_unread(reader_state_t& state, uint32_t reads_before) {
    if (!state.skipped && portmidi_reads() == reads_before) state.source.fd = -1;
}

// After a wait: how long the next one may be. A wake-up by another client's descriptor is followed
// by one more read after kTrailingReadMs; then the reader waits for the next one. A descriptor
// that breaks has the inputs read every millisecond from then on, as the poll does; PortMidi's own
// one closed by a new scan waits for the follow, which gives the new one.
int next_timeout(reader_state_t& state, short portmidi_events, short virtual_events, short served_events) {
    wake_source_t& source = state.source;
    bool trailing = false;
    if ((portmidi_events & kBroken) != 0) {
        source.fd = -1;
        if (!source.portmidi_own) state.every_ms = true;
    } else if (portmidi_events != 0 && !source.portmidi_own) {
        source.acknowledge();
        trailing = true;
    }
    if ((virtual_events & kBroken) != 0) {
        source.virtual_fd = -1;
        state.every_ms = true;
    }
    if ((served_events & kBroken) != 0) {
        state.served_fd = kBrokenServedFd;
        state.every_ms = true;
    }
    if (state.every_ms) return 1;
    return trailing ? kTrailingReadMs : -1;
}

// A value --coalesce holds is sent when its time comes: the reader wakes then, if not sooner.
int until_held_value_due(int timeout_ms) {
    // Read outside the lock: an atomic, and a due time read a little early only wakes the reader early.
    const int32_t due = next_value_due();
    if (due == kNothingHeld) return timeout_ms;
    const int wait = std::max(due - coalesce_clock(), 0);
    return timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
}

// The read of one wake-up. After a long sleep a backlog may have built up, which the kernel may
// have dropped input from: asked before PortMidi's read, which would take the drop for nothing.
void read_woken(reader_state_t& state, bool by_portmidi) {
    const int64_t now = coarse_ms();
    if (by_portmidi && state.source.backlog != nullptr && now - state.last_read_ms >= kQuietMs) state.source.backlog();
    state.skipped = !read_inputs_on_wakeup(during_long_read(state.source));
    if (!state.skipped) state.last_read_ms = now;
}

// Waits for the sources (or the trailing read's time, a change of devices, or the stop) and
// reads; ends at the stop. After a skipped read it waits on the stop and the change alone, a
// millisecond: the sources that woke it would wake it again at once.
void read_on_wakeups(wake_source_t source, int stop_fd, int changed_fd) {
    reader_state_t state{source, served_inputs_descriptor(), source.fd < 0 && source.virtual_fd < 0, false,
                         coarse_ms()};
    int timeout_ms = state.every_ms ? 1 : -1;
    wait_set_t set;
    open_wait_set(set, {stop_fd, changed_fd, source.fd, source.virtual_fd, state.served_fd});
    for (;;) {
        short revents[kWaitSlots];
        const bool retry = state.skipped;
        const int ready = wait_on(set, retry ? kSource : kWaitSlots, retry ? 1 : until_held_value_due(timeout_ms), revents);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || revents[kStop] != 0) break;
        const bool followed = revents[kChanged] != 0;
        if (followed) {
            empty_eventfd(changed_fd);
            follow_inputs(state);
            state.skipped = false;
            timeout_ms = state.every_ms ? 1 : (state.source.portmidi_own ? -1 : kTrailingReadMs);
        } else if (retry) {
            read_woken(state, true);
        } else {
            const bool by_portmidi = (revents[kSource] & POLLIN) != 0;
            timeout_ms = next_timeout(state, revents[kSource], revents[kVirtual], revents[kServed]);
            const uint32_t reads_before = portmidi_reads();
            read_woken(state, by_portmidi);
            if (by_portmidi && state.source.portmidi_own) park_unread(state, reads_before);
        }
        set_descriptor(set, kSource, state.source.fd, followed);
        set_descriptor(set, kVirtual, state.source.virtual_fd);
        set_descriptor(set, kServed, state.served_fd);
    }
    close_wait_set(set);
}

}  // namespace

int32_t start_input_reader(wake_source_t source) {
    if (reader.stop_fd >= 0) return -1;
    reader.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reader.changed_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reader.stop_fd < 0 || reader.changed_fd < 0) {
        if (reader.stop_fd >= 0) close(reader.stop_fd);
        if (reader.changed_fd >= 0) close(reader.changed_fd);
        reader = reader_t{};
        return -1;
    }
    reader.thread = std::thread(read_on_wakeups, source, reader.stop_fd, reader.changed_fd);
    return 0;
}

void stop_input_reader() {
    if (reader.stop_fd < 0) return;
    signal_eventfd(reader.stop_fd);
    reader.thread.join();
    close(reader.stop_fd);
    close(reader.changed_fd);
    reader.stop_fd = -1;
    reader.changed_fd = -1;
}

void input_devices_changed() {
    if (reader.changed_fd >= 0) signal_eventfd(reader.changed_fd);
}

bool start_input_wakeup(int32_t device) {
    wake_source_t source;
    // Without an input of PortMidi's (the virtual ports' alone), only their descriptor wakes it.
    if (device != -1 && open_sequencer_wakeup(device, &source) < 0) return false;
    source.virtual_fd = virtual_ports_descriptor();
    if (source.fd < 0 && source.virtual_fd < 0) return false;
    if (start_input_reader(source) < 0) {
        close_sequencer_wakeup();
        return false;
    }
    return true;
}

void stop_input_wakeup() {
    stop_input_reader();
    close_sequencer_wakeup();
}
