#include "input_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "eventfd.h"
#include "input_reading.h"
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

// What empties the wake-up during a long read: nothing once its descriptor broke.
using acknowledge_t = void (*)();
acknowledge_t acknowledge_of(const wake_source_t& source) { return source.fd >= 0 ? source.acknowledge : nullptr; }

// The main thread reopened the streams (and still holds the lock): wait for it, follow, read. A
// device back at a new address may be read by the proxy's own client from now on, whose
// descriptor wakes the reader too (served_inputs.h; made when the first such device came).
void follow_inputs(const wake_source_t& source, int& served_fd) {
    const lock_holder streams(midi_streams_mutex);
    if (source.follow != nullptr) source.follow();
    if (served_fd != kBrokenServedFd) served_fd = served_inputs_descriptor();
    read_inputs(acknowledge_of(source));
}


// After a wait: how long the next one may be. A wake-up is followed by one more read after
// kTrailingReadMs; then the reader waits for the next one. A descriptor that breaks has the
// inputs read every millisecond from then on (`every_ms`), as the poll does.
int next_timeout(wake_source_t& source, short portmidi_events, short virtual_events, short served_events,
                 int& served_fd, bool& every_ms) {
    bool woke = false;
    if ((portmidi_events & kBroken) != 0) {
        source.fd = -1;
        every_ms = true;
    } else if (portmidi_events != 0) {
        source.acknowledge();
        woke = true;
    }
    if ((virtual_events & kBroken) != 0) {
        source.virtual_fd = -1;
        every_ms = true;
    } else if (virtual_events != 0) {
        woke = true;  // the reading empties it
    }
    if ((served_events & kBroken) != 0) {
        served_fd = kBrokenServedFd;
        every_ms = true;
    } else if (served_events != 0) {
        woke = true;  // the reading empties it too
    }
    if (every_ms) return 1;
    return woke ? kTrailingReadMs : -1;
}

// A value --coalesce holds is sent when its time comes: the reader wakes then, if not sooner. A
// read skipped (the main thread held the streams) is tried again a millisecond later, not at once,
// and each millisecond until one is done: the wake-up that brought its events was emptied.
int until_held_value_due(int timeout_ms, bool skipped) {
    if (skipped && (timeout_ms < 0 || timeout_ms > 1)) timeout_ms = 1;
    // Read outside the lock: an atomic, and a due time read a little early only wakes the reader early.
    const int32_t due = next_value_due();
    if (due == kNothingHeld) return timeout_ms;
    const int wait = std::max(due - coalesce_clock(), skipped ? 1 : 0);
    return timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
}

// Waits for the sources (or the trailing read's time, a change of devices, or the stop) and
// reads; ends at the stop.
void read_on_wakeups(wake_source_t source, int stop_fd, int changed_fd) {
    bool every_ms = source.fd < 0 && source.virtual_fd < 0;
    int timeout_ms = every_ms ? 1 : -1;
    int served_fd = served_inputs_descriptor();
    bool skipped = false;
    for (;;) {
        pollfd fds[5] = {{stop_fd, POLLIN, 0}, {changed_fd, POLLIN, 0}, {source.fd, POLLIN, 0},
                         {source.virtual_fd, POLLIN, 0}, {served_fd, POLLIN, 0}};
        const int ready = poll(fds, 5, until_held_value_due(timeout_ms, skipped));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            empty_eventfd(changed_fd);
            follow_inputs(source, served_fd);
            timeout_ms = every_ms ? 1 : kTrailingReadMs;
            continue;
        }
        timeout_ms = next_timeout(source, fds[2].revents, fds[3].revents, fds[4].revents, served_fd, every_ms);
        skipped = !read_inputs_on_wakeup(acknowledge_of(source));
    }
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
