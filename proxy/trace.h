// The per-message trace: "###" lines for datagrams, "[MIDI_OUT]" and "[MIDI_IN]" lines, the
// decoded message, "Original Path:" and ">>>". --quiet turns all of it off; start-up lines,
// errors and prompts are printed directly and always appear.
//
// Standard output is fully buffered and flushed once per datagram handled and once per poll
// that printed, so the trace still streams (into a pipe too) without a system call per line.
#pragma once

#include <cstdint>

#include "kavrel_osc.h"

// Cleared by --quiet before the proxy starts; read-only afterwards.
extern bool trace_enabled;

[[gnu::format(printf, 1, 2)]] void trace_line(const char* format, ...);

// The decoded message, as every handler prints it before it acts.
inline void trace_message(const osc_method_args_t* args, uint32_t method_arg) {
    if (trace_enabled) KAVREL_OSC_SendDebugMessage(args, method_arg);
}

// Sets up the buffering described above; called once at start-up.
void trace_init();

// Hands what has been printed to the system: after a datagram, after a poll, before blocking.
void trace_flush();
