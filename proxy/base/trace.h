// The per-message trace: "###" lines for datagrams, "[MIDI_OUT]" and "[MIDI_IN]" lines, the
// decoded message, "Original Path:" and ">>>". --quiet turns all of it off; start-up lines,
// errors and prompts are printed directly and always appear.
//
// Standard output is fully buffered and flushed once per datagram handled and once per read of
// the inputs that printed, so the trace still streams (into a pipe too) without a system call per
// line.
//
// --timestamps puts the local wall-clock time, "HH:MM:SS.mmm ", before every trace line. Every
// thread of the proxy may trace: a stamped line is printed under standard output's lock, stamp and
// text in one piece, and the lines of one decoded message stay together.
#pragma once

#include <cstdint>
#include <string_view>

#include "kavrel_osc.h"
#include "settings.h"

[[gnu::format(printf, 1, 2)]] void trace_line(const char* format, ...);

// A trace line that shows text received from a datagram: `before`, the text escaped as the codec
// prints received text (KAVREL_OSC_PrintEscaped), then `after`, which ends the line.
void trace_received(const char* before, std::string_view received, const char* after);

// The decoded message with a time stamp before each of its lines.
void trace_stamped_message(const osc_method_args_t* args, uint32_t method_arg);

// The decoded message, as every handler prints it before it acts.
inline void trace_message(const osc_method_args_t* args, uint32_t method_arg) {
    if (!trace_enabled) return;
    if (trace_timestamps) {
        trace_stamped_message(args, method_arg);
    } else {
        KAVREL_OSC_SendDebugMessage(args, method_arg);
    }
}

// A line that --quiet does not leave out (an error, the totals), printed whole; stamped like the
// trace under --timestamps.
[[gnu::format(printf, 1, 2)]] void report_line(const char* format, ...);

// "HH:MM:SS.mmm " for the local time at `seconds`, `milliseconds` past it (0 to 999), with its
// terminating zero: the stamp before a trace line.
inline constexpr int kStampSize = 14;
void format_stamp(char (&stamp)[kStampSize], int64_t seconds, int32_t milliseconds);

// Sets up the buffering described above; called once at start-up.
void trace_init();

// Standard output is the journal (a service's): every line is handed over as it is written, and
// the journal learns each line's priority from a prefix it strips (SyslogLevelPrefix): "<3>" for
// an error (a line beginning "ERROR", the "Reason:" that follows one, PortMidi's error text),
// "<4>" for a device gone
// or a datagram that is no OSC; other lines get the unit's default. Called once, after trace_init,
// before any thread starts.
void trace_to_journal();

// The priority prefix trace_to_journal puts before a line that begins with `start` ("" for none).
const char* journal_priority(std::string_view start);

// Hands what has been printed to the system: after a datagram, after a read of the inputs, before
// blocking.
void trace_flush();
