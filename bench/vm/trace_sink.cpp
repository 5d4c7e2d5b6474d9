/*
 * Gives a child process somewhere to write its output, and uses that to measure what paced writes
 * alone cost in CPU time. In the piped case a thread drains the pipe until end of file, which
 * comes only when both the child and this process have closed their write ends. Hence the order:
 * spawn, close our copy, wait for the child, join the reader.
 */
#include "trace_sink.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "bench_support.h"
#include "cpu_loads.h"

namespace cpu_bench {

using bench::fail;

trace_sink_t::trace_sink_t(bool piped, bool batch_reader) {
    if (!piped) {
        write_end_ = open("/dev/null", O_WRONLY);
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) fail("pipe");
    read_end_ = fds[0];
    write_end_ = fds[1];
    // The thread gets its own copy of the descriptor number, so it does not read the members that
    // other methods change.
    reader_ = std::thread([fd = read_end_, batch_reader] {
        const sched_param normal{};
        if (batch_reader && sched_setscheduler(0, SCHED_BATCH, &normal) != 0) fail("SCHED_BATCH refused");
        char buffer[65536];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
}

void trace_sink_t::child_started() {
    if (write_end_ >= 0) close(write_end_);
    // The -1 makes a repeated call do nothing; finish() calls this again, and the destructor calls
    // finish().
    write_end_ = -1;
}

void trace_sink_t::finish() {
    child_started();
    // Our write end must be closed by now, or the reader would never see the end and the join
    // would hang. The read end is closed only after the thread has stopped using it.
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
}

int run_write_loop(int rate, int count) {
    char block[250];
    std::memset(block, 'x', sizeof block);
    block[sizeof block - 1] = '\n';
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        if (write(1, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return 1;
        // The period in nanoseconds: 500000 at a rate of 2000.
        sleep_until(next, 1000000000L / rate);
    }
    return 0;
}

write_loop_t write_loop(const options_t& o, const std::string& self, bool piped) {
    const int count = static_cast<int>(o.rate * o.seconds);
    trace_sink_t sink(piped, o.batch_reader);
    const pid_t pid = spawn({self, "--write-loop", std::to_string(o.rate), std::to_string(count)},
                            sink.write_end());
    sink.child_started();
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, apart from that of the reader thread, which
    // belongs to this process.
    wait4(pid, &status, 0, &usage);
    sink.finish();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the write loop failed");
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    // CPU seconds become µs per write: 0.03 s over 6000 writes is 5 µs.
    return {seconds * 1e6 / count, static_cast<double>(usage.ru_nivcsw) / count};
}

}  // namespace cpu_bench
