#include "trace.h"

#include <cstdarg>
#include <cstdio>

bool trace_enabled = true;

namespace {

// Large enough for what one datagram or one poll prints (a bundle of 8 messages with their
// decoded arguments is about 2 KiB).
char stdout_buffer[1 << 16];

}  // namespace

void trace_line(const char* format, ...) {
    if (!trace_enabled) return;
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

void trace_init() { std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer); }

void trace_flush() { std::fflush(stdout); }
