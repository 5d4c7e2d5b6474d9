/*
 * Plays PortMidi, PortTime and the sequencer functions for tests, over a fixed table of fake
 * devices and one shared state guarded by a mutex. Events fed by a test, or read as text lines
 * from a FIFO, wait in queues until Pm_Read or read_served_event takes them one at a time; writes
 * are kept with the device they went to, and calls are noted as text. Plugging changes the devices
 * at once, but PortMidi's numbering follows at the next Pm_Initialize. With MIDI_OSC_PROXY_DOUBLE
 * set, a directory supplies the settings and input and receives the log. The timer keeps its own
 * state and thread outside the mutex.
 */
#include "pm_double.h"

#include <fcntl.h>
#include <time.h>
#include "portmidi_api.h"
#include "portmidi_texts.h"
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "sequencer_watch.h"
#include "served_inputs.h"

namespace {


// Both defaults are indices into kDevices, not PortMidi numbers; offered_id translates them. With
// devices {2, 0} offered, default input 0 has PortMidi number 1.
constexpr PmDeviceID kDefaultInput = 0;
constexpr PmDeviceID kDefaultOutput = 1;
// The index is the fake device number used throughout. Devices 1 and 8 have the same name on
// purpose of lookup: with both plugged, sequencer_find_device finds the name but gives no address.
const PmDeviceInfo kDevices[pm_double::kDeviceCount] = {
    listed_device("Double", "Keys In", true, false),     listed_device("Double", "Synth Out", false, true),
    listed_device("Double", "Pads In", true, false),     listed_device("Double", "Lights Out", false, true),
    listed_device("Double", "Drums In", true, false),    listed_device("Double", "Bass Out", false, true),
    listed_device("Double", "Wind In", true, false),     listed_device("Double", "Strings Out", false, true),
    listed_device("Double", "Synth Out", false, true),
};

// Devices 4 to 8 are absent until a test offers or plugs them, or the devices file lists them.
std::vector<int> all_devices() { return {0, 1, 2, 3}; }

// One stream per fake device at most, as the stream's handle.
struct stream_t {
    int fake = -1;  // the fake device it is open on
    bool input = false;
    bool open = false;
};

// One result of a read, either an event or an error, so that errors come out in their place among
// the events.
struct read_t {
    bool error;
    int32_t value;          // the event word, or the error code
    PmTimestamp timestamp;  // PortTime's clock when the event arrived
};

// Helpers that take a state_t& expect the caller to hold the mutex. It is not recursive, so a
// function that locks it must not be called from under it.
struct state_t {
    std::mutex mutex;
    bool initialized = false;
    bool timer_fails = false;
    std::vector<int> offered = all_devices();  // the fake devices PortMidi's numbers stand for
    std::vector<int> plugged = all_devices();  // the fake devices there now (offered from Pm_Initialize on)
    // Each fake device's sequencer address now, and as PortMidi's last scan saw it: a stream opens
    // only on the address its number was scanned at.
    int addresses[pm_double::kDeviceCount] = {};
    int scanned_addresses[pm_double::kDeviceCount] = {};
    // Grows by one client with each plug that brings a device back and goes back only on reset, so
    // a device plugged again does not get an address another device had.
    int next_address = 0;
    // A write failed: its event blocks PortMidi's shared output buffer, so every write fails until
    // Pm_Terminate, as on ALSA.
    bool output_blocked = false;
    stream_t streams[pm_double::kDeviceCount];
    std::deque<read_t> queue;  // read by the first input opened
    std::deque<read_t> queues[pm_double::kDeviceCount];  // read by the input on that device
    int reads = 0;
    int emptied_on_read = -1;  // empty_on_read's eventfd
    // Failures still to come. A write that fails because its device is gone does not use one up.
    int writes_to_fail = 0;
    std::vector<pm_double::written_t> written;
    // Grows together with `written`: written_to reads both with the same index.
    std::vector<int> written_devices;  // the fake device of each entry of `written`
    // It is -1 while the watch is closed. write_fails also looks at it: a failed write blocks
    // later ones only while the watch is open.
    int changes_fd = -1;  // the sequencer's descriptor: readable after a plug or an unplug
    bool ports_came = false;  // a plug or another client's port since the watch last said
    // The address each input slot is read at by the proxy's own client (served_inputs.h), or -1.
    int served[kServedSlots] = {-1, -1, -1, -1};
    std::vector<std::string> calls;
    std::string client_name;  // PortMidi's sequencer client's, as the opens named it ("": unnamed)
    // The port of each fake device's stream, as its last open named it ("": unnamed).
    std::string port_names[pm_double::kDeviceCount];
    // Process mode only.
    bool env_read = false;
    bool log_times = false;
    std::string directory;
    int log_fd = -1;
    int in_fd = -1;
    // The start of a line whose newline has not arrived yet, kept from one read of the FIFO to the
    // next.
    std::string in_partial;
};

// Client 128 on: fake device d at client 128 + d, port 0; one plugged back elsewhere gets the next
// client after those.
void first_addresses(state_t& s) {
    for (int fake = 0; fake < pm_double::kDeviceCount; ++fake) {
        // The client number sits above the low eight bits, which hold the port. Device 2 gets 130
        // * 256 = 33280.
        s.addresses[fake] = (128 + fake) * 256;
        s.scanned_addresses[fake] = s.addresses[fake];
    }
    // The first client after the fake devices': with nine of them, 137 * 256 = 35072.
    s.next_address = (128 + pm_double::kDeviceCount) * 256;
}

state_t& state() {
    static state_t s;
    // The comma expression makes the initialization of this static run first_addresses once, on
    // the first call, even if several threads arrive together.
    static const bool addressed = (first_addresses(s), true);
    (void)addressed;
    return s;
}

// Both values are atomic because the timer thread and the callers of Pt_Time read them without a
// common lock.
struct timer_state_t {
    std::thread thread;
    std::atomic<bool> running{false};
    // When Pt_Start was called, in steady-clock nanoseconds; PortTime counts from there.
    std::atomic<int64_t> started_ns{0};
};

timer_state_t& timer() {
    static timer_state_t t;
    return t;
}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for a space, two hex digits and the terminating null. The space parts the bytes from
    // the word before them, as in "WRITE 90 3C 7F".
    char byte[4];
    for (const uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, " %02X", b);
        text += byte;
    }
    return text;
}

