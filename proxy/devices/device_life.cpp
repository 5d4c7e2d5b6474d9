#include "device_life.h"
#include "device_life_testing.h"

#include "device_table.h"

#include "sequencer_watch.h"
#include "served_inputs.h"

using namespace device_table;

namespace device_table {

device_events_t events{};

}  // namespace device_table

static_assert(kServedSlots == kMaxSlots, "the inputs read around PortMidi have one place per input slot");

void set_device_events(const device_events_t& hooks) { events = hooks; }

int32_t open_devices() {
    open_requests();
    // No other thread reads or writes yet: both locks cost nothing here.
    const lock_holder output(output_mutex);
    const lock_holder streams(midi_streams_mutex);
    // Before the streams, so that no change after their opening is missed.
    if (sequencer_watch_open() == 0) {
        take_presence(midi_direction::input);
        take_presence(midi_direction::output);
        note_scan();
        // Where a device that comes back will be read: made now, so that a return costs one
        // subscription and no new client.
        if (input_count > 0) open_served_inputs();
    }
    if (open_input_devices() < 0) {
        close_direction(midi_direction::input);
        forget_virtual_streams();
        close_served_inputs();
        sequencer_watch_close();
        close_requests();
        return -1;
    }
    open_output_devices();
    return 0;
}

void close_devices() {
    const lock_holder output(output_mutex);
    {
        const lock_holder streams(midi_streams_mutex);
        close_direction(midi_direction::output);
        close_direction(midi_direction::input);
        forget_virtual_streams();
        close_served_inputs();
    }
    sequencer_watch_close();
    close_requests();
    inputs = {};
    outputs = {};
    input_count = 0;
    output_count = 0;
    // PortMidi ends after its streams (Pm_Terminate), and its output buffer with it: devices opened
    // again later start with PortMidi's output unblocked.
    portmidi_output_blocked = false;
}

int devices_descriptor() { return sequencer_watch_descriptor(); }

port_backend serving_backend(midi_direction direction, uint32_t slot) {
    const lock_holder output(output_mutex);
    if (slot >= count_of(direction)) return port_backend::none;
    const midi_device_t& device = devices_of(direction).devices[slot];
    if (device.state != device_state::open) return port_backend::none;
    return port_serving(direction, device, serving_moment::in_use);
}
