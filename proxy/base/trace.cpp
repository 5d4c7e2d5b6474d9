#include "trace.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "thread_safety.h"

namespace {

// Large enough for what one datagram or one poll prints (a bundle of 8 messages with their
// decoded arguments is about 2 KiB).
char stdout_buffer[1 << 16];

char* put_two_digits(char* p, int value) {
    *p++ = static_cast<char>('0' + value / 10 % 10);
    *p++ = static_cast<char>('0' + value % 10);
    return p;
}

// "HH:MM:SS" of the local time, without a terminating zero.
void put_clock_time(char* p, int64_t seconds) {
    const auto time = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&time, &local) == nullptr) local = tm{};
    p = put_two_digits(p, local.tm_hour);
    *p++ = ':';
    p = put_two_digits(p, local.tm_min);
    *p++ = ':';
    put_two_digits(p, local.tm_sec);
}

void put_milliseconds(char (&stamp)[kStampSize], int32_t milliseconds) {
    stamp[8] = '.';
    stamp[9] = static_cast<char>('0' + milliseconds / 100 % 10);
    put_two_digits(stamp + 10, milliseconds % 100);
    stamp[12] = ' ';
    stamp[13] = '\0';
}

// The stamp for now. The local time's "HH:MM:SS" changes once a second, so each thread works it
// out again only then (the time zone conversion is the costly part).
void current_stamp(char (&stamp)[kStampSize]) {
    thread_local int64_t second = -1;
    thread_local char clock_time[8];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != second) {
        put_clock_time(clock_time, now.tv_sec);
        second = now.tv_sec;
    }
    std::memcpy(stamp, clock_time, sizeof clock_time);
    put_milliseconds(stamp, static_cast<int32_t>(now.tv_nsec / 1000000));
}

// Called with standard output locked: the stamp is taken there, so that stamps follow the order
// of the lines.
void put_stamp() {
    char stamp[kStampSize];
    current_stamp(stamp);
    std::fputs(stamp, stdout);
}

// The decoded message is printed by the codec on a stream of ours, whose bytes land on standard
// output with the stamp at every line start.
struct stamping_t {
    char stamp[kStampSize];
    bool at_line_start;
};

proxy_mutex stamping_mutex;
stamping_t stamping GUARDED_BY(stamping_mutex);
char stamped_buffer[4096] GUARDED_BY(stamping_mutex);
std::FILE* stamped_stream GUARDED_BY(stamping_mutex) = nullptr;

ssize_t write_stamped(void* cookie, const char* data, size_t size) {
    stamping_t& s = *static_cast<stamping_t*>(cookie);
    const char* const end = data + size;
    while (data != end) {
        if (s.at_line_start) std::fputs(s.stamp, stdout);
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* const piece_end = newline != nullptr ? newline + 1 : end;
        std::fwrite(data, 1, static_cast<size_t>(piece_end - data), stdout);
        s.at_line_start = newline != nullptr;
        data = piece_end;
    }
    return static_cast<ssize_t>(size);
}

// Once, on the first stamped message: the stream is kept for the life of the process.
std::FILE* open_stamped_stream() REQUIRES(stamping_mutex) {
    cookie_io_functions_t functions{};
    functions.write = write_stamped;
    std::FILE* stream = fopencookie(&stamping, "w", functions);
    if (stream != nullptr) std::setvbuf(stream, stamped_buffer, _IOFBF, sizeof stamped_buffer);
    return stream;
}

// One line, stamped under --timestamps. A stamped line holds standard output's lock from its stamp
// to its end; an unstamped one is a single vprintf, which stdio keeps whole by itself.
void print_line(const char* format, va_list arguments) {
    if (!trace_timestamps) {
        std::vprintf(format, arguments);
        return;
    }
    flockfile(stdout);
    put_stamp();
    std::vprintf(format, arguments);
    funlockfile(stdout);
}

}  // namespace

void trace_line(const char* format, ...) {
    if (!trace_enabled) return;
    va_list arguments;
    va_start(arguments, format);
    print_line(format, arguments);
    va_end(arguments);
}

void trace_received(const char* before, std::string_view received, const char* after) {
    if (!trace_enabled) return;
    // Several calls make the line: the lock keeps it whole, as a single vprintf would be.
    flockfile(stdout);
    if (trace_timestamps) put_stamp();
    std::fputs(before, stdout);
    KAVREL_OSC_PrintEscaped(stdout, received.data(), received.size());
    std::fputs(after, stdout);
    funlockfile(stdout);
}

void trace_stamped_message(const osc_method_args_t* args, uint32_t method_arg) {
    const lock_holder lock(stamping_mutex);
    if (stamped_stream == nullptr) stamped_stream = open_stamped_stream();
    flockfile(stdout);
    if (stamped_stream == nullptr) {
        // Without the stream (out of memory at the first message) the lines go out unstamped.
        KAVREL_OSC_SendDebugMessage(args, method_arg);
    } else {
        current_stamp(stamping.stamp);
        stamping.at_line_start = true;
        KAVREL_OSC_PrintDebugMessage(stamped_stream, args, method_arg);
        std::fflush(stamped_stream);
    }
    funlockfile(stdout);
}

void report_line(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    print_line(format, arguments);
    va_end(arguments);
}

void format_stamp(char (&stamp)[kStampSize], int64_t seconds, int32_t milliseconds) {
    put_clock_time(stamp, seconds);
    put_milliseconds(stamp, milliseconds);
}

void trace_init() { std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer); }

void trace_flush() { std::fflush(stdout); }

namespace {

// Written only with standard output's lock held: stdio calls the stream's write function under it.
bool journal_at_line_start = true;
char journal_buffer[1 << 16];

bool write_all(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Line buffering hands over whole lines, so that a prefix is decided on a line's first bytes; a
// piece without a line break (a line longer than the buffer) goes on as it is.
ssize_t write_to_journal(void*, const char* data, size_t size) {
    const char* const end = data + size;
    while (data != end) {
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* const piece_end = newline != nullptr ? newline + 1 : end;
        const std::string_view piece(data, static_cast<size_t>(piece_end - data));
        const char* prefix = journal_at_line_start ? journal_priority(piece) : "";
        if (!write_all(prefix, std::strlen(prefix)) || !write_all(piece.data(), piece.size())) return -1;
        journal_at_line_start = newline != nullptr;
        data = piece_end;
    }
    return static_cast<ssize_t>(size);
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

const char* journal_priority(std::string_view start) {
    if (starts_with(start, "ERROR") || starts_with(start, "Reason: ") || starts_with(start, "PortMidi: ")) return "<3>";
    if (starts_with(start, "Invalid OSC packet") || start.find("' is gone - waiting") != std::string_view::npos) {
        return "<4>";
    }
    return "";
}

void trace_to_journal() {
    cookie_io_functions_t functions{};
    functions.write = write_to_journal;
    std::FILE* journal = fopencookie(nullptr, "w", functions);
    if (journal == nullptr) return;
    std::fflush(stdout);
    std::setvbuf(journal, journal_buffer, _IOLBF, sizeof journal_buffer);
    // glibc's standard streams are plain variables that may be set: every printf of the program
    // then goes through the journal's stream.
    stdout = journal;
}
