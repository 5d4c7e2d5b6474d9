// A test double of the PortMidi and PortTime functions the proxy calls. Linked instead of the
// real libraries, it offers fixed devices, records every event and SysEx written, plays back
// scripted input (short messages, SysEx split into 4-byte events as PortMidi delivers them, read
// errors) stamped with PortTime's clock as they are fed, and runs the timer callback on a thread of
// its own, every millisecond; Pt_Time counts milliseconds from Pt_Start, on the steady clock.
//
// Devices (after Pm_Initialize; before it the library has none, like one not yet set up):
//   0  "Double", "Keys In"     input, the default input
//   1  "Double", "Synth Out"   output, the default output
//   2  "Double", "Pads In"     input
//   3  "Double", "Lights Out"  output
//
// Process tests drive the double through the directory named by MIDI_OSC_PROXY_DOUBLE:
//   in          a FIFO (or file) of input lines, read while the input is open:
//                 MIDI 90 3C 64         one short message
//                 SYSEX F0 7E .. F7     a SysEx, delivered as 4-byte events
//                 ERROR -9999           one read error
//   log         every call that matters, one line each, appended as it happens:
//                 WRITE 90 3C 64 / SYSEX F0 .. F7 / OPEN_INPUT 0 / OPEN_OUTPUT 1 / PT_START /
//                 PT_STOP / CLOSE_INPUT / CLOSE_OUTPUT / INITIALIZE / TERMINATE
//   fail-timer  if present, Pt_Start fails
//   log-times   if present, each log line starts with the real-time clock's nanoseconds and a blank
//   devices     if present, the fake devices offered, by the numbers above (say "0 2": inputs
//               only; empty: none); PortMidi numbers them from 0 in that order
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pm_double {

struct written_t {
    bool sysex;                  // false: one short message
    std::vector<uint8_t> bytes;  // short: status, data1, data2; SysEx: F0 .. F7
    bool operator==(const written_t&) const = default;
};

inline constexpr int kDeviceCount = 4;

// Back to the state before Pm_Initialize: no streams, nothing queued or recorded.
void reset();

void feed_short(uint8_t status, uint8_t data1, uint8_t data2);
void feed_sysex(const std::vector<uint8_t>& bytes);  // split into 4-byte events, last one 0-padded
void feed_event(uint32_t message);                   // one raw event word
// One raw event word with the PortTime stamp given (the others carry Pt_Time() when fed).
void feed_event_at(uint32_t message, int32_t timestamp);
void feed_error(int32_t error, int times = 1);

std::vector<written_t> written();
// Pm_Read calls so far, whatever their result.
int reads();
// Events fed but not read yet.
int pending();
// The call log (the same lines as the log file).
std::vector<std::string> calls();

void set_timer_fails(bool fails);
// The fake devices offered from now on, as the devices file lists them (reset offers all four).
void offer_devices(const std::vector<int>& fake_devices);

}  // namespace pm_double
