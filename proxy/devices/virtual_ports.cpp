#include "virtual_ports.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include <cstring>

#include "own_clients.h"
#include "sequencer_reader.h"
#include "settings.h"
#include "trace.h"

namespace {

// ALSA keeps a port's name in 64 bytes too; a long client name is cut short in them.
constexpr std::size_t kPortNameSize = 64;
// Room for "client: port".
constexpr std::size_t kPeerNameSize = 2 * kPortNameSize + 2;
// The largest piece of a SysEx written as one event: a subscriber's pool holds a few hundred of
// ALSA's 28-byte cells, so one whole 64 KiB SysEx would never fit in it.
constexpr std::size_t kSysexPieceSize = 256;
constexpr uint32_t kKnownPeers = 32;

// The clients and ports connected: a peer that leaves is named as it was (its port is gone by then).
struct peer_t {
    snd_seq_addr_t address;
    bool used;
    char name[kPeerNameSize];
};

struct virtual_client_t {
    sequencer_handle sequencer;
    int input_port = -1;   // others write to it
    int output_port = -1;  // others subscribe to it
    int descriptor = -1;
    midi_event_handle encoder;
    char names[2][kPortNameSize]{};  // [0] the input's, [1] the output's
    // Reading: what reaches the input port, into the reader's first queue.
    sequencer_reader_t reader{};
    peer_t peers[kKnownPeers]{};
    // Written by the reading (connections), read by the writing.
    std::atomic<int32_t> listeners{0};
    std::atomic<bool> unheard_said{false};
};
virtual_client_t client;

const char* port_name(int port) { return client.names[port == client.input_port ? 0 : 1]; }

int own_id() { return snd_seq_client_id(client.sequencer.get()); }

// Another client with the name: its number, or -1.
int client_named(const char* name) {
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_alloca(&info);
    snd_seq_client_info_set_client(info, -1);
    while (snd_seq_query_next_client(client.sequencer.get(), info) == 0) {
        const int id = snd_seq_client_info_get_client(info);
        if (id != own_id() && std::strcmp(snd_seq_client_info_get_name(info), name) == 0) return id;
    }
    return -1;
}

// The name is ours now, but another client may have taken it in the same instant: each of them
// checked before either was named. Of clients named alike, the one with the lowest number keeps
// the name and the others give it up at once; the lowest waits a moment for the others to go, since
// one that checked before this one was named saw no one and keeps it. Returns the client that
// keeps it, or -1 where this one does.
int name_kept_by_another(const char* name) {
    constexpr int kChecks = 50;  // 10 ms apart: a proxy giving the name up closes its client at once
    for (int check = 0; check < kChecks; ++check) {
        const int other = client_named(name);
        if (other < 0) return -1;
        if (other < own_id() || check + 1 == kChecks) return other;
        usleep(10000);
    }
    return -1;
}

int create_port(const char* name, unsigned capability) {
    return snd_seq_create_simple_port(client.sequencer.get(), name, capability,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
}

void close_client() {
    client.encoder.reset();
    client.sequencer.reset();
    client.input_port = -1;
    client.output_port = -1;
    client.descriptor = -1;
    close_sequencer_reader(client.reader);
    for (peer_t& peer : client.peers) peer.used = false;
    client.listeners.store(0);
    client.unheard_said.store(false);
}

int32_t fail(const char* what, int status) {
    std::printf("ERROR: --virtual: %s (%s)\n", what, snd_strerror(status));
    close_client();
    return -1;
}

bool same(const snd_seq_addr_t& a, const snd_seq_addr_t& b) { return a.client == b.client && a.port == b.port; }

bool is_own(const snd_seq_addr_t& address, int port) {
    return address.client == own_id() && address.port == port;
}

peer_t* known_peer(const snd_seq_addr_t& address) {
    for (peer_t& peer : client.peers) {
        if (peer.used && same(peer.address, address)) return &peer;
    }
    return nullptr;
}

// "client: port" as the sequencer names them now, else as when it connected.
void name_peer(const snd_seq_addr_t& address, char (&name)[kPeerNameSize]) {
    snd_seq_client_info_t* info = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&info);
    snd_seq_port_info_alloca(&port);
    if (snd_seq_get_any_client_info(client.sequencer.get(), address.client, info) == 0 &&
        snd_seq_get_any_port_info(client.sequencer.get(), address.client, address.port, port) == 0) {
        std::snprintf(name, sizeof name, "%s: %s", snd_seq_client_info_get_name(info), snd_seq_port_info_get_name(port));
    } else if (const peer_t* peer = known_peer(address); peer != nullptr) {
        std::snprintf(name, sizeof name, "%s", peer->name);
    } else {
        std::snprintf(name, sizeof name, "?");
    }
}

void remember_peer(const snd_seq_addr_t& address, const char* name, bool connected) {
    peer_t* peer = known_peer(address);
    if (!connected) {
        if (peer != nullptr) peer->used = false;
        return;
    }
    if (peer == nullptr) {
        for (peer_t& free : client.peers) {
            if (!free.used) {
                peer = &free;
                break;
            }
        }
    }
    if (peer == nullptr) return;  // the leaving line then says "?"
    *peer = peer_t{address, true, {}};
    std::snprintf(peer->name, sizeof peer->name, "%s", name);
}

// A subscription to one of the ports began or ended: the kernel tells the port's owner.
void take_connection(const snd_seq_event_t& event) {
    const snd_seq_connect_t& connection = event.data.connect;
    const bool connected = event.type == SND_SEQ_EVENT_PORT_SUBSCRIBED;
    const bool to_input = is_own(connection.dest, client.input_port);
    if (!to_input && !is_own(connection.sender, client.output_port)) return;
    const snd_seq_addr_t own = to_input ? connection.dest : connection.sender;
    const snd_seq_addr_t peer = to_input ? connection.sender : connection.dest;
    char name[kPeerNameSize];
    name_peer(peer, name);
    remember_peer(peer, name, connected);
    if (!to_input) {
        client.listeners.fetch_add(connected ? 1 : -1);
        if (connected) client.unheard_said.store(false);
    }
    report_line("Virtual port '%s' (%d:%d): '%s' (%d:%d) %s\n", port_name(own.port), own.client, own.port, name,
                peer.client, peer.port, connected ? "connected" : "disconnected");
    // The reading flushes only what it forwarded: a connection alone forwards nothing.
    trace_flush();
}

// An event read from the sequencer: MIDI for the one queue, or a connection noted.
int route(const snd_seq_event_t& event) {
    if (event.type == SND_SEQ_EVENT_PORT_SUBSCRIBED || event.type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) {
        take_connection(event);
        return -1;
    }
    // The other port is writable only for the kernel's news of its subscribers.
    return event.dest.port == client.input_port ? 0 : -1;
}

bool read_now(uint32_t queue) { return queue == 0; }

constexpr reader_routes_t kRoutes{route, read_now};

PmError send_event(snd_seq_event_t& event) {
    snd_seq_ev_set_source(&event, client.output_port);
    snd_seq_ev_set_subs(&event);
    snd_seq_ev_set_direct(&event);
    if (client.listeners.load() <= 0 && !client.unheard_said.exchange(true)) {
        report_line("Virtual port '%s' (%d:%d): no program is connected - what is played on it reaches none until "
                    "one connects\n",
                    client.names[1], own_id(), client.output_port);
    }
    // A subscriber that cannot take it (its pool is full, or it is leaving) loses it; the others
    // have it all the same. Only a failure of the proxy's own side is a failed write.
    const int status = snd_seq_event_output_direct(client.sequencer.get(), &event);
    return status >= 0 || status == -EAGAIN || status == -ENOMEM || status == -ENOENT ? pmNoError : pmHostError;
}

int32_t refuse_taken_name(int other) {
    std::printf("ERROR: --virtual: the sequencer has a client named '%s' already (client %d) - give the proxy "
                "another name with --virtual-name\n",
                client_name, other);
    close_client();
    return -1;
}

}  // namespace

