// The per-message trace: "###" lines for datagrams, "[MIDI_OUT]" and "[MIDI_IN]" lines, the
// decoded message, "Original Path:" and ">>>". --quiet turns all of it off; start-up lines,
// errors and prompts are printed directly and always appear.
//
// Each thread gathers what it traces in a block of its own, and hands the block over whole once
// per wake-up (trace_flush: after the datagrams waiting, after a read of the inputs), so the
// trace streams without a system call per line, a datagram's lines and a read's stay together,
// and no line of one thread lands among another's. Where the blocks go, and how the MIDI never
// waits for the reader of standard output: base/trace_output.h. Once trace_init has run, what
// is printed with printf lands in the calling thread's block too, in its order.
//
// --timestamps puts the local wall-clock time, "HH:MM:SS.mmm ", before every trace line; the
// lines of one decoded message carry the same time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kavrel_osc.h"
#include "settings.h"
#include "trace_output.h"

[[gnu::format(printf, 1, 2)]] void trace_line(const char* format, ...);

// A trace line that shows text received from a datagram: `before`, the text escaped as the codec
// prints received text (KAVREL_OSC_PrintEscaped), then `after`, which ends the line.
void trace_received(const char* before, std::string_view received, const char* after);

// "<head><tag>] 94 3C 64\n": MIDI bytes in upper-case hex, as "[MIDI_OUT 2] 92 3E 66".
void trace_midi_line(const char* head, const char* tag, std::span<const uint8_t> bytes);

// "<before><number><after>", as "### Received 20 bytes\n".
void trace_number_line(const char* before, uint64_t number, const char* after);

// The decoded message, as every handler prints it before it acts.
void trace_message(const osc_method_args_t* args, uint32_t method_arg);

// A line that --quiet does not leave out (an error, the totals), printed whole; stamped like the
// trace under --timestamps.
[[gnu::format(printf, 1, 2)]] void report_line(const char* format, ...);

// "HH:MM:SS.mmm " and its terminating zero: the stamp before a trace line.
inline constexpr int kStampSize = 14;

// Called once at start-up, before any other thread: from here on the trace and what is printed
// with printf go into the threads' blocks. Without it (the unit tests) every line goes straight
// to standard output's own buffer.
void trace_init();

// Standard output is the journal (a service's): called instead of trace_init, before any thread
// starts. There are no blocks then: every line is handed over as it is written, and the journal
// learns each line's priority from a prefix it strips (SyslogLevelPrefix): "<3>" for an error (a
// line beginning "ERROR", the "Reason:" that follows one, PortMidi's error text), "<4>" for a
// device gone or a datagram that is no OSC; other lines get the unit's default.
void trace_to_journal();

// The priority prefix trace_to_journal puts before a line that begins with `start` ("" for none).
const char* journal_priority(std::string_view start);

// From the start of the session to its end, no thread that moves MIDI waits for the reader of
// standard output (trace_output.h). trace_stop hands over the calling thread's block, waits a
// second at most for what is queued and tells what was not written. Neither does anything
// without trace_init.
void trace_start();
trace_output_end_t trace_stop();

// Hands the calling thread's block over: after the datagrams waiting, after a read of the inputs,
// before waiting for the next input.
void trace_flush();

// After each datagram: hands the block over only when it could not hold another datagram's lines.
void trace_flush_if_full();
