#include "sequencer_watch.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "own_clients.h"

namespace {

// Room for one event's worth of SysEx: a longer one goes out as several events, as PortMidi and
// the kernel's rawmidi bridge send it.
constexpr size_t kEncoderSize = 256;
// How often, and how many microseconds apart, an event a port cannot take yet is tried again: 2 ms
// at most.
constexpr int kFullQueueRetries = 20;
constexpr useconds_t kFullQueueWaitUs = 100;

// The sequencer clients of this process seen starting (PortMidi's, opened again at each reopen,
// and the wake-up's): their coming and going is the proxy's own doing, no device's. A client that
// is gone can no longer be asked whose it was, so they are remembered while they live.
constexpr std::size_t kOwnClients = 8;

struct watch_t {
    sequencer_handle client;
    int out_port = -1;
    midi_event_handle encoder;
    bool ports_came = false;
    std::array<int, kOwnClients> own_clients{};
    std::size_t own_count = 0;
};
watch_t watch GUARDED_BY(output_mutex);
// Set by the open and the close, which no other thread runs beside: read without the lock.
int descriptor = -1;

bool remembered(int client) REQUIRES(output_mutex) {
    return std::find(watch.own_clients.begin(), watch.own_clients.begin() + static_cast<std::ptrdiff_t>(watch.own_count), client) !=
           watch.own_clients.begin() + static_cast<std::ptrdiff_t>(watch.own_count);
}

void forget(int client) REQUIRES(output_mutex) {
    auto* const end = watch.own_clients.begin() + static_cast<std::ptrdiff_t>(watch.own_count);
    auto* const found = std::find(watch.own_clients.begin(), end, client);
    if (found == end) return;
    *found = *(end - 1);
    --watch.own_count;
}

bool of_this_process(int client) REQUIRES(output_mutex) {
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_alloca(&info);
    return snd_seq_get_any_client_info(watch.client.get(), client, info) == 0 && snd_seq_client_info_get_pid(info) == getpid();
}

// Whether an announcement tells of a client or port of this process. A client's end is the last
// news of it: it is forgotten then.
bool own_news(const snd_seq_event_t& event) REQUIRES(output_mutex) {
    const int client = event.data.addr.client;
    if (remembered(client)) {
        if (event.type == SND_SEQ_EVENT_CLIENT_EXIT) forget(client);
        return true;
    }
    if (event.type == SND_SEQ_EVENT_CLIENT_EXIT || event.type == SND_SEQ_EVENT_PORT_EXIT) return false;
    if (!of_this_process(client)) return false;
    if (watch.own_count < kOwnClients) watch.own_clients[watch.own_count++] = client;
    return true;
}

constexpr bool is_change(unsigned type) {
    switch (type) {
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_CLIENT_EXIT:
        case SND_SEQ_EVENT_CLIENT_CHANGE:
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_EXIT:
        case SND_SEQ_EVENT_PORT_CHANGE:
            return true;
        default:
            return false;
    }
}

// The capability PortMidi lists a port by in that direction.
constexpr unsigned listed_capability(midi_direction direction) {
    return direction == midi_direction::output ? SND_SEQ_PORT_CAP_SUBS_WRITE : SND_SEQ_PORT_CAP_SUBS_READ;
}

// Calls `visit(address, port)` for each port of the sequencer that could be a device, until it
// returns true (then true): PortMidi lists no port of the system client, and the proxy's own
// clients (this one, the virtual ports) are no devices of it.
template <typename Visit>
bool visit_device_ports(Visit visit) REQUIRES(output_mutex) {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(watch.client.get(), client) == 0) {
        const int id = snd_seq_client_info_get_client(client);
        if (id == SND_SEQ_CLIENT_SYSTEM || snd_seq_client_info_get_pid(client) == getpid()) continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(watch.client.get(), port) == 0) {
            if (visit(id * 256 + snd_seq_port_info_get_port(port), port)) return true;
        }
    }
    return false;
}

bool listed_as(midi_direction direction, const snd_seq_port_info_t* port) {
    return (snd_seq_port_info_get_capability(port) & listed_capability(direction)) != 0;
}

// How many ports of that direction and name the sequencer has, counting up to `most`; the address
// of the last one found.
uint32_t device_ports(midi_direction direction, std::string_view name, uint32_t most, int32_t* address) REQUIRES(output_mutex) {
    uint32_t found = 0;
    if (most == 0) return found;
    visit_device_ports([&](int32_t at, const snd_seq_port_info_t* port) {
        if (!listed_as(direction, port) || name != snd_seq_port_info_get_name(port)) return false;
        *address = at;
        return ++found == most;
    });
    return found;
}

// How many ports of each query's direction and name the sequencer has, counting up to 2 each, in
// one pass over its clients.
void count_device_ports(std::span<device_query_t> queries, std::span<uint32_t> found) REQUIRES(output_mutex) {
    visit_device_ports([&](int32_t address, const snd_seq_port_info_t* port) {
        const std::string_view name = snd_seq_port_info_get_name(port);
        for (std::size_t at = 0; at < queries.size(); ++at) {
            if (!listed_as(queries[at].direction, port) || name != queries[at].name) continue;
            queries[at].address = address;
            if (found[at] < 2) ++found[at];
        }
        return false;
    });
}

void close_watcher() REQUIRES(output_mutex) {
    watch = watch_t{};
    descriptor = -1;
}

