#include "trace_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <thread>

#include "thread_safety.h"

namespace {

// What the queue holds while the reader is slow: a second or more of a dense trace, and what a
// stopped terminal or pager is spared before lines are dropped.
constexpr size_t kQueueSize = 1 << 20;

// Once the queue is empty again, the pages it took beyond this many bytes are given back: a
// reader slow for a while costs memory only while it is slow.
constexpr size_t kQueueKept = 16 << 10;

// A write to a pipe of at most PIPE_BUF bytes goes whole or not at all, even one that waits: the
// writer hands over whole blocks in such writes, so that a writer left behind at the stop leaves
// no block cut in the pipe. A longer block waits until the pipe surely has room for all of it.
constexpr size_t kWholeWrite = PIPE_BUF;

// Before each block in the queue: its length and its lines.
struct frame_t {
    uint32_t bytes;
    uint32_t lines;
};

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

    // The ring of whole blocks, each after its frame: `size` bytes from `head` (wrapping), of which
    // the writer may be writing the first blocks outside the lock (`writing`). Mapped when the
    // writer starts; `touched` bytes from its start may hold pages.
    char* ring GUARDED_BY(mutex) = nullptr;
    size_t head GUARDED_BY(mutex) = 0;
    size_t size GUARDED_BY(mutex) = 0;
    size_t touched GUARDED_BY(mutex) = 0;
    bool writing GUARDED_BY(mutex) = false;
    bool given_up GUARDED_BY(mutex) = false;  // the stop left the writer behind
    bool last_lost GUARDED_BY(mutex) = false;  // the last block handed over was dropped
    uint64_t lines_dropped GUARDED_BY(mutex) = 0;  // not yet said in the trace

