#include "trace_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <thread>

#include "thread_safety.h"

namespace {

// What the queue holds while the reader is slow: a second or more of a dense trace, and what a
// stopped terminal or pager is spared before lines are dropped.
constexpr size_t kQueueSize = 1 << 20;

// A pipe holds a fixed number of pages, and a write that does not fit into the last page's room
// begins new ones: writes of 2100 bytes fill a 64 KiB pipe at 33,600. So what may wait in it is
// counted in pages, each write as many as it could begin. With this many pages kept free a write
// never waits, another writer's odd line (to standard error, 2>&1) included.
constexpr size_t kPipeMarginPages = 3;

enum class sink_kind {
    waits_for_no_one,  // a file, /dev/null: written at once
    pipe,              // written at once while it surely has room
    socket,            // written without waiting, the rest queued
    queued,            // a terminal or anything else: always through the writer
};

struct output_t {
    proxy_mutex mutex;
    std::condition_variable_any work;     // the writer waits for blocks or the stop
    std::condition_variable_any drained;  // the stop waits for the queue to empty
    std::thread writer;

    int fd GUARDED_BY(mutex) = 1;
    bool started GUARDED_BY(mutex) = false;
    bool has_writer GUARDED_BY(mutex) = false;
    bool stopping GUARDED_BY(mutex) = false;
    bool closed GUARDED_BY(mutex) = false;  // the reader went away: the trace has ended
    sink_kind kind GUARDED_BY(mutex) = sink_kind::queued;
    size_t page_size GUARDED_BY(mutex) = 4096;
    size_t pipe_pages GUARDED_BY(mutex) = 0;
    size_t pipe_pages_bound GUARDED_BY(mutex) = 0;  // at most this many pages are taken in the pipe

    // The ring of whole blocks: `size` bytes from `head` (wrapping), of which the writer may be
    // writing the first ones outside the lock (`writing`).
    char ring[kQueueSize] GUARDED_BY(mutex);
    size_t head GUARDED_BY(mutex) = 0;
    size_t size GUARDED_BY(mutex) = 0;
    bool writing GUARDED_BY(mutex) = false;
    uint64_t lines_dropped GUARDED_BY(mutex) = 0;  // not yet said in the trace
};

// Every thread that traces may count: a relaxed atomic, as the totals are.
std::atomic<uint64_t> lines_dropped_total{0};

// Never destroyed: a writer left behind on a reader that does not read may still be inside it
// when the process ends.
output_t& output = *new output_t;

void say_trace_ended() {
    static constexpr char kLine[] =
        "midi-osc-proxy: standard output was closed by its reader - the trace ends here, the proxy goes on\n";
    if (write(2, kLine, sizeof kLine - 1) < 0) {
        // Standard error is gone too: there is no one left to tell.
    }
}

// The trace has ended: nothing more is written or queued.
void close_trace() REQUIRES(output.mutex) {
    if (!output.closed) say_trace_ended();
    output.closed = true;
    output.size = 0;
    output.drained.notify_all();
}

sink_kind kind_of(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return sink_kind::queued;
    if (S_ISREG(info.st_mode)) return sink_kind::waits_for_no_one;
    if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) return sink_kind::waits_for_no_one;  // /dev/null
    if (S_ISFIFO(info.st_mode)) return sink_kind::pipe;
    if (S_ISSOCK(info.st_mode)) return sink_kind::socket;
    return sink_kind::queued;
}