// With the mutex held.
void note_call(state_t& s, const std::string& line) {
    s.calls.push_back(line);
    // The call list is kept in any case; the file is written only when read_environment opened
    // one.
    if (s.log_fd < 0) return;
    // Line and newline go out in one write to a file opened for appending, so that lines from
    // several writers do not get mixed.
    std::string with_newline = line + "\n";
    if (s.log_times) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The time is in nanoseconds since the epoch, placed before the call and a space.
        with_newline = std::to_string(int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec) + " " + with_newline;
    }
    if (write(s.log_fd, with_newline.data(), with_newline.size()) < 0) std::perror("pm_double log");
}

void read_environment(state_t& s) {
    if (s.env_read) return;
    // Set before the variable is looked up, so the settings are read once per process even when it
    // is missing. reset leaves the flag alone, and the settings it overwrites are not read again.
    s.env_read = true;
    const char* directory = std::getenv("MIDI_OSC_PROXY_DOUBLE");
    if (directory == nullptr) return;
    s.directory = directory;
    s.log_fd = open((s.directory + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (access((s.directory + "/fail-timer").c_str(), F_OK) == 0) s.timer_fails = true;
    if (access((s.directory + "/log-times").c_str(), F_OK) == 0) s.log_times = true;
    // Numbers separated by white space, in the order PortMidi is to number them: "3 0" makes
    // device 3 number 0. Numbers outside the table are skipped, and reading ends at the first word
    // that is not a number. An empty file means no devices.
    std::ifstream devices(s.directory + "/devices");
    if (devices) {
        s.offered.clear();
        for (int device; devices >> device;) {
            if (device >= 0 && device < pm_double::kDeviceCount) s.offered.push_back(device);
        }
        // Pm_Initialize copies `plugged` over `offered`, so the list has to be in both to outlast
        // it.
        s.plugged = s.offered;
    }
}

void queue_sysex(state_t& s, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        // The first byte goes in the lowest bits. F0 7E 01 02 F7 becomes 0x02017EF0 and then
        // 0x000000F7, with the unused bytes of the last word left zero.
        for (size_t j = 0; j < 4 && i + j < bytes.size(); ++j) word |= uint32_t{bytes[i + j]} << (8 * j);
        s.queue.push_back({false, static_cast<int32_t>(word), Pt_Time()});
    }
}

// Takes "MIDI 90 3C 7F", "SYSEX F0 ... F7", "ERROR <code>" or one of these after "TO <fake
// device>". An empty line is ignored, and other lines are reported on stderr.
void queue_line(state_t& s, const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "TO") {
        // "TO <fake device> <line>": input on that device instead of the first one opened.
        int device = -1;
        words >> device;
        std::string rest;
        std::getline(words, rest);
        if (device < 0 || device >= pm_double::kDeviceCount) {
            std::fprintf(stderr, "pm_double: no device in '%s'\n", line.c_str());
            return;
        }
        // The inner line is parsed into the shared queue, which is swapped for an empty one
        // meanwhile. After the second swap `shared` holds just the new words, and those already
        // waiting are back in place.
        std::deque<read_t> shared;
        std::swap(shared, s.queue);
        queue_line(s, rest.substr(rest.find_first_not_of(' ') == std::string::npos ? 0 : rest.find_first_not_of(' ')));
        std::swap(shared, s.queue);
        for (const read_t& word : shared) s.queues[device].push_back(word);
        return;
    }
    std::vector<uint8_t> bytes;
    if (kind == "ERROR") {
        // The code is read in decimal, before the switch to hex below.
        int32_t code = 0;
        words >> code;
        s.queue.push_back({true, code, 0});
        return;
    }
    // Bytes are read in hex until the first word that is not a number, and each is cut to its low
    // eight bits.
    unsigned value = 0;
    while (words >> std::hex >> value) bytes.push_back(static_cast<uint8_t>(value));
    // A MIDI line needs exactly three bytes; with any other count it ends up as an unknown line.
    if (kind == "MIDI" && bytes.size() == 3) {
        // The status goes in the lowest byte: 90 3C 7F becomes 0x7F3C90.
        s.queue.push_back({false, static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16), Pt_Time()});
    } else if (kind == "SYSEX") {
        queue_sysex(s, bytes);
    } else if (!line.empty()) {
        std::fprintf(stderr, "pm_double: unknown input line '%s'\n", line.c_str());
    }
}

