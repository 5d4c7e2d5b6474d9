// The system calls a bridge makes per message, counted by strace while a load runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace cpu_bench {

// System calls of `pid` (all its threads) while `load` runs, from strace's summary: the total
// and the five most frequent, each per delivered message.
struct calls_t {
    double total = 0;
    std::string top;
};

// Runs `load` (which returns the messages delivered) with strace on every thread of `pid`.
calls_t count_calls(pid_t pid, const std::function<long()>& load);

}  // namespace cpu_bench
