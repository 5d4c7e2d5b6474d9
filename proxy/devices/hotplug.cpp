// The devices' coming and going: at the sequencer's news, a device gone is closed alone and one back
// is served by the proxy's own clients, opened again where it was, or, where neither can be, left
// to a new scan; and what the other threads ask of the main thread.
#include "device_life.h"
#include "device_table.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <thread>

#include "eventfd.h"
#include "sequencer_watch.h"
#include "served_inputs.h"
#include "trace.h"

using namespace device_table;

namespace {

// What the other threads leave to the main thread: a thread that writes (the scheduler) never
// scans PortMidi's devices itself, which closes every stream, reads the inputs and tells the
// service manager. It asks, through an eventfd in the receive loop's wait, and goes on.
struct requests_t {
    int fd = -1;                      // made by open_devices, closed by close_devices
    std::atomic<bool> rescan{false};  // a new scan is asked for
    std::thread::id tending_thread;   // the thread that opened the devices and tends them
};

requests_t requests;

// A device whose port went: its port alone is closed, the others go on. What PortMidi holds for
// an input is sent on first.
void close_gone(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    if (is_input(direction)) tell(events.reopen_starts);
    midi_device_t& device = devices_of(direction).devices[slot];
    close_port_of(direction, slot);
    forget_host_error();
    device.state = device_state::gone;
    print_device_line(direction, device, "is gone - waiting for it to come back");
}

// A device back at the address PortMidi's last scan saw it at: that scan still knows that address
// under the device's number there, so it opens again without a new scan. False when it cannot.
bool reopen_in_place(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    midi_device_t& device = devices_of(direction).devices[slot];
    if (device.seen_address < 0 || device.seen_address != device.scan_address || device.scan_number < 0) return false;
    if (number_taken(direction, device, device.scan_number)) return false;
    // The first input open starts PortMidi's queue, which sends its output buffer on: the message
    // that blocks it could reach the device back at that address, late. A new scan drops it.
    if (is_input(direction) && portmidi_output_blocked && !any_input_open()) return false;
    device.number = device.scan_number;
    if (open_device(direction, slot) != pmNoError) {
        device.number = -1;
        forget_host_error();
        return false;
    }
    device.address = device.seen_address;
    device.state = device_state::open;
    device.write_failing = false;
    print_device_line(direction, device, "is back.");
    return true;
}

// A device back, wherever it is now, taken by the proxy's own clients (port_serving says when):
// the served inputs' client reads it (served_inputs.h), the watch's writes to it
// (sequencer_write), and it keeps its number and name. False when it cannot be served.
bool serve_device(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    midi_device_t& device = devices_of(direction).devices[slot];
    if (is_input(direction) && serve_input(slot, device.seen_address) < 0) return false;
    device.served = true;
    device.number = device.scan_number;
    device.address = device.seen_address;
    set_port(direction, slot, is_input(direction) ? own_input_port(slot, device.address) : own_output_port(device.address, true));
    device.state = device_state::open;
    device.write_failing = false;
    print_device_line(direction, device, "is back.");
    return true;
}

// A device whose port is back: served by the proxy's own clients, or, where port_serving gives
// it to PortMidi or they cannot serve it, opened again where it was. False when neither can be
// done (PortMidi must scan again).
bool take_back(midi_direction direction, uint32_t slot) REQUIRES(output_mutex, midi_streams_mutex) {
    const midi_device_t& device = devices_of(direction).devices[slot];
    const bool own = port_serving(direction, device, serving_moment::on_return) == port_backend::own_client;
    return (own && serve_device(direction, slot)) || reopen_in_place(direction, slot);
}

// What one look at the sequencer finds for a direction: a device gone is closed, one back is
// served by the proxy's own clients (or, where they cannot, opened again where it was). True
// when one came back and neither could be done (PortMidi must scan again);
// *touched when a stream of the direction was closed or opened. `found` holds what the look found
// for each followed device of the direction, in order (look_for_devices).
bool tend_direction(midi_direction direction, const device_query_t*& found, bool* touched)
    REQUIRES(output_mutex, midi_streams_mutex) {
    bool rescan = false;
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        midi_device_t& device = devices_of(direction).devices[slot];
        if (!followed(device)) continue;
        const bool present = found->present;
        const int32_t address = found->address;
        ++found;
        if (present == device.present && address == device.seen_address) continue;
        device.present = present;
        device.seen_address = address;
        // A port of its name at another address is the device started again, gone and back at
        // once: the stream on the old address reaches nothing any more.
        const bool moved = address >= 0 && device.address >= 0 && address != device.address;
        if (device.state == device_state::open && (!present || moved)) {
            close_gone(direction, slot);
            *touched = true;
        }
        if (device.state != device_state::gone || !present) continue;
        if (take_back(direction, slot)) {
            *touched = true;
        } else {
            rescan = true;
        }
    }
    return rescan;
}

// Whether each followed device's port is there, and where, inputs first: one look at the
// sequencer's ports for all of them, made at every announcement on the thread that also plays
// what arrives for the outputs, and before the streams lock, which would hold up the inputs'
// reading meanwhile. How many devices were looked for.
std::size_t look_for_devices(std::span<device_query_t, 2 * kMaxSlots> queries) REQUIRES(output_mutex) {
    std::size_t count = 0;
    for (const midi_direction direction : {midi_direction::input, midi_direction::output}) {
        for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
            const midi_device_t& device = devices_of(direction).devices[slot];
            if (followed(device)) queries[count++] = device_query_t{direction, device.name, false, -1};
        }
    }
    sequencer_find_devices(queries.first(count));
    return count;
}

