/*
 * Plays the sequencer's part in memory: the feed functions queue input pieces and raise an
 * eventfd, and read_virtual_event turns the queue into PortMidi events, one per call. Writes take
 * no such path; they are appended to a list that written() copies out. Both directions share one
 * static state and its mutex. The ports must be open for writes to be accepted and for feeding to
 * wake whoever polls the descriptor.
 */
#include "virtual_double.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "settings.h"
#include "virtual_events.h"
#include "virtual_ports.h"

namespace {

constexpr int kClient = 128;

// One queued piece of input. An overflow carries no bytes and waits its turn in the queue, so it
// is reported after the input fed before it.
struct fed_t {
    enum { short_messages, sysex, overflow } kind;
    std::vector<uint8_t> bytes;
};

struct double_state_t {
    std::mutex mutex;
    bool open = false;
    bool no_sequencer = false;
    int opened = 0;
    int fd = -1;
    char names[2][64]{};
    std::deque<fed_t> fed;
    std::size_t sysex_taken = 0;  // of the SysEx piece in front
    virtual_events_t events{};
    std::vector<pm_double::written_t> written;
};

double_state_t& state() {
    static double_state_t s;
    return s;
}

// Adds 1 to the eventfd's counter, which makes the descriptor readable; with the ports closed
// there is no descriptor and nothing is written. The caller holds the mutex.
void signal(double_state_t& s) {
    const uint64_t one = 1;
    if (s.fd >= 0 && write(s.fd, &one, sizeof one) != sizeof one) std::perror("virtual double");
}

// One read sets the eventfd's counter back to zero however many feeds raised it: after three feeds
// it holds 3, and a single read clears it. The descriptor is non-blocking, so a read at zero fails
// at once instead of hanging.
void empty(double_state_t& s) {
    uint64_t count = 0;
    if (s.fd >= 0 && read(s.fd, &count, sizeof count) < 0) count = 0;
}

}  // namespace

namespace virtual_double {

void reset() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.open = false;
    s.no_sequencer = false;
    s.opened = 0;
    s.fed.clear();
    // Goes with clearing the queue: an offset left from a half-read SysEx would skip the first
    // bytes of the next one fed.
    s.sysex_taken = 0;
    clear_events(s.events);
    s.written.clear();
}

void set_no_sequencer(bool missing) {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.no_sequencer = missing;
}

void feed_short(const std::vector<uint8_t>& bytes) {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.fed.push_back({fed_t::short_messages, bytes});
    signal(s);
}

void feed_sysex_piece(const std::vector<uint8_t>& bytes) {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.fed.push_back({fed_t::sysex, bytes});
    signal(s);
}

void feed_overflow() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.fed.push_back({fed_t::overflow, {}});
    signal(s);
}

std::vector<pm_double::written_t> written() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.written;
}

int opened_count() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.opened;
}

}  // namespace virtual_double

int32_t open_virtual_ports() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Opening again while open succeeds without a new descriptor and is not counted in opened.
    if (s.open) return 0;
    if (s.no_sequencer) {
        std::printf("ERROR: --virtual needs the ALSA sequencer, and it cannot be opened here (No such file or "
                    "directory)\n");
        return -1;
    }
    std::snprintf(s.names[0], sizeof s.names[0], "%.*s MIDI to OSC", kClientPartLength, client_name);
    std::snprintf(s.names[1], sizeof s.names[1], "%.*s OSC to MIDI", kClientPartLength, client_name);
    s.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.open = true;
    ++s.opened;
    std::printf("Virtual ports: %d:0 '%s' (other programs play into it), %d:1 '%s' (they listen to it)\n", kClient,
                s.names[0], kClient, s.names[1]);
    return 0;
}

// Closes the descriptor only; queued input, the record of writes, the names and the opened count
// stay until reset or the next opening.
void close_virtual_ports() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.open = false;
}

bool virtual_ports_open() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.open;
}

int virtual_ports_descriptor() {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.fd;
}

// Takes the mutex through virtual_ports_open, so it must not be called with the mutex held.
int virtual_ports_client() { return virtual_ports_open() ? kClient : -1; }

const char* virtual_port_name(midi_direction direction) { return state().names[is_input(direction) ? 0 : 1]; }

bool is_own_virtual_port(const PmDeviceInfo& info) {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Directions are mirrored here: the port the proxy reads from (names[0]) is an output in
    // PortMidi's list, since others write to it. Names outlive closing, hence the check of open.
    return s.open && info.name != nullptr && std::strcmp(info.name, s.names[info.output != 0 ? 0 : 1]) == 0;
}

// Returns 1 with an event, 0 when nothing is left, or PortMidi's negative overflow code.
int32_t read_virtual_event(PmEvent* event) {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    for (;;) {
        // Events already converted go out first, so new input is converted only once none is
        // waiting.
        if (take_event(s.events, event)) return 1;
        if (s.fed.empty()) {
            // The descriptor is cleared only when queue and events are both used up, so it stays
            // readable while input remains. Holding the mutex keeps a feed from slipping in
            // between the check and the clearing, which would lose its wake-up.
            empty(s);
            return 0;
        }
        fed_t& front = s.fed.front();
        const PmTimestamp now = Pt_Time();
        if (front.kind == fed_t::overflow) {
            s.fed.pop_front();
            return pmBufferOverflow;
        }
        if (front.kind == fed_t::short_messages) {
            if (!add_short_messages(s.events, front.bytes, now)) continue;
            s.fed.pop_front();
            continue;
        }
        const std::span<const uint8_t> rest = std::span<const uint8_t>(front.bytes).subspan(s.sysex_taken);
        // A piece may be taken in parts: if 6 of 10 bytes are taken, the next round starts at
        // offset 6, and the piece is dropped once the offset reaches 10.
        s.sysex_taken += add_sysex_bytes(s.events, rest, now);
        if (s.sysex_taken == front.bytes.size()) {
            s.fed.pop_front();
            s.sysex_taken = 0;
        }
    }
}

PmError write_virtual_message(uint32_t message) {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.open) return pmBadPtr;
    // The status is in the lowest byte: 0x00643C90 is recorded as 90 3C 64. Three bytes are kept
    // whatever the message's length.
    s.written.push_back({false, {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                                 static_cast<uint8_t>(message >> 16)}});
    return pmNoError;
}

PmError write_virtual_sysex(std::span<const uint8_t> sysex) {
    double_state_t& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.open) return pmBadPtr;
    s.written.push_back({true, {sysex.begin(), sysex.end()}});
    return pmNoError;
}
