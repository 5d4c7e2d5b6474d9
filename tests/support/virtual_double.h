// A stand-in for the proxy's own sequencer ports (proxy/devices/virtual_ports.h), part of the
// PortMidi double: no sequencer, the same client and port names, and input fed by the tests as
// ALSA would hand it over (whole short messages, SysEx in pieces of any size), turned into events
// by the proxy's own virtual_events.h as the real module does. What is written is recorded.
//
// Client 128, port 0 the one others write to, port 1 the one they subscribe to.
#pragma once

#include <cstdint>
#include <vector>

#include "pm_double.h"

namespace virtual_double {

// Closed, nothing fed or recorded; the sequencer there again.
void reset();
// open_virtual_ports fails as where there is no sequencer.
void set_no_sequencer(bool missing);
void feed_short(const std::vector<uint8_t>& bytes);
void feed_sysex_piece(const std::vector<uint8_t>& bytes);
// The kernel dropped input (the next read reports an overflow).
void feed_overflow();
std::vector<pm_double::written_t> written();
// How many times the ports were opened.
int opened_count();

}  // namespace virtual_double
