// The drivers' reports: Markdown tables of five columns (measure, figure, floor, ratio, target),
// the figures formatted alike in every table of docs/performance.md.
#pragma once

#include <string>
#include <string_view>

#include "bench_support.h"

namespace bench {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "p50 / p99 / max µs"
std::string p50_p99_max(const stats_t& s);
// "p50 / p99 µs"
std::string p50_p99(const stats_t& s);

const char* mark(bool met);

// A blank line, the head of the table and its alignment row.
void print_header(std::string_view measure, std::string_view floor);
// Empty cells print as "| |".
void print_row(std::string_view measure, std::string_view figure, std::string_view floor = {},
               std::string_view ratio = {}, std::string_view target = {});
// The floor both drivers measure the proxy's idle CPU against.
void print_timer_row(double percent_of_core);

}  // namespace bench
