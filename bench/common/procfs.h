// What /proc says about a process and its threads, and about a UDP socket.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace bench {

struct task_t {
    double run_s = 0;       // schedstat run time
    uint64_t switches = 0;   // voluntary + involuntary context switches
    uint64_t preempted = 0;  // the involuntary ones: taken off the CPU while it could still run
};

task_t thread_stats(pid_t pid, pid_t tid);

struct cpu_t {
    double stat_s = 0;       // utime + stime, all threads (counted in clock ticks)
    double schedstat_s = 0;  // the threads' run time summed
    uint64_t switches = 0;   // all threads
    uint64_t preempted = 0;  // all threads
};

cpu_t process_cpu(pid_t pid);
// User plus system CPU seconds of a process, all its threads, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid);
// A field of /proc/<pid>/status ("VmHWM:") in KiB, or -1.
long status_kib(pid_t pid, const char* field);
// Drops counted by the kernel for the UDP socket bound to `port` (/proc/net/udp), or -1.
long socket_drops(uint16_t port);

}  // namespace bench
