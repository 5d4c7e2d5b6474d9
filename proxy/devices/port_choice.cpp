// Which of the two implementations of midi_port.h serves a device: decided here alone, from the
// device's record, for each moment it is asked at.
#include "device_table.h"

#include "sequencer_watch.h"

using namespace device_table;

namespace {

// Whether the proxy's own clients reach a device whose port is back: its address is known by its
// name alone, and no other device of the direction has that address (two synths of one model,
// the other still there: only a new scan tells them apart).
bool own_clients_reach(midi_direction direction, const midi_device_t& device) REQUIRES(output_mutex) {
    return device.seen_address >= 0 && sequencer_watch_descriptor() >= 0 &&
           !address_taken(direction, device, device.seen_address);
}

}  // namespace

namespace device_table {

port_backend port_serving(midi_direction direction, const midi_device_t& device, serving_moment moment) {
    // The proxy's own ports (--virtual) are its own client's, whatever PortMidi does.
    if (device.virtual_port) return port_backend::own_client;
    switch (moment) {
        case serving_moment::at_scan:
            // A device present at start, or listed by a new scan: the system's way to it.
            return port_backend::portmidi;
        case serving_moment::on_return:
            // PortMidi 217 would see a new address only after a new scan, which closes every
            // stream and leaves the other devices unread and unwritten for tens of milliseconds;
            // and even at the address it had, opening a PortMidi stream again holds up every other
            // device's messages for milliseconds, where a subscription is one call. Where the own
            // clients cannot reach it, PortMidi opens it again where its last scan saw it, or
            // scans again.
            return own_clients_reach(direction, device) ? port_backend::own_client : port_backend::portmidi;
        case serving_moment::in_use:
            if (device.served) return port_backend::own_client;
            // PortMidi's output blocked by a failed write (output_writer.cpp): the outputs whose
            // port is known are written around it. One known by its name alone no more is
            // PortMidi's again after the new scan that unblocks it.
            if (!is_input(direction) && portmidi_output_blocked && device.address >= 0) return port_backend::own_client;
            return port_backend::portmidi;
    }
    return port_backend::portmidi;
}

}  // namespace device_table
