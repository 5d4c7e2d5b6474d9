// Fixtures and helpers shared by the proxy's unit tests.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "device_life.h"
#include "input_reading.h"
#include "kavrel_osc.h"
#include "namespace.h"
#include "osc_packets.h"
#include "osc_socket.h"
#include "pm_double.h"
#include "portmidi_api.h"
#include "midi_port_testing.h"
#include "totals_testing.h"

namespace proxy_test {

using osc_packets::bytes_t;
using pm_double::written_t;

inline written_t short_message(uint8_t status, uint8_t data1, uint8_t data2 = 0) {
    return written_t{false, {status, data1, data2}};
}

inline written_t sysex(const bytes_t& bytes) { return written_t{true, bytes}; }

// n SysEx data bytes counting up from `first` (kept below 0x80).
inline bytes_t counting(size_t n, uint8_t first) {
    bytes_t b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((first + i) & 0x7F);
    return b;
}

inline bytes_t concat(std::initializer_list<bytes_t> parts) {
    bytes_t all;
    for (const bytes_t& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Runs `call` with standard output captured, appends what it printed (the proxy's trace lines) to
// `trace` and returns what `call` returns (void too: the capture ends in a destructor, after
// `call` has returned).
template <typename F>
decltype(auto) traced(std::string& trace, F call) {
    struct keep_output {
        std::string& trace;
        ~keep_output() {
            std::fflush(stdout);
            trace += ::testing::internal::GetCapturedStdout();
        }
    };
    ::testing::internal::CaptureStdout();
    const keep_output keep{trace};
    return call();
}

// What the input's reader does on a wake-up, with the streams lock held as it holds it.
inline void read_inputs_held() {
    const lock_holder streams(midi_streams_mutex);
    read_inputs();
}

// The proxy's socket open and sending to `to`, the input's SysEx state empty.
inline void open_proxy_socket(const sockaddr_in& to) {
    osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(osc_server_socket, 0);
    remote_address_info = to;
    forget_input_sysex();
}

// The double's input device 0 open and handed to the poll.
inline void open_input_device() {
    PortMidiStream* stream = nullptr;
    ASSERT_EQ(Pm_OpenInput(&stream, 0, nullptr, 512, nullptr, nullptr), pmNoError);
    // The timer may be reading already: the port changes under the lock, as the proxy's do.
    const lock_holder streams(midi_streams_mutex);
    midi_in = portmidi_port(stream);
}

// The double's output device 1 open as output 1; PortMidi's status.
inline PmError open_output_device() {
    PortMidiStream* stream = nullptr;
    const PmError status = Pm_OpenOutput(&stream, 1, nullptr, 0, nullptr, nullptr, 0);
    const lock_holder output(output_mutex);
    midi_out = portmidi_port(stream);
    return status;
}

// Whether input `slot` has a port open.
inline bool input_port_open(uint32_t slot) {
    const lock_holder streams(midi_streams_mutex);
    return port_open(midi_in_ports[slot]);
}

// Undoes open_output_device (nothing when output 1 is not open).
inline void close_output_device() {
    const lock_holder output(output_mutex);
    if (port_open(midi_out)) Pm_Close(midi_out.stream);
    midi_out = midi_port_t{};
}

// Undoes open_proxy_socket and open_input_device.
inline void close_input_side() {
    if (osc_server_socket >= 0) close(osc_server_socket);
    osc_server_socket = -1;
    {
        const lock_holder streams(midi_streams_mutex);
        if (port_open(midi_in)) Pm_Close(midi_in.stream);
        midi_in = midi_port_t{};
    }
    forget_input_sysex();
}

// The MIDI output open on the double's output device 1, the output's SysEx state empty, the
// totals at zero.
class output_test : public ::testing::Test {
protected:
    void SetUp() override {
        pm_double::reset();
        Pm_Initialize();
        ASSERT_EQ(open_output_device(), pmNoError);
        forget_output_sysex();
        reset_totals();
    }

    void TearDown() override {
        close_output_device();
        forget_output_sysex();
        pm_double::reset();
    }

    // Parses and dispatches one datagram through the proxy's namespace, keeping its trace.
    int32_t play(const bytes_t& packet) {
        return traced(trace, [&] {
            return KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), parse_root);
        });
    }

    std::string trace;
};

// The record the parser hands a method for `packet`, taken by a catch-all tree so that a test can
// call a handler itself and see its own result, which the dispatcher drops. The record points into
// `packet`, which must outlive it. False where the packet does not parse.
namespace parsed_detail {
inline osc_method_args_t last{};
inline int32_t keep(osc_method_args_t* args, uint32_t) {
    last = *args;
    return 0;
}
inline constexpr osc_tree_node_t kCatchAll[] = {{"*", nullptr, keep, 0}, {nullptr, nullptr, nullptr, 0}};
}  // namespace parsed_detail

inline bool parse_for_handler(const bytes_t& packet, osc_method_args_t* args) {
    if (KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), parsed_detail::kCatchAll) != 0)
        return false;
    *args = parsed_detail::last;
    return true;
}

}  // namespace proxy_test
