#include "served_inputs.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>

#include "own_clients.h"
#include "sequencer_reader.h"

static_assert(kServedSlots <= kMaxReaderQueues, "one queue of the reader per input slot");

namespace {

struct served_client_t {
    sequencer_handle sequencer;
    int port = -1;
    // Each slot's device port; -1: the slot is not served.
    int32_t addresses[kServedSlots]{-1, -1, -1, -1};
    // Slot n reads the reader's queue n.
    sequencer_reader_t reader{};
};
served_client_t client GUARDED_BY(midi_streams_mutex);
// The client's descriptor, which the reader takes up again without the lock when it follows the
// inputs.
std::atomic<int> served_descriptor{-1};

// An event goes to the slot whose device's address it came from; one from a device no longer
// served is dropped (its slot was drained before it was let go).
int route(const snd_seq_event_t& event) REQUIRES(midi_streams_mutex) {
    // PortMidi's inputs drop active sensing unless told otherwise (its default filter): so does this.
    if (event.type == SND_SEQ_EVENT_SENSING) return -1;
    const int32_t address = event.source.client * 256 + event.source.port;
    for (uint32_t at = 0; at < kServedSlots; ++at) {
        if (client.addresses[at] == address) return static_cast<int>(at);
    }
    return -1;
}

bool read_now(uint32_t slot) REQUIRES(midi_streams_mutex) { return slot < kServedSlots && client.addresses[slot] >= 0; }

constexpr reader_routes_t kRoutes{route, read_now};

}  // namespace

int32_t open_served_inputs() {
    if (client.sequencer != nullptr) return 0;
    if (const int status = open_own_client(client.sequencer, SND_SEQ_OPEN_INPUT, " inputs"); status < 0) {
        return status;
    }
    prepare_sequencer_input(client.sequencer.get());
    // Only this client connects to it.
    client.port = create_private_input_port(client.sequencer.get(), "inputs");
    int descriptor = -1;
    int status = client.port;
    if (status >= 0) status = open_sequencer_reader(client.reader);
    if (status >= 0) {
        descriptor = input_descriptor(client.sequencer.get());
        status = descriptor >= 0 ? 0 : -EINVAL;
    }
    if (status < 0) {
        close_served_inputs();
        return status;
    }
    served_descriptor.store(descriptor);
    return 0;
}

int32_t serve_input(uint32_t slot, int32_t address) {
    if (slot >= kServedSlots || address < 0) return -EINVAL;
    if (const int32_t status = open_served_inputs(); status < 0) return status;
    stop_serving_input(slot);
    if (const int status = snd_seq_connect_from(client.sequencer.get(), client.port, address / 256, address % 256);
        status < 0) {
        return status;
    }
    client.addresses[slot] = address;
    return 0;
}

void stop_serving_input(uint32_t slot) {
    if (slot >= kServedSlots || client.addresses[slot] < 0) return;
    const int32_t address = client.addresses[slot];
    // The port may be gone already, and the subscription with it.
    if (client.sequencer != nullptr) snd_seq_disconnect_from(client.sequencer.get(), client.port, address / 256, address % 256);
    client.addresses[slot] = -1;
    forget_reader_queue(client.reader, slot);
}

int served_inputs_descriptor() { return served_descriptor.load(); }

int32_t read_served_event(uint32_t slot, PmEvent* event) {
    if (client.sequencer == nullptr || slot >= kServedSlots) return 0;
    return read_sequencer_event(client.reader, alsa_input_source(client.sequencer.get()), slot, kRoutes, event);
}

void close_served_inputs() {
    close_sequencer_reader(client.reader);
    client.sequencer.reset();
    client.port = -1;
    for (int32_t& address : client.addresses) address = -1;
    served_descriptor.store(-1);
}
