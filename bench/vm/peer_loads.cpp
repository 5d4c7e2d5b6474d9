/*
 * Sends numbered notes through a bridge at a fixed pace and records when each one leaves and when
 * it first comes back out. The number travels in the note and velocity bytes, so the receiving
 * side can match an arrival to its send time whatever the order or losses. Each direction runs a
 * reader thread that fills `arrived` while the calling thread fills `sent`; they share only two
 * atomics, the count that ends the wait and the flag that ends the reader. The result is complete
 * only once the reader has been joined.
 */
#include "peer_loads.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <span>
#include <thread>

#include "arrivals.h"
#include "bench_support.h"
#include "cpu_loads.h"
#include "udp.h"

namespace peers_bench {

namespace {

using bench::fail;
using bench::now_ns;

uint8_t note_of(int i) { return static_cast<uint8_t>(i % 128); }
// Stays a valid data byte up to i = 16255 (velocity 127); i = 16256 would give 128, which a MIDI
// stream reads as a status byte.
uint8_t velocity_of(int i) { return static_cast<uint8_t>(1 + i / 128); }
// Undoes the two functions above: i = 300 goes out as note 44, velocity 3, and 44 + 128 * 2 is 300
// again. Velocity 0 maps to -1, which callers drop.
int index_of(uint8_t note, uint8_t velocity) { return velocity == 0 ? -1 : note + 128 * (velocity - 1); }

// Widened before the shift, so a top byte of 0x80 or more does not shift into an int's sign bit.
uint32_t big_endian(const uint8_t* b) { return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]; }

// osmid's m2o sends one message a note: "/midi/<port>/<id>/<channel>/note_on" ",ii" note velocity.
template <class F>
void for_each_osmid_note(std::span<const uint8_t> datagram, F&& f) {
    constexpr char kHead[] = "/midi/";
    constexpr char kTail[] = "/note_on";
    const size_t n = datagram.size();
    if (n < 16 || std::memcmp(datagram.data(), kHead, sizeof kHead - 1) != 0) return;
    const char* address = reinterpret_cast<const char*>(datagram.data());
    const size_t length = strnlen(address, n);
    if (length < sizeof kTail || std::memcmp(address + length - (sizeof kTail - 1), kTail, sizeof kTail - 1) != 0) return;
    // The address varies in length, so the arguments are found from the end: two 4-byte integers,
    // with the padded type tags just before them. The minimum of 16 bytes checked above keeps
    // `args - 4` inside the datagram.
    const uint8_t* args = datagram.data() + n - 8;
    if (std::memcmp(args - 4, ",ii\0", 4) != 0) return;
    f(static_cast<uint8_t>(big_endian(args)), static_cast<uint8_t>(big_endian(args + 4)));
}

// The note datagram each dialect takes.
size_t note_datagram(dialect d, int i, uint8_t (&out)[32]) {
    // OSC integers are 4 bytes, big-endian: with the rest zeroed, only the last byte of each
    // argument needs setting, at 15 and 19 or at 23, 27 and 31.
    std::memset(out, 0, sizeof out);
    if (d == dialect::proxy) {
        std::memcpy(out, "/1/note\0,ii\0", 12);
        out[15] = note_of(i);
        out[19] = velocity_of(i);
        return 20;
    }
    std::memcpy(out, "/*/note_on\0\0,iii\0\0\0\0", 20);
    out[23] = 1;  // channel 1
    out[27] = note_of(i);
    out[31] = velocity_of(i);
    return 32;
}

// Note-ons out of a rawmidi byte stream, which may use running status.
struct note_parser_t {
    uint8_t status = 0, data[2] = {0, 0};
    int have = 0;
    template <class F>
    void take(uint8_t byte, F&& f) {
        if (byte >= 0xF8) return;  // real-time bytes go between any two
        if (byte >= 0x80) {
            status = byte;
            have = 0;
            return;
        }
        if ((status & 0xF0) != 0x90) return;
        data[have++] = byte;
        if (have < 2) return;
        // `status` is kept, so under running status 90 00 01 01 01 yields two notes, (0, 1) and
        // (1, 1).
        have = 0;
        f(data[0], data[1]);
    }
};

}  // namespace

