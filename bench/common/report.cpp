/*
 * Formats figures and prints Markdown table rows to standard output. Callers print the header
 * first and then the rows, since a row carries no heading of its own. format() builds the cell
 * text, and print_row writes whatever cells it is given without escaping them, so a "|" inside one
 * would split it.
 */
#include "report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace bench {

std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    // vsnprintf returns the full length even when it had to cut the text, so the length is capped
    // at the 511 characters buf can hold: a 600-character result yields 511. A negative return, an
    // error, yields an empty string.
    return std::string(buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));
}

std::string p50_p99_max(const stats_t& s) { return format("%.1f / %.1f / %.1f µs", s.p50, s.p99, s.max); }

std::string p50_p99(const stats_t& s) { return format("%.1f / %.1f µs", s.p50, s.p99); }

const char* mark(bool met) { return met ? "met" : "**missed**"; }

void print_header(std::string_view measure, std::string_view floor) {
    std::printf("\n| %.*s | figure | %.*s | ratio | target |\n|---|---:|---:|---:|---|\n",
                static_cast<int>(measure.size()), measure.data(), static_cast<int>(floor.size()), floor.data());
}

void print_row(std::string_view measure, std::string_view figure, std::string_view floor, std::string_view ratio,
               std::string_view target) {
    for (const std::string_view cell : {measure, figure, floor, ratio, target}) {
        if (cell.empty()) {
            std::fputs("| ", stdout);
        } else {
            std::printf("| %.*s ", static_cast<int>(cell.size()), cell.data());
        }
    }
    std::fputs("|\n", stdout);
}

void print_timer_row(double percent_of_core) {
    // Floor, ratio and target are left to their defaults and print as empty cells.
    print_row("a bare 1 ms timer thread (select loop, empty callback)", format("%.2f %% of one core", percent_of_core));
}

}  // namespace bench
