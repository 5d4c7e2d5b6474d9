// Where a bridge's trace goes in the CPU benchmark, and the floor of a trace's write alone.
#pragma once

#include <string>
#include <thread>

#include "cpu_options.h"

namespace cpu_bench {

// Where a child's standard output goes: /dev/null, or a pipe that a thread here reads at once.
class trace_sink_t {
public:
    trace_sink_t(bool piped, bool batch_reader);
    trace_sink_t(const trace_sink_t&) = delete;
    trace_sink_t& operator=(const trace_sink_t&) = delete;
    ~trace_sink_t() { finish(); }

    int write_end() const { return write_end_; }
    // The child has its own copy: the pipe ends when the child does.
    void child_started();
    // After the child ended: the reader has read everything.
    void finish();

private:
    int write_end_ = -1;
    int read_end_ = -1;
    std::thread reader_;
};

struct write_loop_t {
    double us = 0;         // CPU per write (user and system time of the whole process)
    double preempted = 0;  // involuntary context switches per write
};

// The write loop of `self` (--write-loop) into /dev/null or a pipe, at the options' rate.
write_loop_t write_loop(const options_t& o, const std::string& self, bool piped);

// The trace's write alone, as a program of its own: one datagram's trace (its five lines, about
// 250 bytes) written to standard output at `rate`, `count` times, sleeping in between, and
// nothing else. Into a pipe, each write also wakes the reader, as the proxy's write once per
// wake-up does: what no writer of a line per message can avoid.
int run_write_loop(int rate, int count);

}  // namespace cpu_bench
