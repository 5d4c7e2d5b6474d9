#include "served_inputs.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "sequencer_input.h"
#include "own_clients.h"
#include "virtual_events.h"

namespace {

// A short message decoded is at most 12 bytes (a 14-bit parameter number and its value).
constexpr std::size_t kDecodedSize = 16;
// An event is read from the client only while every slot has room for what it may become, so
// that none is lost to another slot's full queue.
constexpr uint32_t kRoomForOneEvent = kDecodedSize + 1;

struct served_slot_t {
    int32_t address = -1;  // the device's port; -1: the slot is not served
    virtual_events_t events{};
    // The sequencer dropped input since this slot last read: a SysEx of its may have a hole.
    bool loss_due = false;
};

struct served_client_t {
    snd_seq_t* sequencer = nullptr;
    int port = -1;
    snd_midi_event_t* decoder = nullptr;
    served_slot_t slots[kServedSlots]{};
    sequencer_input_t input{};
    // The rest of a SysEx event being turned into events of its slot.
    uint32_t sysex_slot = 0;
    const uint8_t* sysex_rest = nullptr;
    std::size_t sysex_rest_length = 0;
    PmTimestamp sysex_time = 0;
};
served_client_t client GUARDED_BY(midi_streams_mutex);
// The client's descriptor, which the reader takes up again without the lock when it follows the
// inputs.
std::atomic<int> served_descriptor{-1};

}  // namespace

int32_t open_served_inputs() {
    if (client.sequencer != nullptr) return 0;
    if (const int status = open_own_client(&client.sequencer, SND_SEQ_OPEN_INPUT, " inputs"); status < 0) {
        return status;
    }
    prepare_sequencer_input(client.sequencer);
    // Only this client connects to it.
    client.port = create_private_input_port(client.sequencer, "inputs");
    int descriptor = -1;
    int status = client.port;
    if (status >= 0) status = snd_midi_event_new(kDecodedSize, &client.decoder);
    if (status >= 0) {
        // Every message with its status byte: the input reading expects no running status.
        snd_midi_event_no_status(client.decoder, 1);
        descriptor = input_descriptor(client.sequencer);
        status = descriptor >= 0 ? 0 : -EINVAL;
    }
    if (status < 0) {
        close_served_inputs();
        return status;
    }
    served_descriptor.store(descriptor);
    return 0;
}

namespace {

served_slot_t* slot_from(const snd_seq_addr_t& source, uint32_t* slot) REQUIRES(midi_streams_mutex) {
    for (uint32_t at = 0; at < kServedSlots; ++at) {
        if (client.slots[at].address == source.client * 256 + source.port) {
            *slot = at;
            return &client.slots[at];
        }
    }
    return nullptr;
}

bool every_slot_has_room() {
    for (const served_slot_t& slot : client.slots) {
        if (slot.address >= 0 && !has_room(slot.events, kRoomForOneEvent)) return false;
    }
    return true;
}

// One event read from the sequencer: into its slot's events; one from a device no longer served
// is dropped (its slot was drained before it was let go).
void take_sequencer_event(const snd_seq_event_t& event) REQUIRES(midi_streams_mutex) {
    uint32_t at = 0;
    served_slot_t* const slot = slot_from(event.source, &at);
    // PortMidi's inputs drop active sensing unless told otherwise (its default filter): so does this.
    if (slot == nullptr || event.type == SND_SEQ_EVENT_SENSING) return;
    const PmTimestamp now = Pt_Time();
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        client.sysex_slot = at;
        client.sysex_rest = static_cast<const uint8_t*>(event.data.ext.ptr);
        client.sysex_rest_length = event.data.ext.len;
        client.sysex_time = now;
        return;
    }
    uint8_t decoded[kDecodedSize];
    const long length = snd_midi_event_decode(client.decoder, decoded, sizeof decoded, &event);
    if (length > 0) add_short_messages(slot->events, {decoded, static_cast<std::size_t>(length)}, now);
}

}  // namespace

int32_t serve_input(uint32_t slot, int32_t address) {
    if (slot >= kServedSlots || address < 0) return -EINVAL;
    if (const int32_t status = open_served_inputs(); status < 0) return status;
    stop_serving_input(slot);
    if (const int status = snd_seq_connect_from(client.sequencer, client.port, address / 256, address % 256);
        status < 0) {
        return status;
    }
    client.slots[slot].address = address;
    return 0;
}

void stop_serving_input(uint32_t slot) {
    if (slot >= kServedSlots || client.slots[slot].address < 0) return;
    const int32_t address = client.slots[slot].address;
    // The port may be gone already, and the subscription with it.
    if (client.sequencer != nullptr) snd_seq_disconnect_from(client.sequencer, client.port, address / 256, address % 256);
    client.slots[slot].address = -1;
    client.slots[slot].loss_due = false;
    clear_events(client.slots[slot].events);
    if (client.sysex_rest_length != 0 && client.sysex_slot == slot) client.sysex_rest_length = 0;
}

int served_inputs_descriptor() { return served_descriptor.load(); }

int32_t read_served_event(uint32_t slot, PmEvent* event) {
    if (client.sequencer == nullptr || slot >= kServedSlots) return 0;
    served_slot_t& served = client.slots[slot];
    for (;;) {
        if (served.loss_due) {
            served.loss_due = false;
            return pmBufferOverflow;
        }
        if (take_event(served.events, event)) return 1;
        if (client.sysex_rest_length != 0) {
            // Another slot's SysEx is being taken apart: that slot's reading goes on with it.
            if (client.sysex_slot != slot) return 0;
            const std::size_t taken = add_sysex_bytes(served.events, {client.sysex_rest, client.sysex_rest_length},
                                                      client.sysex_time);
            client.sysex_rest += taken;
            client.sysex_rest_length -= taken;
            continue;
        }
        if (!every_slot_has_room()) return 0;
        snd_seq_event_t* read = nullptr;
        const int status = next_sequencer_event(client.input, alsa_input_source(client.sequencer), &read);
        // Any slot's device may have lost input: each is told at its next read.
        if (status == -ENOSPC) {
            for (served_slot_t& each : client.slots) each.loss_due = each.address >= 0;
            continue;
        }
        if (status <= 0) return 0;
        take_sequencer_event(*read);
    }
}

void close_served_inputs() {
    if (client.decoder != nullptr) snd_midi_event_free(client.decoder);
    if (client.sequencer != nullptr) snd_seq_close(client.sequencer);
    client.sequencer = nullptr;
    client.decoder = nullptr;
    client.port = -1;
    for (served_slot_t& slot : client.slots) {
        slot.address = -1;
        slot.loss_due = false;
        clear_events(slot.events);
    }
    forget_sequencer_input(client.input);
    client.sysex_rest_length = 0;
    served_descriptor.store(-1);
}
