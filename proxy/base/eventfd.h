// An eventfd (non-blocking) as a word from one thread to another that waits on it with poll():
// the sender signals, the waiting side empties it once it has woken.
#pragma once

#include <unistd.h>

#include <cstdint>

inline void signal_eventfd(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // Only a full counter refuses a write, and a full counter has woken the other side already.
    }
}

inline void empty_eventfd(int fd) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0) {
        // Nothing was waiting: the other side woke for something else.
    }
}
