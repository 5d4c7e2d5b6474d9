/*
 * Reads CPU time, context switches, memory fields and socket drops out of the text files under
 * /proc. task_stats parses one thread's directory; thread_stats calls it for a single thread, and
 * process_cpu sums it over the threads listed at that moment, adding the tick-based total from
 * process_cpu_seconds. Nothing is kept between calls, so a caller that wants usage over a period
 * subtracts two readings.
 */
#include "procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {
namespace {

// `task_dir` is /proc/<pid>/task/<tid>.
task_t task_stats(const std::string& task_dir) {
    task_t t;
    std::ifstream in(task_dir + "/schedstat");
    // Stays 0 if the file cannot be read, for instance because the thread has just ended. The
    // first field is in nanoseconds.
    unsigned long long run = 0;
    in >> run;
    t.run_s = static_cast<double>(run) / 1e9;
    std::ifstream st(task_dir + "/status");
    std::string line;
    while (std::getline(st, line)) {
        // Both tests match at the start of the line only, so "nonvoluntary..." is not also taken
        // for "voluntary...".
        const bool voluntary = line.rfind("voluntary_ctxt_switches:", 0) == 0;
        const bool involuntary = line.rfind("nonvoluntary_ctxt_switches:", 0) == 0;
        if (!voluntary && !involuntary) continue;
        const uint64_t n = std::stoull(line.substr(line.find(':') + 1));
        t.switches += n;
        if (involuntary) t.preempted += n;
    }
    return t;
}

}  // namespace

task_t thread_stats(pid_t pid, pid_t tid) {
    return task_stats("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid));
}

cpu_t process_cpu(pid_t pid) {
    cpu_t c;
    c.stat_s = process_cpu_seconds(pid);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // If the directory cannot be opened, the per-thread sums stay 0 and only stat_s is filled.
    if (DIR* dir = opendir(tasks.c_str()); dir != nullptr) {
        while (const dirent* e = readdir(dir)) {
            // Skips "." and ".."; the other entries are thread ids.
            if (e->d_name[0] == '.') continue;
            const task_t t = task_stats(tasks + "/" + e->d_name);
            c.schedstat_s += t.run_s;
            c.switches += t.switches;
            c.preempted += t.preempted;
        }
        closedir(dir);
    }
    return c;
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are counted from its ')'.
    std::istringstream f(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Numbering starts at 3 because pid and command name, fields 1 and 2, were cut off above.
    // Fields 14 and 15 are user and system time.
    for (int i = 3; i <= 15 && (f >> field); ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Clock ticks to seconds: 150 + 50 ticks at 100 per second are 2 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // `field` includes its colon, and the + 1 steps over the separator behind it. atol skips
        // the padding and stops before the unit.
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    }
    return -1;
}

long socket_drops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[8];
    // The table writes ports as four upper-case hex digits: 8000 becomes ":1F40".
    std::snprintf(want, sizeof want, ":%04X", port);
    // Discards the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        // Compares just the ":port" ending, so the local address plays no part and the first
        // socket on that port is used.
        if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
        std::string last, word;
        while (f >> word) last = word;
        // The drop count is the last column of the line.
        return std::atol(last.c_str());
    }
    return -1;
}

}  // namespace bench