// Takes whatever complete lines the input FIFO holds; never blocks.
void take_input_lines(state_t& s) {
    if (s.in_fd < 0) return;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(s.in_fd, chunk, sizeof chunk);
        // The FIFO is open without blocking: read gives 0 when no writer has it open and -1 when
        // it is empty for now. Both end the loop and leave the descriptor open for the next call.
        if (n <= 0) break;
        s.in_partial.append(chunk, static_cast<size_t>(n));
    }
    for (size_t end; (end = s.in_partial.find('\n')) != std::string::npos;) {
        queue_line(s, s.in_partial.substr(0, end));
        s.in_partial.erase(0, end + 1);
    }
}

bool is_plugged(const state_t& s, int fake) {
    return std::find(s.plugged.begin(), s.plugged.end(), fake) != s.plugged.end();
}

// The stream a handle stands for, or null.
stream_t* stream_of(state_t& s, PortMidiStream* stream) {
    // The handle is compared with the addresses of the known streams before it is used, so null or
    // a foreign handle gives null instead of being dereferenced.
    for (stream_t& candidate : s.streams) {
        if (&candidate == stream) return &candidate;
    }
    return nullptr;
}

// The input that reads the shared queue: the open input on the lowest fake device.
const stream_t* first_input(const state_t& s) {
    for (const stream_t& candidate : s.streams) {
        if (candidate.open && candidate.input) return &candidate;
    }
    return nullptr;
}

void announce(state_t& s) {
    if (s.changes_fd < 0) return;
    // An eventfd adds up what is written, so several changes before a read count as one wake-up.
    // Without an open watch the change is not announced.
    const uint64_t one = 1;
    if (write(s.changes_fd, &one, sizeof one) < 0) std::perror("pm_double announce");
}

// Says nothing about whether the device is still plugged: after an unplug its number stays valid
// until the next Pm_Initialize.
bool valid_device(const state_t& s, PmDeviceID id) {
    return s.initialized && id >= 0 && static_cast<size_t>(id) < s.offered.size();
}

// With valid_device(s, id).
const PmDeviceInfo& device_info(const state_t& s, PmDeviceID id) { return kDevices[s.offered[static_cast<size_t>(id)]]; }

// The inverse of s.offered[id]. A device that was not offered at the last scan has no number, and
// before Pm_Initialize none has.
PmDeviceID offered_id(const state_t& s, PmDeviceID fake_device) {
    if (!s.initialized) return pmNoDevice;
    for (size_t id = 0; id < s.offered.size(); ++id) {
        if (s.offered[id] == fake_device) return static_cast<PmDeviceID>(id);
    }
    return pmNoDevice;
}

