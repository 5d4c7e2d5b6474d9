// The ALSA sequencer as a client of the proxy's own sees it, beside PortMidi's client: that
// client's port is subscribed to the sequencer's announce port, so it learns at once of every
// client and port that comes, goes or changes (PortMidi itself reports none of this). It also
// answers whether a port of a given name is there now, which is how the proxy follows a device
// by the name it had at start.
//
// The descriptor is an ordinary poll descriptor (POLLIN): a loop waits on it beside its others.
// The same client also writes to a device's port when PortMidi's output cannot (sequencer_write).
// Opened and closed by the main thread before and after the other threads run; used under the
// output lock. The test double replaces this module at link time (tests/support/).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "device_names.h"
#include "midi_port.h"

// Opens the client and subscribes it to the announcements. 0, or -1 when there is no sequencer
// (the proxy then learns of a lost device only from a failed write).
int32_t sequencer_watch_open() REQUIRES(output_mutex);

// Closes the client; does nothing when it is not open.
void sequencer_watch_close() REQUIRES(output_mutex);

// The descriptor to wait on for announcements, or -1 when the client is not open. It changes only
// while no other thread runs, so it is read without the lock.
int sequencer_watch_descriptor();

// Reads every announcement waiting, without blocking; true when any client or port came, went or
// changed since the last call, but for the proxy's own clients (PortMidi's, which each reopen
// replaces, and the wake-up's): a reopen must not be news that asks for another.
bool sequencer_watch_take_changes() REQUIRES(output_mutex);

// Whether, among the changes taken since the last call, a port of another client came or changed
// (or announcements were lost): only then can a device that no name tells yet have appeared.
bool sequencer_watch_ports_came() REQUIRES(output_mutex);

// Whether the sequencer has a port named `name` that PortMidi would list in that direction (an
// output: others may write to it; an input: others may read from it), and where it is, in one
// look: *address is its client and port number (client * 256 + port), or -1 when there is no such
// port or more than one (the name tells them apart no more). A client that comes back after the
// others kept theirs gets its old number again. Without a client: true with -1, so that nothing
// is taken for gone that cannot be checked.
bool sequencer_find_device(midi_direction direction, std::string_view name, int32_t* address) REQUIRES(output_mutex);

// One device looked for by sequencer_find_devices: the direction and name asked, and what was
// found, as sequencer_find_device says it.
struct device_query_t {
    midi_direction direction;
    std::string_view name;
    bool present;
    int32_t address;
};

// sequencer_find_device for several devices in one look at the sequencer's ports: at each
// announcement every device is looked for, on the main thread that also plays what arrives for
// the outputs, so one pass over the clients serves them all.
void sequencer_find_devices(std::span<device_query_t> queries) REQUIRES(output_mutex);

// Whether the sequencer has a port that PortMidi would list in that direction (see
// sequencer_find_device) and that `fits`, given as PortMidi would describe it (its interface and
// name). Without a client: true, so that nothing is ruled out that cannot be checked.
bool sequencer_any_port(midi_direction direction, bool (*fits)(const PmDeviceInfo& listed, const void* context),
                        const void* context) REQUIRES(output_mutex);

// Each port of the sequencer's as PortMidi's scan would list it, in its order (the clients' and
// ports' numbers; a port's output side before its input side), as one device of one direction
// each, with its address, until `visit` returns true: that address then, else -1 (also without a
// client). The proxy's own clients are not listed.
int32_t sequencer_visit_listed(bool (*visit)(const PmDeviceInfo& listed, int32_t address, void* context), void* context)
    REQUIRES(output_mutex);

// Writes MIDI bytes, one short message (its status byte first, the bytes after the message are
// not looked at) or one whole SysEx, from this client straight to the port at `address`, as
// events delivered at once: nothing is buffered, so a write that fails leaves nothing behind. A
// port whose queue is full is given up to 2 ms when `patient` (not for a device already failing).
// 0, or a negative errno (-ENODEV without a client).
int32_t sequencer_write(int32_t address, std::span<const uint8_t> bytes, bool patient) REQUIRES(output_mutex);
