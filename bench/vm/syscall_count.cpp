/*
 * Counts a running process's system calls by attaching strace to it, running the caller's load and
 * reading the summary strace leaves in a file under /tmp. The counts are divided by the messages
 * the load says it delivered. The order is fixed: attach, load, interrupt, wait, and only then
 * read.
 */
#include "syscall_count.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "cpu_loads.h"

namespace cpu_bench {

namespace {

// Lists /proc/PID/task with ls, whose output is one numeric id a line. If ls cannot be started,
// the process id stands in as its main thread's id.
std::vector<pid_t> thread_ids(pid_t pid) {
    std::vector<pid_t> ids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::FILE* list = popen(("ls " + dir).c_str(), "r");
    if (list == nullptr) return {pid};
    long id = 0;
    while (std::fscanf(list, "%ld", &id) == 1) ids.push_back(static_cast<pid_t>(id));
    pclose(list);
    return ids;
}

}  // namespace

calls_t count_calls(pid_t pid, const std::function<long()>& load) {
    const std::string file = "/tmp/cpu_vm_bench.strace." + std::to_string(pid);
    // Every thread of it: -p takes one thread, and -f follows only threads started afterwards.
    std::vector<std::string> args = {"/usr/bin/strace", "-f", "-c", "-o", file};
    for (const pid_t tid : thread_ids(pid)) {
        args.push_back("-p");
        args.push_back(std::to_string(tid));
    }
    const pid_t tracer = spawn(args, 2);
    // Calls made before strace has attached are not counted, so the load waits.
    usleep(700000);  // attached to every thread
    const long delivered = std::max(1L, load());
    // On SIGINT strace detaches and writes its summary. Waiting for its exit ensures the file is
    // complete before it is opened.
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    calls_t calls;
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return calls;
    std::vector<std::pair<long, std::string>> counts;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // strace leaves the errors column blank for a call that had none, so six fields are tried
        // before five. The other way round, the error count would be read as the name. The heading
        // and the dashed lines match neither.
        char name[64] = "";
        double percent = 0, seconds = 0;
        long per_call = 0, number = 0, errors = 0;
        // "% time seconds usecs/call calls [errors] syscall"
        if (std::sscanf(line, "%lf %lf %ld %ld %ld %63s", &percent, &seconds, &per_call, &number, &errors, name) == 6 ||
            std::sscanf(line, "%lf %lf %ld %ld %63s", &percent, &seconds, &per_call, &number, name) == 5) {
            if (std::strcmp(name, "total") == 0) {
                calls.total = static_cast<double>(number) / static_cast<double>(delivered);
            } else {
                counts.emplace_back(number, name);
            }
        }
    }
    std::fclose(f);
    unlink(file.c_str());
    // Sorting through reverse iterators puts the largest count first. 9000 calls over 6000
    // messages are then shown as 1.50.
    std::sort(counts.rbegin(), counts.rend());
    for (size_t i = 0; i < counts.size() && i < 5; ++i) {
        char piece[96];
        std::snprintf(piece, sizeof piece, "%s%s %.2f", i == 0 ? "" : ", ", counts[i].second.c_str(),
                      static_cast<double>(counts[i].first) / static_cast<double>(delivered));
        calls.top += piece;
    }
    return calls;
}

}  // namespace cpu_bench
