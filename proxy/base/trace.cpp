#include "trace.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "trace_output.h"
#include "trace_testing.h"

namespace {

// What one thread gathers before it hands its lines over. A wake-up's lines normally take a few
// KiB (a bundle of 8 messages with their decoded arguments is about 2 KiB); a block that could
// not hold another datagram's lines is handed over early (trace_flush_if_full).
constexpr size_t kBlockSize = kLongestBlock;
constexpr size_t kRoomForADatagram = 1 << 14;

// A block's text is mapped when its thread first traces, not kept in the thread's own storage,
// which is cleared (and so taken) whole for every thread that starts: a thread that traces
// little, or nothing, takes the pages its lines fill, no more.
char* map_block_text() {
    void* const text = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (text != MAP_FAILED) return static_cast<char*>(text);
    static constexpr char kNoRoom[] = "midi-osc-proxy: no memory for a thread's trace\n";
    if (write(STDERR_FILENO, kNoRoom, sizeof kNoRoom - 1) < 0) {
        // Nothing left to tell it with.
    }
    std::abort();
}

struct block_t {
    size_t used = 0;
    // While a decoded message is printed under --timestamps: its stamp, put at every line start.
    const char* stamp = nullptr;
    bool at_line_start = false;
    char* const text = map_block_text();

    block_t() = default;
    block_t(const block_t&) = delete;
    block_t& operator=(const block_t&) = delete;
    // The main thread's block outlives its destruction: what exit flushes is still in it.
    ~block_t() {
        if (gettid() != getpid()) munmap(text, kBlockSize);
    }
};

thread_local block_t block;

// Set by trace_init before any other thread runs; read only afterwards.
bool in_blocks = false;

void pass_block() {
    if (block.used == 0) return;
    if (in_blocks) {
        trace_output_write({block.text, block.used});
    } else {
        std::fwrite(block.text, 1, block.used, stdout);
    }
    block.used = 0;
}

// The end of a line, or of a decoded message's lines. Without trace_init every line goes to
// standard output's buffer at once, as the unit tests read it; a sink that wants each line on
// its own (a journal) hands it over here.
void end_line() {
    if (!in_blocks) pass_block();
}

void append(const char* data, size_t size) {
    while (size != 0) {
        if (block.used == kBlockSize) pass_block();
        const size_t piece = std::min(size, kBlockSize - block.used);
        std::memcpy(block.text + block.used, data, piece);
        block.used += piece;
        data += piece;
        size -= piece;
    }
}

void append(std::string_view text) { append(text.data(), text.size()); }

// Room for `size` bytes at the block's end, handing the block over first where it has less.
char* room_for(size_t size) {
    if (kBlockSize - block.used < size) pass_block();
    return block.text + block.used;
}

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

void put_stamp() {
    if (!trace_timestamps) return;
    char stamp[kStampSize];
    current_stamp(stamp);
    append(stamp, kStampSize - 1);
}

// Text of a decoded message from the codec, with the message's stamp at every line start while one
// is set; text printed with printf (never stamped).
void append_stamped(const char* data, size_t size) {
    if (block.stamp == nullptr) {
        append(data, size);
        return;
    }
    const char* const end = data + size;
    while (data != end) {
        if (block.at_line_start) append(block.stamp, kStampSize - 1);
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* const piece_end = newline != nullptr ? newline + 1 : end;
        append(data, static_cast<size_t>(piece_end - data));
        block.at_line_start = newline != nullptr;
        data = piece_end;
    }
}

void write_message_text(void*, const char* text, size_t length) { append_stamped(text, length); }

ssize_t write_to_block(void*, const char* data, size_t size) {
    append_stamped(data, size);
    return static_cast<ssize_t>(size);
}

// Once trace_init has run, standard output itself: unbuffered, so that what any thread prints with
// printf lands in its own block at once, in order with its trace lines. Opened once for the life
// of the process.
std::FILE* open_block_stream() {
    cookie_io_functions_t functions{};
    functions.write = write_to_block;
    std::FILE* const stream = fopencookie(nullptr, "w", functions);
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

std::FILE* block_stream() {
    static std::FILE* const stream = open_block_stream();
    return stream;
}

void put_formatted(const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    const size_t room = kBlockSize - block.used;
    int length = std::vsnprintf(block.text + block.used, room, format, arguments);
    if (length >= 0 && static_cast<size_t>(length) >= room) {
        pass_block();
        length = std::vsnprintf(block.text, kBlockSize, format, again);
        length = std::min(length, static_cast<int>(kBlockSize - 1));
    }
    va_end(again);
    if (length > 0) block.used += static_cast<size_t>(length);
}

void print_line(const char* format, va_list arguments) {
    put_stamp();
    put_formatted(format, arguments);
    end_line();
}

void exit_flush() { pass_block(); }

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
    put_stamp();
    append(before);
    KAVREL_OSC_FormatEscaped({write_message_text, nullptr}, received.data(), received.size());
    append(after);
    end_line();
}

void trace_midi_line(const char* head, const char* tag, std::span<const uint8_t> bytes) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    if (!trace_enabled) return;
    put_stamp();
    append(head);
    append(tag);
    char* const start = room_for(2 + 3 * bytes.size());
    char* p = start;
    *p++ = ']';
    for (const uint8_t byte : bytes) {
        *p++ = ' ';
        *p++ = kHexDigits[byte >> 4];
        *p++ = kHexDigits[byte & 0x0F];
    }
    *p++ = '\n';
    block.used += static_cast<size_t>(p - start);
    end_line();
}

void trace_number_line(const char* before, uint64_t number, const char* after) {
    if (!trace_enabled) return;
    put_stamp();
    append(before);
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    append(digits, static_cast<size_t>(result.ptr - digits));
    append(after);
    end_line();
}

void trace_message(const osc_method_args_t* args, uint32_t method_arg) {
    if (!trace_enabled) return;
    char stamp[kStampSize];
    if (trace_timestamps) {
        current_stamp(stamp);
        block.stamp = stamp;
        block.at_line_start = true;
    }
    KAVREL_OSC_FormatDebugMessage({write_message_text, nullptr}, args, method_arg);
    block.stamp = nullptr;
    end_line();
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

int format_drop_notice(std::span<char> text, uint64_t lines) {
    char stamp[kStampSize] = "";
    if (trace_timestamps) current_stamp(stamp);
    return std::snprintf(text.data(), text.size(), "%s### Trace: %llu lines dropped - standard output was not read in time\n",
                         stamp, static_cast<unsigned long long>(lines));
}

void trace_init() {
    std::FILE* const stream = block_stream();
    if (stream == nullptr) return;  // out of memory at start-up: standard output as it is
    std::fflush(stdout);
    stdout = stream;
    in_blocks = true;
    std::atexit(exit_flush);
}

void trace_start() {
    if (in_blocks) trace_output_start();
}

trace_output_end_t trace_stop() {
    if (!in_blocks) return {};
    pass_block();
    return trace_output_stop(1000);
}

void trace_flush() {
    pass_block();
    if (!in_blocks) std::fflush(stdout);
}

void trace_flush_if_full() {
    if (kBlockSize - block.used < kRoomForADatagram) trace_flush();
}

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