void stop_timer() {
    timer_state_t& t = timer();
    // The flag has to fall before the join, or the thread would not leave its loop. The join can
    // take one resolution's sleep plus a running callback, so the caller must not hold the state's
    // mutex, which the callback may need, nor be the callback itself.
    t.running = false;
    if (t.thread.joinable()) t.thread.join();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Control, for the unit tests
// ---------------------------------------------------------------------------------------------

namespace pm_double {

void reset() {
    // Comes before the lock: a callback waiting for the mutex would keep the join from finishing.
    stop_timer();
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.initialized = false;
    s.timer_fails = false;
    s.offered = all_devices();
    s.plugged = all_devices();
    // Handles given out earlier still point at these slots, but now count as closed.
    for (stream_t& stream : s.streams) stream = {};
    s.queue.clear();
    for (auto& queue : s.queues) queue.clear();
    s.reads = 0;
    // The descriptor belongs to the test and is forgotten here, not closed. The watch's descriptor
    // and the files of process mode stay as they are.
    s.emptied_on_read = -1;
    s.writes_to_fail = 0;
    s.output_blocked = false;
    s.ports_came = false;
    for (int& address : s.served) address = -1;
    first_addresses(s);
    s.written.clear();
    s.written_devices.clear();
    s.calls.clear();
    s.client_name.clear();
    for (std::string& name : s.port_names) name.clear();
}

// Goes to the device's own queue, which a read empties before it turns to the shared one. The
// device number must be an index into kDevices.
void feed_short_to(int fake_device, uint8_t status, uint8_t data1, uint8_t data2) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.queues[fake_device].push_back({false, static_cast<int32_t>(status | data1 << 8 | data2 << 16), Pt_Time()});
}

void feed_sysex_to(int fake_device, const std::vector<uint8_t>& bytes) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    std::deque<read_t> words;
    // queue_sysex fills the shared queue, so that is swapped out while the words are made, as for
    // a "TO" line.
    std::swap(words, s.queue);
    queue_sysex(s, bytes);
    std::swap(words, s.queue);
    for (const read_t& word : words) s.queues[fake_device].push_back(word);
}

std::vector<written_t> written_to(int fake_device) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<written_t> to_device;
    for (size_t i = 0; i < s.written.size(); ++i) {
        if (s.written_devices[i] == fake_device) to_device.push_back(s.written[i]);
    }
    return to_device;
}

void unplug(int fake_device) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // The device keeps its address, its PortMidi number and any open stream: reads on the stream
    // then give nothing and writes to it fail.
    s.plugged.erase(std::remove(s.plugged.begin(), s.plugged.end(), fake_device), s.plugged.end());
    s.queues[fake_device].clear();  // what it would have sent goes with it
    note_call(s, "UNPLUG " + std::to_string(fake_device));
    announce(s);
}

void plug(int fake_device) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    if (!is_plugged(s, fake_device)) {
        s.plugged.push_back(fake_device);
        // A new address makes PortMidi refuse the device until Pm_Initialize has scanned again. A
        // device that is already plugged keeps its address, but the change is still noted and
        // announced.
        s.addresses[fake_device] = s.next_address;
        s.next_address += 256;
    }
    note_call(s, "PLUG " + std::to_string(fake_device));
    s.ports_came = true;
    announce(s);
}

void plug_in_place(int fake_device) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // The address stays, so a device that the last scan saw here can be opened again without a new
    // Pm_Initialize.
    if (!is_plugged(s, fake_device)) s.plugged.push_back(fake_device);
    note_call(s, "PLUG " + std::to_string(fake_device));
    s.ports_came = true;
    announce(s);
}

void announce_change() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // No device changes; the watch just reports that ports came, as it would for another client's
    // port.
    s.ports_came = true;
    announce(s);
}

void fail_writes(int count) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.writes_to_fail = count;
}

void feed_short(uint8_t status, uint8_t data1, uint8_t data2) {
    // No lock is taken here, because feed_event takes it.
    feed_event(uint32_t{status} | uint32_t{data1} << 8 | uint32_t{data2} << 16);
}

void feed_sysex(const std::vector<uint8_t>& bytes) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    queue_sysex(s, bytes);
}

void feed_event(uint32_t message) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.queue.push_back({false, static_cast<int32_t>(message), Pt_Time()});
}

void feed_event_at(uint32_t message, int32_t timestamp) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // The timestamp is passed on as given, so an event can be older or newer than Pt_Time says.
    s.queue.push_back({false, static_cast<int32_t>(message), timestamp});
}

void feed_error(int32_t error, int times) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    for (int i = 0; i < times; ++i) s.queue.push_back({true, error, 0});
}

std::vector<written_t> written() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.written;
}

int reads() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Counts the calls of Pm_Read and read_served_event, including those that fail or find
    // nothing.
    return s.reads;
}

void empty_on_read(int fd) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.emptied_on_read = fd;
}

int pending() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Covers the shared queue alone, not what was fed to a particular device nor lines still in
    // the FIFO.
    return static_cast<int>(s.queue.size());
}

std::vector<std::string> calls() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::string portmidi_client_name() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.client_name;
}

std::string portmidi_port_name(int fake_device) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.port_names[fake_device];
}