int32_t open_virtual_ports() {
    if (client.sequencer != nullptr) return 0;
    snd_seq_t* opened = nullptr;
    if (const int status = snd_seq_open(&opened, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); status < 0) {
        std::printf("ERROR: --virtual needs the ALSA sequencer, and it cannot be opened here (%s)\n",
                    snd_strerror(status));
        return -1;
    }
    client.sequencer.reset(opened);
    if (const int other = client_named(client_name); other >= 0) return refuse_taken_name(other);
    std::snprintf(client.names[0], kPortNameSize, "%.*s MIDI to OSC", kClientPartLength, client_name);
    std::snprintf(client.names[1], kPortNameSize, "%.*s OSC to MIDI", kClientPartLength, client_name);
    if (const int status = snd_seq_set_client_name(client.sequencer.get(), client_name); status < 0) {
        return fail("the client cannot be named", status);
    }
    if (const int other = name_kept_by_another(client_name); other >= 0) return refuse_taken_name(other);
    prepare_sequencer_input(client.sequencer.get());
    client.input_port = create_port(client.names[0], SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    if (client.input_port < 0) return fail("the port for MIDI to OSC cannot be made", client.input_port);
    // Writable, without subscriptions, only so that the kernel can tell it of its subscribers.
    client.output_port = create_port(client.names[1],
                                     SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE);
    if (client.output_port < 0) return fail("the port for OSC to MIDI cannot be made", client.output_port);
    client.encoder = make_midi_event_coder(kSysexPieceSize);
    if (client.encoder == nullptr) return fail("no MIDI encoder", -ENOMEM);
    if (const int status = open_sequencer_reader(client.reader); status < 0) return fail("no MIDI decoder", status);
    client.descriptor = input_descriptor(client.sequencer.get());
    if (client.descriptor < 0) return fail("no descriptor", -EINVAL);
    std::printf("Virtual ports: %d:%d '%s' (other programs play into it), %d:%d '%s' (they listen to it)\n",
                own_id(), client.input_port, client.names[0], own_id(), client.output_port, client.names[1]);
    return 0;
}

void close_virtual_ports() { close_client(); }

bool virtual_ports_open() { return client.sequencer != nullptr; }

int virtual_ports_descriptor() { return client.descriptor; }

int virtual_ports_client() { return client.sequencer != nullptr ? own_id() : -1; }

const char* virtual_port_name(midi_direction direction) { return client.names[is_input(direction) ? 0 : 1]; }

bool is_own_virtual_port(const PmDeviceInfo& info) {
    if (client.sequencer == nullptr || info.name == nullptr) return false;
    // The port others write to is an output to PortMidi, the other an input.
    return std::strcmp(info.name, client.names[info.output != 0 ? 0 : 1]) == 0;
}

int32_t read_virtual_event(PmEvent* event) {
    if (client.sequencer == nullptr) return 0;
    // A drop of the kernel's is told as PortMidi's overflow.
    return read_sequencer_event(client.reader, alsa_input_source(client.sequencer.get()), 0, kRoutes, event);
}

PmError write_virtual_message(uint32_t message) {
    if (client.sequencer == nullptr) return pmBadPtr;
    const uint8_t bytes[3] = {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                              static_cast<uint8_t>(message >> 16)};
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_midi_event_reset_encode(client.encoder.get());
    const long used = snd_midi_event_encode(client.encoder.get(), bytes, 1 + data_bytes_after(bytes[0]), &event);
    if (used <= 0 || event.type == SND_SEQ_EVENT_NONE) return pmBadData;
    return send_event(event);
}

PmError write_virtual_sysex(std::span<const uint8_t> sysex) {
    if (client.sequencer == nullptr) return pmBadPtr;
    for (std::size_t at = 0; at < sysex.size(); at += kSysexPieceSize) {
        const std::size_t length = sysex.size() - at < kSysexPieceSize ? sysex.size() - at : kSysexPieceSize;
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_sysex(&event, static_cast<unsigned>(length), const_cast<uint8_t*>(sysex.data() + at));
        if (const PmError status = send_event(event); status != pmNoError) return status;
    }
    return pmNoError;
}
