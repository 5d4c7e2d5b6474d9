// The ALSA sequencer as the preloaded device stand-in offers it to the production executable:
// just the calls with which the proxy opens its own client and subscribes it to the source of
// PortMidi's input (proxy/input_wakeup.cpp). The stand-in's PortMidi (e2e_double.cpp) never calls
// libasound, so these stand in for nothing else.
//
// The sequencer it shows: the proxy's client 128, "PortMidi"'s client 129 of this process whose
// port 0 (the input device 0) has the source 130:0 subscribed to it. The device watch opens a
// client too; its subscription to the announce port fails, so the proxy runs without it, as on a
// machine without a sequencer. The descriptor to wait on is
// the eventfd the driver names in MIDI_OSC_PROXY_BENCH_WAKE_FD and writes to whenever it queues
// an input event; dropping the input empties it. Without that variable there is no descriptor,
// and the proxy falls back to the 1 ms poll.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "e2e_shared.h"

struct _snd_seq {
    int wake_fd;
    bool subscribed;
};
struct _snd_seq_client_info {
    int client;
};
struct _snd_seq_port_info {
    snd_seq_addr_t addr;
};
struct _snd_seq_query_subscribe {
    snd_seq_addr_t root;
    int index;
    snd_seq_addr_t found;
};

namespace {

constexpr int kOwnClient = 128;
constexpr int kPortMidiClient = 129;
constexpr snd_seq_addr_t kSource{130, 0};

}  // namespace

const char* const e2e_device_interface = "ALSA";

extern "C" {

// Every client opened is the proxy's own 128; only a subscription to the source makes it useful
// (the device watch's subscription to the announce port fails, so it stays closed).
int snd_seq_open(snd_seq_t** handle, const char*, int, int) {
    const char* fd = std::getenv(e2e::kWakeFdVariable);
    *handle = new _snd_seq{fd != nullptr ? std::atoi(fd) : -1, false};
    return 0;
}

int snd_seq_close(snd_seq_t* handle) {
    delete handle;
    return 0;
}

int snd_seq_set_client_name(snd_seq_t*, const char*) { return 0; }
int snd_seq_set_client_pool_input(snd_seq_t*, size_t) { return 0; }
int snd_seq_client_id(snd_seq_t*) { return kOwnClient; }
int snd_seq_create_simple_port(snd_seq_t*, const char*, unsigned int, unsigned int) { return 0; }

int snd_seq_poll_descriptors(snd_seq_t* handle, struct pollfd* fds, unsigned int space, short events) {
    if (handle->wake_fd < 0 || space < 1 || !handle->subscribed) return 0;
    fds[0] = pollfd{handle->wake_fd, events, 0};
    return 1;
}

int snd_seq_drop_input(snd_seq_t* handle) {
    uint64_t count = 0;
    return read(handle->wake_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? 0 : -EAGAIN;
}

int snd_seq_connect_from(snd_seq_t* handle, int, int client, int port) {
    if (client != kSource.client || port != kSource.port) return -EINVAL;
    handle->subscribed = true;
    return 0;
}

int snd_seq_disconnect_from(snd_seq_t* handle, int, int client, int port) {
    if (client != kSource.client || port != kSource.port || !handle->subscribed) return -ENOENT;
    handle->subscribed = false;
    return 0;
}

int snd_seq_client_info_malloc(snd_seq_client_info_t** info) {
    *info = new _snd_seq_client_info{-1};
    return 0;
}
void snd_seq_client_info_free(snd_seq_client_info_t* info) { delete info; }
void snd_seq_client_info_set_client(snd_seq_client_info_t* info, int client) { info->client = client; }
int snd_seq_client_info_get_client(const snd_seq_client_info_t* info) { return info->client; }
int snd_seq_client_info_get_pid(const snd_seq_client_info_t* info) {
    return info->client == kPortMidiClient ? getpid() : -1;
}

int snd_seq_query_next_client(snd_seq_t*, snd_seq_client_info_t* info) {
    if (info->client >= kPortMidiClient) return -ENOENT;
    info->client = info->client < kOwnClient ? kOwnClient : kPortMidiClient;
    return 0;
}

int snd_seq_port_info_malloc(snd_seq_port_info_t** info) {
    *info = new _snd_seq_port_info{};
    return 0;
}
void snd_seq_port_info_free(snd_seq_port_info_t* info) { delete info; }
void snd_seq_port_info_set_client(snd_seq_port_info_t* info, int client) {
    info->addr.client = static_cast<unsigned char>(client);
}
void snd_seq_port_info_set_port(snd_seq_port_info_t* info, int port) {
    info->addr.port = static_cast<unsigned char>(port);
}
const snd_seq_addr_t* snd_seq_port_info_get_addr(const snd_seq_port_info_t* info) { return &info->addr; }

// PortMidi's client has its input port 0, and the proxy's own its port 0.
int snd_seq_query_next_port(snd_seq_t*, snd_seq_port_info_t* info) {
    if (info->addr.port != 0xFF) return -ENOENT;  // set to -1: before the first port
    info->addr.port = 0;
    return 0;
}

int snd_seq_query_subscribe_malloc(snd_seq_query_subscribe_t** query) {
    *query = new _snd_seq_query_subscribe{};
    return 0;
}
void snd_seq_query_subscribe_free(snd_seq_query_subscribe_t* query) { delete query; }
void snd_seq_query_subscribe_set_root(snd_seq_query_subscribe_t* query, const snd_seq_addr_t* root) {
    query->root = *root;
}
void snd_seq_query_subscribe_set_type(snd_seq_query_subscribe_t*, snd_seq_query_subs_type_t) {}
void snd_seq_query_subscribe_set_index(snd_seq_query_subscribe_t* query, int index) { query->index = index; }
const snd_seq_addr_t* snd_seq_query_subscribe_get_addr(const snd_seq_query_subscribe_t* query) {
    return &query->found;
}

// The source is subscribed to PortMidi's port 0; the proxy's own port is reported with no
// senders, so it subscribes afresh.
int snd_seq_query_port_subscribers(snd_seq_t*, snd_seq_query_subscribe_t* query) {
    if (query->root.client != kPortMidiClient || query->root.port != 0 || query->index != 0) return -ENOENT;
    query->found = kSource;
    return 0;
}

}  // extern "C"