void offer_devices(const std::vector<int>& fake_devices) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // The order given is PortMidi's numbering: {2, 0} makes device 2 number 0. The devices keep
    // the addresses they have.
    s.offered = fake_devices;
    s.plugged = fake_devices;
}

void set_timer_fails(bool fails) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.timer_fails = fails;
}

}  // namespace pm_double

// ---------------------------------------------------------------------------------------------
// PortMidi
// ---------------------------------------------------------------------------------------------

PmError Pm_Initialize(void) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Must come before the scan below, since the devices file sets what is plugged.
    read_environment(s);
    s.initialized = true;
    s.offered = s.plugged;  // PortMidi scans the devices here, and only here
    for (const int fake : s.offered) s.scanned_addresses[fake] = s.addresses[fake];
    note_call(s, "INITIALIZE");
    return pmNoError;
}

PmError Pm_Terminate(void) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Streams are left as they are, so each has to be closed too: an open on a device whose stream
    // is still open fails.
    s.initialized = false;
    s.output_blocked = false;  // the sequencer handle goes, with its output buffer
    note_call(s, "TERMINATE");
    return pmNoError;
}

int Pm_CountDevices(void) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.initialized ? static_cast<int>(s.offered.size()) : 0;
}

PmDeviceID Pm_GetDefaultInputDeviceID(void) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return offered_id(s, kDefaultInput);
}

PmDeviceID Pm_GetDefaultOutputDeviceID(void) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return offered_id(s, kDefaultOutput);
}

const PmDeviceInfo* Pm_GetDeviceInfo(PmDeviceID id) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // The pointer leads into the constant table, so it stays valid after Pm_Terminate and after an
    // unplug.
    return valid_device(s, id) ? &device_info(s, id) : nullptr;
}

// In the words of the PortMidi the proxy is built with.
const char* Pm_GetErrorText(PmError errnum) {
    if (errnum == pmNoError) return "";
    for (const portmidi_error_text_t& known : kPortMidiErrorTexts) {
        if (known.error == errnum) return known.text;
    }
    // A code that is not in the table gets the text of its last entry.
    return std::end(kPortMidiErrorTexts)[-1].text;
}

void Pm_GetHostErrorText(char* msg, unsigned int len) {
    if (len > 0) std::snprintf(msg, len, "%s", "No such device (double)");
}

namespace {

// As PortMidi 2.x, which names its client after what an open asks for, and keeps that name.
void note_client_name(const void* sysdep_info) {
    const char* const name = portmidi_client_name_of(sysdep_info);
    // An open that asks for no name leaves the earlier one, whereas open_stream clears the port's
    // name in that case.
    if (name == nullptr) return;
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    s.client_name = name;
}

PmError open_stream(PortMidiStream** stream, PmDeviceID device, bool input, const void* sysdep_info) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    note_call(s, (input ? "OPEN_INPUT " : "OPEN_OUTPUT ") + std::to_string(device));
    // The device must exist and have the direction asked for: opening an output as an input gives
    // the same error as an unknown number.
    if (!valid_device(s, device) || (input ? device_info(s, device).input : device_info(s, device).output) == 0) {
        return pmInvalidDeviceId;
    }
    const int fake = s.offered[static_cast<size_t>(device)];
    // A device that went after the scan cannot be opened, as with PortMidi on ALSA; nor one back
    // at another address than the scan saw.
    if (s.streams[fake].open || !is_plugged(s, fake)) return pmInvalidDeviceId;
    // Device 2, scanned at 33280 and plugged back at 35072, fails here until the next
    // Pm_Initialize records the new address.
    if (s.addresses[fake] != s.scanned_addresses[fake]) return pmHostError;
    s.streams[fake] = {fake, input, true};
    // As PortMidi 2.x, which names the port its stream reads or writes through after what the
    // open asks for.
    const char* const port_name = portmidi_port_name_of(sysdep_info);
    s.port_names[fake] = port_name != nullptr ? port_name : "";
    // The FIFO is opened with the first input. Opening it for reading without blocking succeeds
    // with no writer there; if it fails, the next open of an input tries again.
    if (input && s.in_fd < 0 && !s.directory.empty()) {
        s.in_fd = open((s.directory + "/in").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    *stream = &s.streams[fake];
    return pmNoError;
}

// The open output stream of a handle whose device is still there, or null.
stream_t* writable(state_t& s, PortMidiStream* stream) {
    stream_t* const target = stream_of(s, stream);
    // Whether the device is still plugged is left to write_fails, so that a device that is gone
    // gives pmHostError and a bad handle pmBadPtr.
    return target != nullptr && target->open && !target->input ? target : nullptr;
}

// Whether the next write fails: its device is gone, a failure was asked for, or an earlier failed
// write blocks the output buffer.
bool write_fails(state_t& s, const stream_t& target) {
    if (s.output_blocked) return true;
    if (is_plugged(s, target.fake) && s.writes_to_fail == 0) return false;
    // Asking changes the state, so each write must ask once. After fail_writes(2) with the watch
    // closed, two writes fail. With the watch open, the first failure blocks the buffer and the
    // writes after it fail until Pm_Terminate, without using up the second.
    if (is_plugged(s, target.fake)) --s.writes_to_fail;
    s.output_blocked = s.changes_fd >= 0;
    return true;
}

void record_write(state_t& s, const stream_t& target, pm_double::written_t w) {
    // The note has to be made before the bytes are moved away below.
    note_call(s, (w.sysex ? "SYSEX" : "WRITE") + hex_bytes(w.bytes));
    s.written.push_back(std::move(w));
    s.written_devices.push_back(target.fake);
}

}  // namespace

PmError Pm_OpenInput(PortMidiStream** stream, PmDeviceID inputDevice, void* inputSysDepInfo, int32_t, PmTimeProcPtr,
                     void*) {
    // Takes and releases the mutex by itself, so it runs before open_stream rather than inside it.
    // The name is kept even when the open then fails.
    note_client_name(inputSysDepInfo);
    return open_stream(stream, inputDevice, true, inputSysDepInfo);
}

PmError Pm_OpenOutput(PortMidiStream** stream, PmDeviceID outputDevice, void* outputSysDepInfo, int32_t,
                      PmTimeProcPtr, void*, int32_t) {
    note_client_name(outputSysDepInfo);
    return open_stream(stream, outputDevice, false, outputSysDepInfo);
}

PmError Pm_Close(PortMidiStream* stream) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    stream_t* const target = stream_of(s, stream);
    if (target == nullptr || !target->open) return pmBadPtr;
    // Has to be found out before the stream is marked closed, since first_input passes over closed
    // streams.
    const bool reader_of_the_file = first_input(s) == target;
    target->open = false;
    note_call(s, target->input ? "CLOSE_INPUT" : "CLOSE_OUTPUT");
    // The FIFO goes with the input that was reading it; the next input to be opened opens it
    // again.
    if (reader_of_the_file && s.in_fd >= 0) {
        close(s.in_fd);
        s.in_fd = -1;
    }
    return pmNoError;
}

