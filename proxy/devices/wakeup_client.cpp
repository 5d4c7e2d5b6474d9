#include "wakeup_client.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "portmidi_client.h"
#include "portmidi_api.h"
#include "own_clients.h"
#include "virtual_ports.h"

namespace {

sequencer_handle sequencer;
int own_port = -1;
int own_fd = -1;

// What one wake-up usually brings, as the kernel hands it out (an event is 28 bytes, a SysEx
// piece's bytes follow it): read in one call.
constexpr std::size_t kWakeupReadBytes = 4096;

// Empties the client's queue, as one read of it where that can be: a read, unlike dropping the
// queue, hears the kernel say that the queue overflowed (-ENOSPC), and this client receives what
// PortMidi's does, so PortMidi's may have lost input too (portmidi_client.h asks it). Where more
// may be left (a full read, or a SysEx piece too large for the buffer, which the kernel then
// leaves in the queue), the rest is dropped.
void take_wakeup() {
    uint8_t events[kWakeupReadBytes];
    const ssize_t got = read(own_fd, events, sizeof events);
    if (got < 0 && errno == ENOSPC) {
        suspect_portmidi_input_loss();
        return;
    }
    if (got < 0 || static_cast<std::size_t>(got) > sizeof events - 2 * sizeof(snd_seq_event_t)) {
        snd_seq_drop_input(sequencer.get());
    }
}

// Every port subscribed to the port `root` as a sender (SND_SEQ_QUERY_SUBS_WRITE: root receives),
// handed to `take`; how many.
template <typename Take>
int32_t for_each_sender(snd_seq_addr_t root, Take take) {
    snd_seq_query_subscribe_t* query = nullptr;
    if (snd_seq_query_subscribe_malloc(&query) < 0) return 0;
    snd_seq_query_subscribe_set_root(query, &root);
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_WRITE);
    int32_t count = 0;
    for (int index = 0;; ++index) {
        snd_seq_query_subscribe_set_index(query, index);
        if (snd_seq_query_port_subscribers(sequencer.get(), query) < 0) break;
        take(*snd_seq_query_subscribe_get_addr(query));
        ++count;
    }
    snd_seq_query_subscribe_free(query);
    return count;
}

// The sources of PortMidi's open input streams: what is subscribed to the ports of the other
// sequencer clients of this process (PortMidi's, and the device watch's, whose only sender is the
// system client: no MIDI source). Each is handed to `take`; how many.
template <typename Take>
int32_t for_each_portmidi_source(Take take) {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    if (snd_seq_client_info_malloc(&client) < 0) return 0;
    if (snd_seq_port_info_malloc(&port) < 0) {
        snd_seq_client_info_free(client);
        return 0;
    }
    const int own_client = snd_seq_client_id(sequencer.get());
    int32_t count = 0;
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(sequencer.get(), client) == 0) {
        const int id = snd_seq_client_info_get_client(client);
        // The virtual ports' input is read, and wakes the reader, on a client of its own.
        if (id == own_client || id == virtual_ports_client() || snd_seq_client_info_get_pid(client) != getpid()) {
            continue;
        }
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(sequencer.get(), port) == 0) {
            const snd_seq_addr_t root = *snd_seq_port_info_get_addr(port);
            for_each_sender(root, [&](snd_seq_addr_t sender) {
                if (sender.client == SND_SEQ_CLIENT_SYSTEM) return;
                take(sender);
                ++count;
            });
        }
    }
    snd_seq_port_info_free(port);
    snd_seq_client_info_free(client);
    return count;
}

// Subscribes the own port to every source PortMidi reads now, after dropping what it was
// subscribed to: a reopened device may have a new number, and the kernel hands an event to the
// subscribers in the order they subscribed, so the own subscription must follow PortMidi's. How
// many sources it now has.
int32_t subscribe_to_sources() {
    constexpr uint32_t kMaxSources = 16;
    snd_seq_addr_t old[kMaxSources];
    uint32_t old_count = 0;
    const snd_seq_addr_t own{static_cast<unsigned char>(snd_seq_client_id(sequencer.get())),
                             static_cast<unsigned char>(own_port)};
    for_each_sender(own, [&](snd_seq_addr_t sender) {
        if (old_count < kMaxSources) old[old_count++] = sender;
    });
    for (const snd_seq_addr_t& sender : std::span(old, old_count)) {
        snd_seq_disconnect_from(sequencer.get(), own_port, sender.client, sender.port);
    }
    int32_t subscribed = 0;
    for_each_portmidi_source([&](snd_seq_addr_t source) {
        if (snd_seq_connect_from(sequencer.get(), own_port, source.client, source.port) == 0) ++subscribed;
    });
    return subscribed;
}

int follow_sources() {
    subscribe_to_sources();
    return own_fd;
}

// A new scan opens PortMidi's client anew: its descriptor is found again at each.
int follow_portmidi() { return portmidi_descriptor(); }

}  // namespace

bool sequencer_input(int32_t device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    return info != nullptr && info->input != 0 && info->interf != nullptr && std::strcmp(info->interf, "ALSA") == 0;
}

int32_t open_sequencer_wakeup(int32_t device, wake_source_t* source) {
    const bool none_yet = device == kNoInputYet;
    if (sequencer != nullptr || (!none_yet && !sequencer_input(device))) return -1;
    if (const int portmidi = portmidi_descriptor(); portmidi >= 0) {
        *source = wake_source_t{portmidi, nullptr, follow_portmidi, -1, suspect_portmidi_input_loss, true};
        return 0;
    }
    if (open_own_client(sequencer, SND_SEQ_OPEN_INPUT, " wake-up") < 0) return -1;
    // What it receives waits until the reader wakes; a full queue would make the sources' writes
    // fail.
    snd_seq_set_client_pool_input(sequencer.get(), kMostInputEvents);
    // Written to by the ports it subscribes to only.
    own_port = create_private_input_port(sequencer.get(), "input wake-up");
    const int descriptor =
        own_port >= 0 && (subscribe_to_sources() != 0 || none_yet) ? input_descriptor(sequencer.get()) : -1;
    if (descriptor < 0) {
        close_sequencer_wakeup();
        return -1;
    }
    own_fd = descriptor;
    *source = wake_source_t{descriptor, take_wakeup, follow_sources, -1, nullptr, false};
    return 0;
}

void close_sequencer_wakeup() {
    if (sequencer == nullptr) return;
    sequencer.reset();
    own_port = -1;
    own_fd = -1;
}