// A port that cannot take an event now (-EAGAIN: its client's queue is full) is given a moment
// when `patient`, no more: a client that is dying reads no more (the sequencer may list it for a
// second or two after its writes began to fail), and waiting for it would hold up every output.
int32_t send_event(snd_seq_event_t& event, int32_t address, bool patient) REQUIRES(output_mutex) {
    snd_seq_ev_set_source(&event, watch.out_port);
    snd_seq_ev_set_dest(&event, address / 256, address % 256);
    snd_seq_ev_set_direct(&event);
    for (int attempt = 0;; ++attempt) {
        const int result = snd_seq_event_output_direct(watch.client.get(), &event);
        if (result >= 0) return 0;
        if (result != -EAGAIN || !patient || attempt == kFullQueueRetries) return result;
        usleep(kFullQueueWaitUs);
    }
}

}  // namespace

int32_t sequencer_watch_open() {
    if (watch.client != nullptr) return 0;
    if (open_own_client(watch.client, SND_SEQ_OPEN_DUPLEX, " watch") < 0) return -1;
    // Written to by the system client only.
    const int port = create_private_input_port(watch.client.get(), "announcements");
    // What it writes comes from here: readable by no one else (no subscription), so PortMidi lists
    // it nowhere either.
    watch.out_port = snd_seq_create_simple_port(watch.client.get(), "writes",
                                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    if (port >= 0 && watch.out_port >= 0) watch.encoder = make_midi_event_coder(kEncoderSize);
    if (watch.encoder == nullptr ||
        snd_seq_connect_from(watch.client.get(), port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
        close_watcher();
        return -1;
    }
    descriptor = input_descriptor(watch.client.get());
    if (descriptor < 0) close_watcher();
    return descriptor < 0 ? -1 : 0;
}

void sequencer_watch_close() { close_watcher(); }

int sequencer_watch_descriptor() { return descriptor; }

bool sequencer_watch_take_changes() {
    if (watch.client == nullptr) return false;
    bool changed = false;
    snd_seq_event_t* event = nullptr;
    // -EAGAIN once nothing is waiting; -ENOSPC when announcements were lost: a change, too.
    for (int result; (result = snd_seq_event_input(watch.client.get(), &event)) != -EAGAIN;) {
        if (result == -ENOSPC || (result >= 0 && event != nullptr && is_change(event->type) && !own_news(*event))) {
            changed = true;
            watch.ports_came = watch.ports_came || result == -ENOSPC || event->type == SND_SEQ_EVENT_PORT_START ||
                         event->type == SND_SEQ_EVENT_PORT_CHANGE;
        }
        if (result < 0 && result != -ENOSPC) break;
    }
    return changed;
}

bool sequencer_watch_ports_came() {
    const bool came = watch.ports_came;
    watch.ports_came = false;
    return came;
}

int32_t sequencer_write(int32_t address, std::span<const uint8_t> bytes, bool patient) {
    if (watch.client == nullptr || watch.encoder == nullptr) return -ENODEV;
    // Every message stands on its own: no running status from the one before.
    snd_midi_event_reset_encode(watch.encoder.get());
    const bool sysex = !bytes.empty() && bytes[0] == 0xF0;
    for (const uint8_t byte : bytes) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        if (snd_midi_event_encode_byte(watch.encoder.get(), byte, &event) != 1) continue;
        if (const int32_t result = send_event(event, address, patient); result < 0) return result;
        if (!sysex) return 0;  // one short message: what follows it is no part of it
    }
    return 0;
}

bool sequencer_find_device(midi_direction direction, std::string_view name, int32_t* address) {
    *address = -1;
    if (watch.client == nullptr) return true;
    int32_t found_at = -1;
    const uint32_t found = device_ports(direction, name, 2, &found_at);
    if (found == 1) *address = found_at;
    return found != 0;
}

void sequencer_find_devices(std::span<device_query_t> queries) {
    constexpr std::size_t kMostQueries = 2 * kMaxSlots;
    for (device_query_t& query : queries) {
        query.present = true;
        query.address = -1;
    }
    if (watch.client == nullptr || queries.size() > kMostQueries) {
        for (device_query_t& query : queries) query.present = sequencer_find_device(query.direction, query.name, &query.address);
        return;
    }
    std::array<uint32_t, kMostQueries> found{};
    count_device_ports(queries, std::span{found}.first(queries.size()));
    for (std::size_t at = 0; at < queries.size(); ++at) {
        queries[at].present = found[at] != 0;
        if (found[at] != 1) queries[at].address = -1;
    }
}

bool sequencer_any_port(midi_direction direction, bool (*fits)(const PmDeviceInfo& listed, const void* context),
                        const void* context) {
    if (watch.client == nullptr) return true;
    return visit_device_ports([&](int32_t, const snd_seq_port_info_t* port) {
        if (!listed_as(direction, port)) return false;
        // PortMidi's ALSA devices: interface "ALSA", the port's name.
        const PmDeviceInfo listed =
            listed_device("ALSA", snd_seq_port_info_get_name(port), is_input(direction), !is_input(direction));
        return fits(listed, context);
    });
}

int32_t sequencer_visit_listed(bool (*visit)(const PmDeviceInfo& listed, int32_t address, void* context), void* context) {
    if (watch.client == nullptr) return -1;
    int32_t found = -1;
    visit_device_ports([&](int32_t address, const snd_seq_port_info_t* port) {
        for (const midi_direction direction : {midi_direction::output, midi_direction::input}) {
            if (!listed_as(direction, port)) continue;
            const PmDeviceInfo listed =
                listed_device("ALSA", snd_seq_port_info_get_name(port), is_input(direction), !is_input(direction));
            if (!visit(listed, address, context)) continue;
            found = address;
            return true;
        }
        return false;
    });
    return found;
}
