// What the tests of the trace reach beyond its interface (trace.h).
#pragma once

#include <cstdint>

#include "trace.h"

// The stamp before a trace line ("HH:MM:SS.mmm " and its terminating zero) for the local time at
// `seconds`, `milliseconds` past it (0 to 999).
void format_stamp(char (&stamp)[kStampSize], int64_t seconds, int32_t milliseconds);