// Each device awaited by number, or as any device of a direction, looks among the ports that came
// since PortMidi's last scan (take_unnamed_port), in the same pass over the ports as the others
// before the streams lock; the slots of those found, one bit each.
uint32_t take_unnamed_ports(midi_direction direction) REQUIRES(output_mutex) {
    uint32_t taken = 0;
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        midi_device_t& device = devices_of(direction).devices[slot];
        if (awaited_unnamed(device) && take_unnamed_port(direction, device) >= 0) taken |= 1u << slot;
    }
    return taken;
}

// The devices found so are served by the proxy's own clients, as a device back is: the streams
// open stay as they are. True when one could not be served (PortMidi must scan); *touched when
// one was opened.
bool serve_taken(midi_direction direction, uint32_t taken, bool* touched) REQUIRES(output_mutex, midi_streams_mutex) {
    bool rescan = false;
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        if ((taken & 1u << slot) == 0 || devices_of(direction).devices[slot].state != device_state::gone) continue;
        const midi_device_t& device = devices_of(direction).devices[slot];
        const bool own = port_serving(direction, device, serving_moment::on_return) == port_backend::own_client;
        if (own && serve_device(direction, slot)) {
            *touched = true;
        } else {
            rescan = true;
        }
    }
    return rescan;
}

// The sequencer's news: each device that went is closed on its own, each that came back served on
// its own; true when PortMidi must scan again.
bool tend_each_device(bool ports_came) REQUIRES(output_mutex) {
    // Found now, they are looked for by their names below like the devices followed.
    const uint32_t inputs_taken = ports_came ? take_unnamed_ports(midi_direction::input) : 0;
    const uint32_t outputs_taken = ports_came ? take_unnamed_ports(midi_direction::output) : 0;
    device_query_t queries[2 * kMaxSlots];
    look_for_devices(queries);
    const device_query_t* found = queries;
    const lock_holder streams(midi_streams_mutex);
    bool inputs_touched = false;
    bool outputs_touched = false;
    // Both directions are looked at, whatever the first one says.
    const bool inputs_rescan = tend_direction(midi_direction::input, found, &inputs_touched);
    const bool outputs_rescan = tend_direction(midi_direction::output, found, &outputs_touched);
    const bool inputs_taken_rescan = serve_taken(midi_direction::input, inputs_taken, &inputs_touched);
    const bool outputs_taken_rescan = serve_taken(midi_direction::output, outputs_taken, &outputs_touched);
    // A device awaited by a part of its name has no port name to look for yet: a port whose name
    // holds the part may be it, which only a new scan of PortMidi's can tell (its name as
    // PortMidi has it). A port or client that went cannot be, nor a port whose name does not
    // hold the part.
    const bool rescan =
        inputs_rescan || outputs_rescan || inputs_taken_rescan || outputs_taken_rescan ||
        (ports_came && (some_awaited(midi_direction::input) || some_awaited(midi_direction::output)));
    // The input's wake-up follows the inputs once the lock is let go (a rescan tells it itself).
    if (inputs_touched && !rescan) tell(events.reopen_ends);
    if (inputs_touched || outputs_touched) trace_flush();
    return rescan;
}

}  // namespace

namespace device_table {

void open_requests() {
    requests.tending_thread = std::this_thread::get_id();
    requests.rescan.store(false, std::memory_order_relaxed);
    if (requests.fd < 0) requests.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void close_requests() {
    if (requests.fd >= 0) close(requests.fd);
    requests.fd = -1;
    requests.rescan.store(false, std::memory_order_relaxed);
}

bool on_tending_thread() { return std::this_thread::get_id() == requests.tending_thread; }

void ask_for_rescan() {
    requests.rescan.store(true, std::memory_order_release);
    if (requests.fd >= 0) signal_eventfd(requests.fd);
}

// Looks whether each device's port is there, and where (all of them, at start).
void take_presence(midi_direction direction) REQUIRES(output_mutex) {
    for (uint32_t slot = 0; slot < count_of(direction); ++slot) {
        midi_device_t& device = devices_of(direction).devices[slot];
        if (device.virtual_port) continue;
        device.present = sequencer_find_device(direction, device.name, &device.seen_address);
    }
}

}  // namespace device_table

void tend_devices() {
    const lock_holder output(output_mutex);
    const bool changed = sequencer_watch_take_changes();
    // Taken at every look, so that it tells of this look's changes only.
    const bool ports_came = sequencer_watch_ports_came();
    if (changed && tend_each_device(ports_came)) reopen_all();
}

int devices_request_descriptor() { return requests.fd; }

void serve_device_requests() {
    empty_eventfd(requests.fd);
    if (!requests.rescan.exchange(false, std::memory_order_acquire)) return;
    const lock_holder output(output_mutex);
    // A scan made since (for the sequencer's news) has unblocked PortMidi already.
    if (portmidi_output_blocked) reopen_all();
}
