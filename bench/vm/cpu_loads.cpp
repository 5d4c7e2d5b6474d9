#include "cpu_loads.h"

#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "bench_support.h"
#include "udp.h"

extern char** environ;

namespace cpu_bench {

using bench::fail;
using bench::udp_socket;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail(std::string("cannot start ") + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// After the last message: until all `count` have arrived, or `delivered` stopped growing for a
// second. The emulated VM can stall a bridge for longer than any fixed wait; what it still holds
// then is late, not lost, and its CPU is counted with it.
void await_delivery(const std::atomic<long>& delivered, long count) {
    long seen = delivered.load();
    for (int quiet_ms = 0; seen < count && quiet_ms < 1000; quiet_ms += 10) {
        usleep(10000);
        const long now = delivered.load();
        if (now != seen) quiet_ms = 0;
        seen = now;
    }
    usleep(20000);  // a message that came with the last one is counted too
}

void sleep_until(timespec& next, long period_ns) {
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

// MIDI->OSC: note-ons written to the input's rawmidi side; the datagrams counted at the peer.
long midi_to_osc(const options_t& o, int peer, int count) {
    const int raw = open(o.write_device.c_str(), O_WRONLY);
    if (raw < 0) fail("cannot open " + o.write_device);
    std::atomic<long> received{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        uint8_t buffer[256];
        while (!done.load()) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            // The proxy sends up to 8 messages a bundle, the bare client one: the messages count.
            for (ssize_t at = 0; at + 10 <= n; at += 4) {
                if (std::memcmp(buffer + at, "/midi1\0\0,m", 10) == 0) received.fetch_add(1);
            }
        }
    });
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        const uint8_t note[3] = {0x90, static_cast<uint8_t>(i % 128), 0x40};
        if (write(raw, note, 3) != 3) fail("rawmidi write failed");
        sleep_until(next, 1000000000L / o.rate);
    }
    await_delivery(received, count);
    done.store(true);
    counter.join();
    close(raw);
    return received.load();
}

// The output's rawmidi side, read without blocking, its buffer enlarged so that a reader preempted
// in the emulated VM loses nothing; its poll descriptor into *poll.
snd_rawmidi_t* open_output_reader(const std::string& device, pollfd* poll) {
    snd_rawmidi_t* raw = nullptr;
    if (snd_rawmidi_open(&raw, nullptr, device.c_str(), SND_RAWMIDI_NONBLOCK) < 0) fail("cannot open " + device);
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_malloc(&params);
    snd_rawmidi_params_current(raw, params);
    snd_rawmidi_params_set_buffer_size(raw, params, 1 << 20);
    snd_rawmidi_params(raw, params);
    snd_rawmidi_params_free(params);
    snd_rawmidi_poll_descriptors(raw, poll, 1);
    return raw;
}

// OSC->MIDI: /1/note datagrams to the bridge; the bytes read at the output's rawmidi side.
long osc_to_midi(const options_t& o, int local_port, int count) {
    pollfd raw_poll{};
    snd_rawmidi_t* const raw = open_output_reader(o.read_device, &raw_poll);
    std::atomic<long> bytes{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        uint8_t buffer[4096];
        while (!done.load()) {
            pollfd p = raw_poll;
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = snd_rawmidi_read(raw, buffer, sizeof buffer);
                // Data bytes: the rawmidi side may use running status, two of them a note.
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] < 0x80) bytes.fetch_add(1);
                }
            }
        }
    });
    const int sender = udp_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(local_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        uint8_t datagram[20] = {'/', '1', '/', 'n', 'o', 't', 'e', 0, ',', 'i', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0x40};
        datagram[15] = static_cast<uint8_t>(i % 128);
        sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sleep_until(next, 1000000000L / o.rate);
    }
    await_delivery(bytes, 2L * count);
    done.store(true);
    counter.join();
    close(sender);
    snd_rawmidi_close(raw);
    return bytes.load() / 2;
}

}  // namespace cpu_bench
