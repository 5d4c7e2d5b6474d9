// A test double of the PortMidi and PortTime functions the proxy calls. Linked instead of the
// real libraries, it offers fixed devices, records every event and SysEx written, plays back
// scripted input (short messages, SysEx split into 4-byte events as PortMidi delivers them, read
// errors) stamped with PortTime's clock as they are fed, and runs the timer callback on a thread of
// its own, every millisecond; Pt_Time counts milliseconds from Pt_Start, on the steady clock.
// It follows the PortMidi it is built against: that one's types, its error texts (read from the
// real library when the build is configured: 217 quotes them, 2.x does not), and on 2.x the names
// an open asks for PortMidi's sequencer client and its stream's port (portmidi_client_name,
// portmidi_port_name).
//
// Devices (after Pm_Initialize; before it the library has none, like one not yet set up):
//   0  "Double", "Keys In"     input, the default input
//   1  "Double", "Synth Out"   output, the default output
//   2  "Double", "Pads In"     input
//   3  "Double", "Lights Out"  output
//   4  "Double", "Drums In"    input     } offered only when asked for (offer_devices, the devices
//   5  "Double", "Bass Out"    output    } file), for more than two devices a direction
//   6  "Double", "Wind In"     input     }
//   7  "Double", "Strings Out" output    }
//   8  "Double", "Synth Out"   output    } a second one of the same name
//
// Devices come and go like ALSA clients: unplug(d) takes fake device d away at once (its streams
// read nothing and fail every write, its port is gone from the sequencer), plug(d) brings it back
// as a new client (at a new sequencer address), plug_in_place(d) at the address it had (its
// client number was still free); each makes the sequencer watch's descriptor readable. PortMidi's
// list changes only at the next Pm_Initialize, where a device plugged back comes after the others,
// under a new number; until then a device opens under its old number only at its old address.
// As PortMidi on ALSA (while the double's sequencer watch is open), a failed write blocks the
// output buffer all streams share: every later write, to any device, fails until Pm_Terminate. What the proxy writes around PortMidi, through
// the watch's client (sequencer_write), is recorded with the rest (calls: SEQUENCER_WRITE ..,
// SEQUENCER_SYSEX .., SEQUENCER_WRITE_FAILED); writes a failure was asked for fail there too.
// The sequencer watch (proxy/devices/sequencer_watch.h) is part of the double, and so are the
// inputs read around PortMidi (proxy/devices/served_inputs.h): a served input reads the fake
// device at its address (what is fed to it; what is fed to no device while no PortMidi input is
// open), and is logged (calls: SERVE_INPUT <fake device>, SERVE_INPUT_FAILED, STOP_SERVING_INPUT).
//
// Process tests drive the double through the directory named by MIDI_OSC_PROXY_DOUBLE:
//   in          a FIFO (or file) of input lines, read while the input is open:
//                 MIDI 90 3C 64         one short message
//                 SYSEX F0 7E .. F7     a SysEx, delivered as 4-byte events
//                 ERROR -9999           one read error
//                 TO 2 MIDI 90 3C 64    any of these, on fake device 2 (else the first input opened)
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

inline constexpr int kDeviceCount = 9;

// Back to the state before Pm_Initialize: no streams, nothing queued or recorded.
void reset();

void feed_short(uint8_t status, uint8_t data1, uint8_t data2);
void feed_sysex(const std::vector<uint8_t>& bytes);  // split into 4-byte events, last one 0-padded
void feed_event(uint32_t message);                   // one raw event word
// One raw event word with the PortTime stamp given (the others carry Pt_Time() when fed).
void feed_event_at(uint32_t message, int32_t timestamp);
void feed_error(int32_t error, int times = 1);
// Input on one device, whichever inputs are open (the calls above feed the first one opened).
void feed_short_to(int fake_device, uint8_t status, uint8_t data1, uint8_t data2);
void feed_sysex_to(int fake_device, const std::vector<uint8_t>& bytes);

std::vector<written_t> written();
// What was written to one fake device.
std::vector<written_t> written_to(int fake_device);
// Pm_Read calls so far, whatever their result.
int reads();
// An eventfd that stands for PortMidi's own client's descriptor: each Pm_Read empties it, as
// PortMidi's read empties its client's queue in the kernel (-1: none).
void empty_on_read(int fd);
// Events fed but not read yet.
int pending();
// The call log (the same lines as the log file).
std::vector<std::string> calls();
// The name PortMidi's own sequencer client was given through the opens' system-dependent
// information (only PortMidi 2.x takes one), or "" while none named it.
std::string portmidi_client_name();
// The name the last open of that fake device's stream gave its port through the same information
// (PortMidi 2.x only), or "" while none named it.
std::string portmidi_port_name(int fake_device);

void set_timer_fails(bool fails);
// The fake devices offered from now on, as the devices file lists them (reset offers all four).
void offer_devices(const std::vector<int>& fake_devices);

void unplug(int fake_device);
void plug(int fake_device);
void plug_in_place(int fake_device);
// The sequencer's descriptor made readable without a change of devices (another client's port came).
void announce_change();
// The next `count` writes to a device that is there fail with pmHostError.
void fail_writes(int count);

}  // namespace pm_double