timed_notes_t timed_midi_to_osc(const load_options_t& o, dialect d, int peer) {
    timed_notes_t t;
    // Sized before the thread starts: neither vector may reallocate while both threads write.
    t.sent.assign(o.count, 0);
    t.arrived.assign(o.count, 0);
    const int raw = open(o.write_device.c_str(), O_WRONLY);
    if (raw < 0) fail("cannot open " + o.write_device);
    std::atomic<long> received{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        uint8_t buffer[2048];
        const auto arrived = [&](uint8_t note, uint8_t velocity, uint64_t at) {
            const int i = index_of(note, velocity);
            // Only the first arrival counts; a duplicate would otherwise overwrite the time and
            // end the wait early.
            if (i < 0 || i >= o.count || t.arrived[i] != 0) return;
            t.arrived[i] = at;
            received.fetch_add(1);
        };
        while (!done.load()) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            // Taken once, before parsing, so all notes of one datagram share its arrival time.
            const uint64_t at = now_ns();
            if (n <= 0) continue;
            const std::span<const uint8_t> datagram(buffer, static_cast<size_t>(n));
            if (d == dialect::osmid) {
                for_each_osmid_note(datagram, [&](uint8_t note, uint8_t velocity) { arrived(note, velocity, at); });
            } else {
                bench::for_each_midi(datagram, [&](uint8_t status, uint8_t note, uint8_t velocity) {
                    if ((status & 0xF0) == 0x90) arrived(note, velocity, at);
                });
            }
        }
    });
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < o.count; ++i) {
        const uint8_t note[3] = {0x90, note_of(i), velocity_of(i)};
        // Stamped before the write, so the latency includes the time spent in the call.
        t.sent[i] = now_ns();
        if (write(raw, note, 3) != 3) fail("rawmidi write failed");
        cpu_bench::sleep_until(next, 1000000000L / o.rate);
    }
    cpu_bench::await_delivery(received, o.count);
    done.store(true);
    counter.join();
    close(raw);
    t.delivered = received.load();
    return t;
}

timed_notes_t timed_osc_to_midi(const load_options_t& o, dialect d, int local_port) {
    timed_notes_t t;
    t.sent.assign(o.count, 0);
    t.arrived.assign(o.count, 0);
    pollfd raw_poll{};
    snd_rawmidi_t* const raw = cpu_bench::open_output_reader(o.read_device, &raw_poll);
    std::atomic<long> received{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        uint8_t buffer[4096];
        // Lives across reads, since a note's bytes may be split between two of them.
        note_parser_t parser;
        while (!done.load()) {
            pollfd p = raw_poll;
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = snd_rawmidi_read(raw, buffer, sizeof buffer);
            const uint64_t at = now_ns();
            // A failed read returns a negative count and the loop body does not run.
            for (ssize_t k = 0; k < n; ++k) {
                parser.take(buffer[k], [&](uint8_t note, uint8_t velocity) {
                    const int i = index_of(note, velocity);
                    if (i < 0 || i >= o.count || t.arrived[i] != 0) return;
                    t.arrived[i] = at;
                    received.fetch_add(1);
                });
            }
        }
    });
    const int sender = bench::udp_socket();
    const sockaddr_in to = bench::loopback(static_cast<uint16_t>(local_port));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < o.count; ++i) {
        uint8_t datagram[32];
        const size_t size = note_datagram(d, i, datagram);
        t.sent[i] = now_ns();
        sendto(sender, datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        cpu_bench::sleep_until(next, 1000000000L / o.rate);
    }
    cpu_bench::await_delivery(received, o.count);
    done.store(true);
    counter.join();
    close(sender);
    snd_rawmidi_close(raw);
    t.delivered = received.load();
    return t;
}

}  // namespace peers_bench