int Pm_Read(PortMidiStream* stream, PmEvent* buffer, int32_t length) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    ++s.reads;
    // Resets the test's eventfd at the moment of the read, even if the read then fails.
    if (s.emptied_on_read >= 0) {
        uint64_t count = 0;
        (void)!read(s.emptied_on_read, &count, sizeof count);
    }
    stream_t* const target = stream_of(s, stream);
    if (target == nullptr || !target->open || !target->input || length < 1) return pmBadPtr;
    // A device that is gone sends nothing more.
    if (!is_plugged(s, target->fake)) return 0;
    std::deque<read_t>& own = s.queues[target->fake];
    const bool shared = first_input(s) == target;
    if (shared) take_input_lines(s);
    // Events for this device come first. The shared queue is used once those are gone, and only by
    // the open input on the lowest fake device.
    std::deque<read_t>& queue = !own.empty() || !shared ? own : s.queue;
    if (queue.empty()) return 0;
    const read_t next = queue.front();
    queue.pop_front();
    // An error comes back as the return value and leaves the buffer untouched. Otherwise one event
    // is given per call, however large `length` is.
    if (next.error) return next.value;
    buffer[0] = PmEvent{static_cast<PmMessage>(next.value), next.timestamp};
    return 1;
}

PmError Pm_Write(PortMidiStream* stream, PmEvent* buffer, int32_t length) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    stream_t* const target = writable(s, stream);
    if (target == nullptr) return pmBadPtr;
    if (write_fails(s, *target)) {
        note_call(s, "WRITE_FAILED");
        return pmHostError;
    }
    // Each event is recorded as three bytes from the low end of the word: 0x7F3C90 gives 90 3C 7F.
    // A failure above covers the whole call, whatever its length.
    for (int32_t i = 0; i < length; ++i) {
        const auto m = static_cast<uint32_t>(buffer[i].message);
        record_write(s, *target, {false, {static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8),
                                          static_cast<uint8_t>(m >> 16)}});
    }
    return pmNoError;
}

