// What the files of the device life (device_life.h) share: each device's record, the tables of
// them, and the functions one file calls in another. No module outside those files includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_events.h"
#include "midi_direction.h"
#include "midi_port.h"

namespace device_table {

// Room for PortMidi's interface and device names, which are far shorter.
constexpr std::size_t kNameSize = 128;
constexpr uint32_t kHostErrorTextSize = 256;

enum class device_state : uint8_t {
    chosen,       // not opened yet
    open,         // its stream is open
    gone,         // lost; opened again when a port of its name appears
    unavailable,  // could not be opened at start: not followed
};

// A device --wait was to wait for that no scan had listed yet: found by what the command line
// said (a part of its name, a number, or any device of its direction), then followed by its name.
struct awaited_t {
    bool pending;
    char part[kNameSize];  // empty: by number
    int32_t number;        // -1 with no part: the first device of the direction
};

struct midi_device_t {
    char interf[kNameSize];
    char name[kNameSize];
    int32_t number;       // PortMidi's number for it now
    int32_t scan_number;  // its number in PortMidi's last scan, kept while it is gone; -1: not in it
    int32_t address;      // the sequencer address its stream reads or writes; -1: not known
    int32_t scan_address; // its address in PortMidi's last scan, where a PortMidi stream opens; -1: not known
    int32_t seen_address; // the address of a port of its name at the last look; -1: none or not known
    device_state state;
    bool present;        // whether the sequencer had a port of its name at the last look
    bool write_failing;  // an outage of writes is reported and not yet over
    bool virtual_port;   // the proxy's own port (virtual_ports.h): neither PortMidi's nor followed
    bool served;         // back after it went, and taken by the proxy's own clients (port_serving)
    awaited_t awaited;
};

// When the implementation that serves a device (midi_port.h) is asked for.
enum class serving_moment : uint8_t {
    at_scan,    // PortMidi's scan lists it: at start, and at each new scan
    on_return,  // its port is back after it went (wherever it is now), and no new scan is made
    in_use,     // it is open: what reads it or writes to it now
};

// Which implementation serves a device: the one place this is decided (port_choice.cpp).
port_backend port_serving(midi_direction direction, const midi_device_t& device, serving_moment moment)
    REQUIRES(output_mutex);

struct direction_t {
    midi_device_t devices[kMaxSlots];
};

// The slot table (device_slots.cpp).
extern direction_t inputs GUARDED_BY(output_mutex);
extern direction_t outputs GUARDED_BY(output_mutex);
extern uint32_t input_count;
extern uint32_t output_count;
direction_t& devices_of(midi_direction direction) REQUIRES(output_mutex);
uint32_t& count_of(midi_direction direction);
void copy_name(char (&to)[kNameSize], const char* from);
uint32_t slot_of(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex);
void print_device_line(midi_direction direction, const midi_device_t& device, const char* what) REQUIRES(output_mutex);
midi_port_t port_of(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex);
void set_port(midi_direction direction, uint32_t slot, const midi_port_t& port) REQUIRES(output_mutex, midi_streams_mutex);
void note_address(midi_direction direction, midi_device_t& device) REQUIRES(output_mutex);
bool any_input_open() REQUIRES(output_mutex);
bool number_taken(midi_direction direction, const midi_device_t& device, int32_t number) REQUIRES(output_mutex);
bool address_taken(midi_direction direction, const midi_device_t& device, int32_t address) REQUIRES(output_mutex);
bool followed(const midi_device_t& device);
void tell(void (*hook)());

// Opening and closing each device's port, and PortMidi's new scan (device_streams.cpp).
PmError open_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex);
void close_port_of(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex);
void close_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex);
void forget_host_error();
void close_direction(midi_direction direction) REQUIRES(output_mutex, midi_streams_mutex);
void forget_virtual_streams() REQUIRES(output_mutex, midi_streams_mutex);
void reopen_all() REQUIRES(output_mutex);
int32_t open_input_devices() REQUIRES(output_mutex, midi_streams_mutex);
void open_output_devices() REQUIRES(output_mutex, midi_streams_mutex);

// --wait's devices (awaited_devices.cpp).
int32_t find_awaited(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex);
void take_awaited_name(midi_device_t& device);
bool some_awaited(midi_direction direction) REQUIRES(output_mutex);
// Whether the device is awaited with no part of a name: by number, or any device of its direction.
bool awaited_unnamed(const midi_device_t& device);
// What PortMidi's scan made now lists, for take_unnamed_port: at start and after each new scan.
void note_scan() REQUIRES(output_mutex);
// A device awaited with no part of a name, among the ports of other programs that came since
// PortMidi's last scan, numbered on from its devices in its order (sequencer_visit_listed): the
// one at its number, or any device: the first of its direction no other device has. That port
// becomes the device, known by its name and address from then on, not yet open; the address,
// or -1 when there is none.
int32_t take_unnamed_port(midi_direction direction, midi_device_t& device) REQUIRES(output_mutex);
int print_awaited_label(char* text, std::size_t size, midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex);
void report_awaited(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex);

// The devices' coming and going (hotplug.cpp).
void open_requests();
void close_requests();
void ask_for_rescan();
// Whether the calling thread is the one that opened the devices and tends them (the main thread).
bool on_tending_thread();
void take_presence(midi_direction direction) REQUIRES(output_mutex);

// The output writer (output_writer.cpp).
extern bool portmidi_output_blocked GUARDED_BY(output_mutex);

// The hooks (device_life.cpp).
extern device_events_t events;

}  // namespace device_table