// Writes all of `bytes`, waiting as long as it takes: before the start, and on the writer thread.
// Returns what was written, short only when the reader went away (or another error).
size_t write_waiting(int fd, std::span<const char> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            poll(&ready, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    return done;
}

// One write that does not wait; what the sink takes (0 when it would wait), or -1 when the
// reader went away.
ssize_t write_now(int fd, sink_kind kind, std::span<const char> bytes) {
    for (;;) {
        const ssize_t n = kind == sink_kind::socket
                              ? send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(fd, bytes.data(), bytes.size());
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// The pages a write of `bytes` may begin in the pipe.
size_t pages_for(size_t bytes) REQUIRES(output.mutex) { return (bytes + output.page_size - 1) / output.page_size; }

// Whether the pipe surely holds room for `bytes` more: the bound grows with every write, and only
// when it comes near the pipe's size is the pipe asked whether it was emptied meanwhile. A pipe
// that still holds something may hold it in any number of pages: its writes then wait in the
// queue until it has been seen empty again.
bool pipe_has_room(size_t bytes) REQUIRES(output.mutex) {
    const size_t needed = pages_for(bytes) + kPipeMarginPages;
    if (output.pipe_pages_bound + needed <= output.pipe_pages) return true;
    int waiting = 0;
    if (ioctl(output.fd, FIONREAD, &waiting) != 0 || waiting != 0) return false;
    output.pipe_pages_bound = 0;
    return needed <= output.pipe_pages;
}

bool may_write_now(size_t bytes) REQUIRES(output.mutex) {
    if (output.size != 0 || output.writing) return false;  // the queue goes first
    switch (output.kind) {
        case sink_kind::waits_for_no_one:
        case sink_kind::socket: return true;
        case sink_kind::pipe: return pipe_has_room(bytes);
        case sink_kind::queued: return false;
    }
    return false;
}

size_t queue_room() REQUIRES(output.mutex) { return kQueueSize - output.size; }

void enqueue(std::span<const char> bytes) REQUIRES(output.mutex) {
    size_t tail = (output.head + output.size) % kQueueSize;
    const size_t first = std::min(bytes.size(), kQueueSize - tail);
    std::memcpy(output.ring + tail, bytes.data(), first);
    std::memcpy(output.ring, bytes.data() + first, bytes.size() - first);
    const bool was_empty = output.size == 0;
    output.size += bytes.size();
    if (was_empty) output.work.notify_one();
}

void drop(std::span<const char> block) REQUIRES(output.mutex) {
    const auto lines = static_cast<uint64_t>(std::count(block.begin(), block.end(), '\n'));
    output.lines_dropped += lines;
    lines_dropped_total.fetch_add(lines, std::memory_order_relaxed);
}

// Writes at once what may be, queues the rest (a socket that took part of it). Once the writer
// has been let go, what cannot be written at once is dropped.
void pass_on(std::span<const char> bytes) REQUIRES(output.mutex) {
    if (may_write_now(bytes.size())) {
        const ssize_t n = write_now(output.fd, output.kind, bytes);
        if (n < 0) {
            close_trace();
            return;
        }
        if (output.kind == sink_kind::pipe) output.pipe_pages_bound += pages_for(static_cast<size_t>(n));
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    if (bytes.empty()) return;
    if (output.has_writer) {
        enqueue(bytes);
    } else {
        drop(bytes);
    }
}


// The writer thread: takes what the ring holds, writes it outside the lock, waiting on the reader
// as long as it takes; ends at the stop once the ring is empty.
void write_queued() {
    const lock_holder lock(output.mutex);
    for (;;) {
        output.work.wait(output.mutex, []() REQUIRES(output.mutex) { return output.size != 0 || output.stopping; });
        if (output.size == 0) return;
        const size_t chunk = std::min(output.size, kQueueSize - output.head);
        const char* const bytes = output.ring + output.head;
        const int fd = output.fd;
        output.writing = true;
        output.mutex.unlock();
        const size_t written = write_waiting(fd, {bytes, chunk});
        output.mutex.lock();
        output.writing = false;
        if (output.closed) return;  // given up by the stop meanwhile
        if (written < chunk) {
            close_trace();
            return;
        }
        output.head = (output.head + written) % kQueueSize;
        output.size -= written;
        // What the writer put into the pipe is not counted: it is asked before the next write at once.
        output.pipe_pages_bound = output.pipe_pages;
        if (output.size == 0) output.drained.notify_all();
    }
}

}  // namespace

uint64_t trace_lines_dropped() { return lines_dropped_total.load(std::memory_order_relaxed); }

void reset_trace_lines_dropped() { lines_dropped_total.store(0, std::memory_order_relaxed); }

int32_t trace_output_start(int fd) {
    std::signal(SIGPIPE, SIG_IGN);
    const lock_holder lock(output.mutex);
    output.fd = fd;
    output.kind = kind_of(fd);
    if (output.kind == sink_kind::pipe) {
        const int capacity = fcntl(fd, F_GETPIPE_SZ);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (page_size > 0) output.page_size = static_cast<size_t>(page_size);
        output.pipe_pages = capacity > 0 ? static_cast<size_t>(capacity) / output.page_size : 0;
        // What was written before may still wait in it: the pipe is asked before the first write.
        output.pipe_pages_bound = output.pipe_pages;
    }
    output.started = true;
    output.stopping = false;
    if (output.kind == sink_kind::waits_for_no_one) return 0;
    output.writer = std::thread(write_queued);
    output.has_writer = true;
    return 0;
}

void trace_output_stop(int32_t patience_ms) {
    std::thread writer;
    {
        const lock_holder lock(output.mutex);
        if (!output.started) return;
        output.stopping = true;
        output.work.notify_one();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
        const bool done = output.drained.wait_until(output.mutex, deadline, []() REQUIRES(output.mutex) {
            return output.closed || (output.size == 0 && !output.writing);
        });
        output.started = false;
        output.has_writer = false;
        writer = std::move(output.writer);
        if (!done) {
            // The reader does not read: what waits is given up, the process ends without it.
            output.size = 0;
            output.closed = true;
            writer.detach();
            return;
        }
    }
    if (writer.joinable()) writer.join();
}

void trace_output_write(std::span<const char> block) {
    const lock_holder lock(output.mutex);
    if (output.closed || block.empty()) return;
    if (!output.started) {
        if (write_waiting(output.fd, block) < block.size() && errno == EPIPE) close_trace();
        return;
    }
    char notice[kDropNoticeSize];
    size_t notice_length = 0;
    if (output.lines_dropped != 0) {
        notice_length = static_cast<size_t>(format_drop_notice(notice, output.lines_dropped));
    }
    const bool must_queue = output.size != 0 || output.writing || output.kind == sink_kind::queued;
    if (must_queue && (!output.has_writer || queue_room() < notice_length + block.size())) {
        drop(block);
        return;
    }
    if (notice_length != 0) {
        pass_on({notice, notice_length});
        output.lines_dropped = 0;
    }
    pass_on(block);
}