PmError Pm_WriteSysEx(PortMidiStream* stream, PmTimestamp, unsigned char* msg) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    stream_t* const target = writable(s, stream);
    if (target == nullptr) return pmBadPtr;
    if (write_fails(s, *target)) {
        note_call(s, "SYSEX_FAILED");
        return pmHostError;
    }
    // Like PortMidi: the message runs up to and including its end byte.
    constexpr size_t kLimit = 1u << 20;
    pm_double::written_t w{true, {}};
    // The message carries no length, so the caller must end it with F7; the copy stops there or
    // after 1,048,576 bytes.
    for (size_t i = 0; i < kLimit; ++i) {
        w.bytes.push_back(msg[i]);
        if (msg[i] == 0xF7) break;
    }
    record_write(s, *target, std::move(w));
    return pmNoError;
}

// ---------------------------------------------------------------------------------------------
// The sequencer watch (proxy/devices/sequencer_watch.h): announcements are the double's plugs and unplugs
// ---------------------------------------------------------------------------------------------

int32_t sequencer_watch_open() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Opening twice keeps the first descriptor. It does not block, so sequencer_watch_take_changes
    // returns at once when nothing has changed.
    if (s.changes_fd < 0) s.changes_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return s.changes_fd >= 0 ? 0 : -1;
}

void sequencer_watch_close() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    if (s.changes_fd >= 0) close(s.changes_fd);
    s.changes_fd = -1;
}

int sequencer_watch_descriptor() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    return s.changes_fd;
}

bool sequencer_watch_ports_came() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Asking clears the flag, so plugs made since the last question give one true answer together.
    return std::exchange(s.ports_came, false);
}

bool sequencer_watch_take_changes() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    uint64_t changes = 0;
    // The read returns the sum of the announcements and sets it back to zero: three plugs give
    // true once, then false. An unplug counts here too, though it does not set ports_came.
    return s.changes_fd >= 0 && read(s.changes_fd, &changes, sizeof changes) == sizeof changes && changes != 0;
}

int32_t sequencer_write(int32_t address, std::span<const uint8_t> bytes, bool) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    int target = -1;
    // The target is found by its current address. No PortMidi stream is needed, and a blocked
    // PortMidi output buffer does not stop this write.
    for (const int fake : s.plugged) {
        if (s.addresses[fake] == address && kDevices[fake].output != 0) target = fake;
    }
    const bool sysex = !bytes.empty() && bytes[0] == 0xF0;
    std::vector<uint8_t> written(bytes.begin(), bytes.end());
    // Short messages are recorded at PortMidi's fixed length: C0 05 becomes C0 05 00.
    if (!sysex) written.resize(3);
    if (target < 0 || s.writes_to_fail > 0) {
        // A requested failure is used up only when the device was there to write to.
        if (target >= 0) --s.writes_to_fail;
        note_call(s, "SEQUENCER_WRITE_FAILED");
        return -ENOENT;
    }
    note_call(s, std::string(sysex ? "SEQUENCER_SYSEX" : "SEQUENCER_WRITE") + hex_bytes(written));
    s.written.push_back({sysex, written});
    s.written_devices.push_back(target);
    return 0;
}

bool sequencer_find_device(midi_direction direction, std::string_view name, int32_t* address) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    *address = -1;
    int found = 0;
    for (const int fake : s.plugged) {
        const PmDeviceInfo& info = kDevices[fake];
        const bool listed = direction == midi_direction::input ? info.input != 0 : info.output != 0;
        if (listed && name == info.name) {
            if (++found == 1) *address = s.addresses[fake];
        }
    }
    // With several devices of one name the address would be a guess, so it is withdrawn; the
    // function still returns true.
    if (found > 1) *address = -1;
    return found != 0;
}

bool sequencer_any_port(midi_direction direction, bool (*fits)(const PmDeviceInfo& listed, const void* context),
                        const void* context) {
    // The list is copied under the lock and `fits` is called after its release, so the callback
    // may use the double itself.
    std::vector<int> plugged;
    {
        state_t& s = state();
        std::lock_guard lock(s.mutex);
        // Without an open watch the answer is true whatever is plugged.
        if (s.changes_fd < 0) return true;
        plugged = s.plugged;
    }
    for (const int fake : plugged) {
        const PmDeviceInfo& info = kDevices[fake];
        const bool listed = direction == midi_direction::input ? info.input != 0 : info.output != 0;
        if (listed && fits(info, context)) return true;
    }
    return false;
}

int32_t sequencer_visit_listed(bool (*visit)(const PmDeviceInfo& listed, int32_t address, void* context), void* context) {
    std::vector<std::pair<int, int>> plugged;  // fake device, address
    {
        state_t& s = state();
        std::lock_guard lock(s.mutex);
        if (s.changes_fd < 0) return -1;
        for (const int fake : s.plugged) plugged.emplace_back(fake, s.addresses[fake]);
    }
    // The sequencer's order is its addresses'; each fake device has one direction.
    std::sort(plugged.begin(), plugged.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [fake, address] : plugged) {
        // The first device that `visit` accepts ends the walk and gives the result. -1 means that
        // none was accepted or that the watch is closed.
        if (visit(kDevices[fake], address, context)) return address;
    }
    return -1;
}