    // What the writer writes at once, copied out of the ring: whole blocks, the frames left out.
    char batch[kLongestBlock];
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

// Copies between the ring and `bytes`, wrapping at the ring's end.
void ring_put(size_t at, const void* bytes, size_t length) REQUIRES(output.mutex) {
    at %= kQueueSize;
    const size_t first = std::min(length, kQueueSize - at);
    std::memcpy(output.ring + at, bytes, first);
    std::memcpy(output.ring, static_cast<const char*>(bytes) + first, length - first);
    if (at + first > output.touched) output.touched = at + first;
    if (length > first && length - first > output.touched) output.touched = length - first;
}

void ring_get(size_t at, void* bytes, size_t length) REQUIRES(output.mutex) {
    at %= kQueueSize;
    const size_t first = std::min(length, kQueueSize - at);
    std::memcpy(bytes, output.ring + at, first);
    std::memcpy(static_cast<char*>(bytes) + first, output.ring, length - first);
}

uint32_t lines_in(std::span<const char> bytes) {
    return static_cast<uint32_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

bool room_for_block(size_t bytes) REQUIRES(output.mutex) { return queue_room() >= sizeof(frame_t) + bytes; }

// `lines`: what the block counts for when it is dropped or not written; a drop notice counts for
// none, the totals tell what it would have.
void enqueue(std::span<const char> bytes, uint32_t lines) REQUIRES(output.mutex) {
    const frame_t frame{static_cast<uint32_t>(bytes.size()), lines};
    const size_t tail = output.head + output.size;
    ring_put(tail, &frame, sizeof frame);
    ring_put(tail + sizeof frame, bytes.data(), bytes.size());
    const bool was_empty = output.size == 0;
    output.size += sizeof frame + bytes.size();
    if (was_empty) output.work.notify_one();
}

// The lines of every block still in the ring.
uint64_t lines_queued() REQUIRES(output.mutex) {
    uint64_t lines = 0;
    for (size_t at = 0; at < output.size;) {
        frame_t frame{};
        ring_get(output.head + at, &frame, sizeof frame);
        lines += frame.lines;
        at += sizeof frame + frame.bytes;
    }
    return lines;
}

// The queue is empty: it starts again at the ring's start, and what it took beyond the first
// pages goes back to the system.
void queue_emptied() REQUIRES(output.mutex) {
    output.head = 0;
    if (output.touched <= kQueueKept) return;
    madvise(output.ring + kQueueKept, kQueueSize - kQueueKept, MADV_DONTNEED);
    output.touched = kQueueKept;
}

void drop(std::span<const char> block) REQUIRES(output.mutex) {
    const uint64_t lines = lines_in(block);
    output.lines_dropped += lines;
    lines_dropped_total.fetch_add(lines, std::memory_order_relaxed);
}

// Writes at once what may be, queues the rest (a socket that took part of it). Once the writer
// has been let go, what cannot be written at once is dropped.
void pass_on(std::span<const char> bytes, bool notice = false) REQUIRES(output.mutex) {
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
    if (output.has_writer && bytes.size() <= kLongestBlock && room_for_block(bytes.size())) {
        enqueue(bytes, notice ? 0 : lines_in(bytes));
    } else if (!notice) {
        drop(bytes);
        output.last_lost = true;
    }
}

// What the writer takes from the head of the ring for one write: the first block, and those after
// it while they all fit in one whole write. Copied into the batch; returns the ring's bytes it
// spans, frames included, and its length.
size_t take_batch(size_t* length) REQUIRES(output.mutex) {
    size_t taken = 0;
    *length = 0;
    while (taken < output.size) {
        frame_t frame{};
        ring_get(output.head + taken, &frame, sizeof frame);
        if (*length != 0 && *length + frame.bytes > kWholeWrite) break;
        ring_get(output.head + taken + sizeof frame, output.batch + *length, frame.bytes);
        *length += frame.bytes;
        taken += sizeof frame + frame.bytes;
        if (*length > kWholeWrite) break;
    }
    return taken;
}

// A block longer than a whole write goes into a pipe only once the pipe surely has room for all
// of it (it waits to be seen empty, then none of its write waits). Elsewhere, and for a block
// longer than the pipe, nothing can tell: it is written as it comes. False when the stop gave up.
bool wait_for_room(size_t length) REQUIRES(output.mutex) {
    if (output.kind != sink_kind::pipe || length <= kWholeWrite) return true;
    if (pages_for(length) + kPipeMarginPages > output.pipe_pages) return true;
    while (!pipe_has_room(length)) {
        output.mutex.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        output.mutex.lock();
        if (output.given_up) return false;
    }
    return true;
}

// The writer thread: takes whole blocks from the ring, writes them outside the lock, waiting on
// the reader as long as it takes; ends at the stop once the ring is empty.
void write_queued() {
    const lock_holder lock(output.mutex);
    for (;;) {
        output.work.wait(output.mutex, []() REQUIRES(output.mutex) { return output.size != 0 || output.stopping; });
        if (output.size == 0) return;
        size_t length = 0;
        const size_t taken = take_batch(&length);
        const int fd = output.fd;
        output.writing = true;
        if (!wait_for_room(length)) return;
        output.mutex.unlock();
        const size_t written = write_waiting(fd, {output.batch, length});
        output.mutex.lock();
        output.writing = false;
        if (output.closed) return;  // given up by the stop meanwhile
        if (written < length) {
            close_trace();
            return;
        }
        output.head = (output.head + taken) % kQueueSize;
        output.size -= taken;
        // What the writer put into the pipe is not counted: it is asked before the next write at once.
        output.pipe_pages_bound = output.pipe_pages;
        if (output.size == 0) {
            queue_emptied();
            output.drained.notify_all();
        }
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
    output.given_up = false;
    output.last_lost = false;
    if (output.kind == sink_kind::waits_for_no_one) return 0;
    if (output.ring == nullptr) {
        // Mapped, not in the program's memory: pages are taken only as the queue reaches them, and
        // given back whole once it is empty again.
        void* const ring = mmap(nullptr, kQueueSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ring == MAP_FAILED) return -1;
        output.ring = static_cast<char*>(ring);
    }
    output.writer = std::thread(write_queued);
    output.has_writer = true;
    return 0;
}

trace_output_end_t trace_output_stop(int32_t patience_ms) {
    std::thread writer;
    trace_output_end_t end{};
    {
        const lock_holder lock(output.mutex);
        if (!output.started) return end;
        output.stopping = true;
        output.work.notify_one();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
        const bool done = output.drained.wait_until(output.mutex, deadline, []() REQUIRES(output.mutex) {
            return output.closed || (output.size == 0 && !output.writing);
        });
        output.started = false;
        output.has_writer = false;
        writer = std::move(output.writer);
        end.last_written = done && !output.closed && !output.last_lost;
        if (!done) {
            // The reader does not read: what waits is given up, the process ends without it. The
            // writer waits in a write of whole blocks, which leaves nothing of them in the pipe.
            end.lines_not_written = lines_queued();
            output.size = 0;
            output.closed = true;
            output.given_up = true;
            writer.detach();
            return end;
        }
    }
    if (writer.joinable()) writer.join();
    return end;
}

void trace_output_write(std::span<const char> block) {
    const lock_holder lock(output.mutex);
    if (output.closed || block.empty()) {
        output.last_lost = !block.empty();
        return;
    }
    output.last_lost = false;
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
    if (must_queue && (!output.has_writer || queue_room() < 2 * sizeof(frame_t) + notice_length + block.size())) {
        drop(block);
        output.last_lost = true;
        return;
    }
    if (notice_length != 0) {
        pass_on({notice, notice_length}, true);
        output.lines_dropped = 0;
    }
    pass_on(block);
}
