// Where the trace's blocks go: standard output, without the MIDI ever waiting for its reader.
//
// Each thread gathers its trace lines in a block of its own (base/trace.cpp) and hands the block
// over whole, once per wake-up. Before trace_output_start (start-up, prompts, --list) a block is
// written at once, blocking, as any program writes its output. From trace_output_start on, no
// thread that moves MIDI blocks on the reader of standard output:
//   - a file or /dev/null is written at once: such a write does not wait for anyone;
//   - a pipe is written at once while it surely has room for the block (the pipe's size in pages
//     is known, and whether it was emptied is asked only when the pages the writes since could
//     have begun might fill it), otherwise the block is queued;
//   - a socket (the journal's stream) is written without waiting, what it does not take queued;
//   - anything else (a terminal, which Ctrl-S stops) is always queued.
// The queue is a fixed ring of whole blocks that a writer thread of its own empties, in writes of
// whole blocks that a pipe takes whole or not at all; a block that finds no room is dropped whole
// and its lines counted (trace_lines_dropped), and the next block that goes out is preceded by
// one line saying how many were dropped. The ring's pages are mapped as it fills and given back
// when it is empty again. A reader that goes away (EPIPE) ends the trace with one line on
// standard error; the proxy goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Examines `fd` (standard output) and, where blocks may have to wait, starts the writer thread.
// SIGPIPE is ignored from here on: a reader that goes away ends the trace, not the proxy.
// Returns 0, or -1 when the writer thread could not start (blocks are then written at once).
int32_t trace_output_start(int fd = 1);

// What became of the trace at its stop.
struct trace_output_end_t {
    uint64_t lines_not_written = 0;  // still queued when the patience ran out
    bool last_written = true;        // the last block handed over reached standard output
};

// Waits up to `patience_ms` for what is queued to be written, then lets the writer go: a writer
// stuck on a reader that does not read is left behind, the process ends without it, and what it
// had not written is counted. A block is written whole or not at all (in a pipe; a block longer
// than the pipe, a terminal or a socket may still be left cut).
trace_output_end_t trace_output_stop(int32_t patience_ms);

// The longest block that may be handed over (a thread's whole block, base/trace.cpp).
inline constexpr std::size_t kLongestBlock = 1 << 16;

// Hands over one block of whole lines, at most kLongestBlock bytes: written, queued or dropped
// whole.
void trace_output_write(std::span<const char> block);

// The trace lines dropped so far, said in the totals (base/totals.h), and back to zero (with the
// other totals, at start-up and in tests).
uint64_t trace_lines_dropped();
void reset_trace_lines_dropped();

// The line said in place of dropped lines, stamped under --timestamps:
//   "### Trace: 120 lines dropped - standard output was not read in time\n"
// Returns its length; `text` holds it from kDropNoticeSize on.
inline constexpr std::size_t kDropNoticeSize = 96;
int format_drop_notice(std::span<char> text, uint64_t lines);