void sequencer_find_devices(std::span<device_query_t> queries) {
    for (device_query_t& query : queries) {
        // Each query takes the lock for itself, so a plug between two queries can show in the
        // later one.
        query.present = sequencer_find_device(query.direction, query.name, &query.address);
    }
}

// ---------------------------------------------------------------------------------------------
// The inputs read around PortMidi (proxy/devices/served_inputs.h): the fake device at the address
// is read, as PortMidi would read it, and only while it is there.
// ---------------------------------------------------------------------------------------------

int32_t open_served_inputs() { return 0; }

int32_t serve_input(uint32_t slot, int32_t address) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    if (slot >= kServedSlots) return -EINVAL;
    for (const int fake : s.plugged) {
        if (s.addresses[fake] == address && kDevices[fake].input != 0) {
            // Replaces whatever address the slot had. The slot holds an address and not a device,
            // so a device plugged back elsewhere has to be served anew.
            s.served[slot] = address;
            note_call(s, "SERVE_INPUT " + std::to_string(fake));
            return 0;
        }
    }
    note_call(s, "SERVE_INPUT_FAILED");
    return -ENOENT;
}

void stop_serving_input(uint32_t slot) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Stopping a slot that is not in use does nothing and leaves no note.
    if (slot >= kServedSlots || s.served[slot] < 0) return;
    s.served[slot] = -1;
    note_call(s, "STOP_SERVING_INPUT");
}

int served_inputs_descriptor() { return -1; }

int32_t read_served_event(uint32_t slot, PmEvent* event) {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    ++s.reads;
    if (slot >= kServedSlots || s.served[slot] < 0) return 0;
    for (const int fake : s.plugged) {
        // A device that is gone, or back at another address, matches nothing here, and the read
        // gives 0 like an empty queue.
        if (s.addresses[fake] != s.served[slot]) continue;
        // What is fed to no device in particular goes to the first input, this one while no
        // PortMidi input is open.
        std::deque<read_t>& queue = !s.queues[fake].empty() || first_input(s) != nullptr ? s.queues[fake] : s.queue;
        if (queue.empty()) return 0;
        const read_t next = queue.front();
        queue.pop_front();
        if (next.error) return next.value;
        *event = PmEvent{static_cast<PmMessage>(next.value), next.timestamp};
        return 1;
    }
    return 0;
}

void close_served_inputs() {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // Frees the slots without the notes that stop_serving_input makes.
    for (int& address : s.served) address = -1;
}

// ---------------------------------------------------------------------------------------------
// PortTime
// ---------------------------------------------------------------------------------------------

PtError Pt_Start(int resolution, PtCallback* callback, void* userData) {
    {
        // The block ends the lock before the thread starts, as the callback may call functions
        // that take it.
        state_t& s = state();
        std::lock_guard lock(s.mutex);
        read_environment(s);
        note_call(s, "PT_START");
        if (s.timer_fails) return ptHostError;
    }
    timer_state_t& t = timer();
    if (t.running) return ptAlreadyStarted;
    // Flag and start time are set before the thread exists, so the loop does not end at once and
    // the first callback already finds PortTime counting.
    t.running = true;
    t.started_ns = steady_ns();
    t.thread = std::thread([&t, resolution, callback, userData] {
        PtTimestamp now = 0;
        while (t.running) {
            // PortTime takes no callback too: its timer then only keeps the time.
            if (callback != nullptr) callback(now, userData);
            std::this_thread::sleep_for(std::chrono::milliseconds(resolution));
            // The callback's time advances by nominal steps: with a resolution of 5 it sees 0, 5,
            // 10. Pt_Time measures the clock, so the two can drift apart.
            now += resolution;
        }
    });
    return ptNoError;
}

PtError Pt_Stop(void) {
    {
        // The lock must be released before stop_timer joins the thread, whose callback may be
        // waiting for it. The call is noted even when no timer runs.
        state_t& s = state();
        std::lock_guard lock(s.mutex);
        note_call(s, "PT_STOP");
    }
    if (!timer().running) return ptAlreadyStopped;
    stop_timer();
    return ptNoError;
}

PtTimestamp Pt_Time(void) {
    const timer_state_t& t = timer();
    if (!t.running) return 0;
    // Whole milliseconds, rounded down: 2,500,000 ns gives 2.
    return static_cast<PtTimestamp>((steady_ns() - t.started_ns) / 1'000'000);
}
