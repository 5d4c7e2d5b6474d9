#include "input_wakeup.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "midi_input.h"
#include "portmidi_api.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The sequencer client
// ---------------------------------------------------------------------------------------------

snd_seq_t* sequencer = nullptr;
int own_port = -1;

void drop_sequencer_input() { snd_seq_drop_input(sequencer); }

// PortMidi's input port for `device` in `client`: PortMidi numbers the port of an input stream
// after its device. 0 with *from set to the port subscribed to it, or -1.
int32_t subscribed_sender(int client, int32_t device, snd_seq_addr_t* from) {
    snd_seq_query_subscribe_t* query = nullptr;
    if (snd_seq_query_subscribe_malloc(&query) < 0) return -1;
    const snd_seq_addr_t root{static_cast<unsigned char>(client), static_cast<unsigned char>(device)};
    snd_seq_query_subscribe_set_root(query, &root);
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_WRITE);
    snd_seq_query_subscribe_set_index(query, 0);
    const int status = snd_seq_query_port_subscribers(sequencer, query);
    if (status == 0) *from = *snd_seq_query_subscribe_get_addr(query);
    snd_seq_query_subscribe_free(query);
    return status == 0 ? 0 : -1;
}

// The port PortMidi's input stream reads: the sender subscribed to PortMidi's port for `device`,
// in the other sequencer client of this process. 0 with *source set, or -1.
int32_t portmidi_source(int32_t device, snd_seq_addr_t* source) {
    if (device < 0 || device > 255) return -1;
    snd_seq_client_info_t* info = nullptr;
    if (snd_seq_client_info_malloc(&info) < 0) return -1;
    snd_seq_client_info_set_client(info, -1);
    int32_t status = -1;
    const int own_client = snd_seq_client_id(sequencer);
    while (status < 0 && snd_seq_query_next_client(sequencer, info) == 0) {
        const int client = snd_seq_client_info_get_client(info);
        if (client == own_client || snd_seq_client_info_get_pid(info) != getpid()) continue;
        status = subscribed_sender(client, device, source);
    }
    snd_seq_client_info_free(info);
    return status;
}

int32_t subscribe_to_source(int32_t device) {
    snd_seq_addr_t source{};
    if (portmidi_source(device, &source) < 0) return -1;
    return snd_seq_connect_from(sequencer, own_port, source.client, source.port) < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------
// The reading thread
// ---------------------------------------------------------------------------------------------

struct reader_t {
    std::thread thread;
    int stop_fd = -1;
};
reader_t reader;

// Waits for the source (or the trailing read's time, or the stop) and reads; ends at the stop.
void read_on_wakeups(wake_source_t source, int stop_fd) {
    int timeout_ms = -1;
    for (;;) {
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {source.fd, POLLIN, 0}};
        const int ready = poll(fds, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return;
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // The source is broken: read every millisecond from now on, as the poll does.
            source.fd = -1;
            timeout_ms = 1;
        } else if (fds[1].revents != 0) {
            source.acknowledge();
            timeout_ms = kTrailingReadMs;
        } else if (source.fd >= 0) {
            timeout_ms = -1;  // the trailing read: then wait for the next wake-up
        }
        receive_poll(0, nullptr);
    }
}

}  // namespace

bool sequencer_input(int32_t device) {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(device);
    return info != nullptr && info->input != 0 && info->interf != nullptr && std::strcmp(info->interf, "ALSA") == 0;
}

int32_t open_sequencer_wakeup(int32_t device, wake_source_t* source) {
    if (sequencer != nullptr || !sequencer_input(device)) return -1;
    if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
        sequencer = nullptr;
        return -1;
    }
    snd_seq_set_client_name(sequencer, "midi-osc-proxy wake-up");
    // Writable, but not open to subscriptions from others: PortMidi lists no such port.
    own_port = snd_seq_create_simple_port(sequencer, "input wake-up", SND_SEQ_PORT_CAP_WRITE,
                                          SND_SEQ_PORT_TYPE_APPLICATION);
    pollfd descriptor{};
    if (own_port < 0 || subscribe_to_source(device) < 0 ||
        snd_seq_poll_descriptors(sequencer, &descriptor, 1, POLLIN) != 1) {
        close_sequencer_wakeup();
        return -1;
    }
    *source = wake_source_t{descriptor.fd, drop_sequencer_input};
    return 0;
}

void close_sequencer_wakeup() {
    if (sequencer == nullptr) return;
    snd_seq_close(sequencer);
    sequencer = nullptr;
    own_port = -1;
}

int32_t start_input_reader(wake_source_t source) {
    if (reader.stop_fd >= 0) return -1;
    reader.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reader.stop_fd < 0) return -1;
    reader.thread = std::thread(read_on_wakeups, source, reader.stop_fd);
    return 0;
}

void stop_input_reader() {
    if (reader.stop_fd < 0) return;
    const uint64_t one = 1;
    if (write(reader.stop_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // An eventfd takes a write unless its counter is full, which one stop cannot make it.
    }
    reader.thread.join();
    close(reader.stop_fd);
    reader.stop_fd = -1;
}

bool start_input_wakeup(int32_t device) {
    wake_source_t source;
    if (open_sequencer_wakeup(device, &source) < 0) return false;
    if (start_input_reader(source) < 0) {
        close_sequencer_wakeup();
        return false;
    }
    return true;
}

void stop_input_wakeup() {
    stop_input_reader();
    close_sequencer_wakeup();
}
