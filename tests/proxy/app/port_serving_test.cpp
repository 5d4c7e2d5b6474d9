// Which implementation serves a device (PortMidi's streams or the proxy's own sequencer clients),
// as the device life decides it in its one place: each case starts the devices on the double, lets
// something happen to them, asks which serves input 1 and output 1, and proves it by where a note
// for output 1 is written and whether input 1 was taken by the own client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_life.h"
#include "device_life_testing.h"
#include "input_reading.h"
#include "midi_output.h"
#include "proxy_test_support.h"
#include "session.h"
#include "totals_testing.h"
#include "udp_peer.h"
#include "virtual_double.h"
#include "virtual_ports.h"

namespace {

using namespace proxy_test;

constexpr int kKeysIn = 0;  // the double's fake devices
constexpr int kSynthOut = 1;
constexpr int kSecondSynthOut = 8;  // a second "Synth Out"

int calls_of(const std::string& call) {
    const std::vector<std::string> calls = pm_double::calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

void tend() { tend_devices(); }

void note(uint8_t number) { play_short_message(0x90u | uint32_t{number} << 8 | 0x64u << 16, 3); }

// What happens to the devices once they are open, on the main thread.
void nothing() {}

void output_back_at_a_new_address() {
    pm_double::unplug(kSynthOut);
    tend();
    pm_double::plug(kSynthOut);
    tend();
}

void output_back_in_place() {
    pm_double::unplug(kSynthOut);
    tend();
    pm_double::plug_in_place(kSynthOut);
    tend();
}

void input_back_at_a_new_address() {
    pm_double::unplug(kKeysIn);
    tend();
    pm_double::plug(kKeysIn);
    tend();
}

// Both synths go, and come back: neither's port is known by its name alone.
void both_synths_back() {
    pm_double::unplug(kSynthOut);
    pm_double::unplug(kSecondSynthOut);
    tend();
    pm_double::plug(kSynthOut);
    pm_double::plug(kSecondSynthOut);
    tend();
}

void output_gone() {
    pm_double::unplug(kSynthOut);
    tend();
}

void a_write_fails() {
    pm_double::fail_writes(1);
    note(59);
}

void input_back_in_place_after_a_write_failed() {
    a_write_fails();
    pm_double::unplug(kKeysIn);
    tend();
    pm_double::plug_in_place(kKeysIn);
    tend();
}

// Where a note for output 1 is written.
enum class written_by { portmidi, own_client, virtual_port, nobody };

struct serving_case_t {
    const char* name;
    std::vector<int> offered;  // the double's devices (empty: its usual four)
    bool devices;              // Keys In and Synth Out given (else --virtual's ports alone)
    void (*happens)();
    port_backend input;   // which serves input 1 then
    port_backend output;  // which serves output 1 then
    written_by note_to_output;
    int scans;  // PortMidi's new scans in all, the note's included
};

class port_serving_test : public ::testing::TestWithParam<serving_case_t> {
protected:
    void SetUp() override {
        pm_double::reset();
        virtual_double::reset();
        install_session_hooks();
        reset_totals();
        forget_input_sysex();
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        remote_address_info = peer.address();
        if (!GetParam().offered.empty()) pm_double::offer_devices(GetParam().offered);
        if (!GetParam().devices) {
            ASSERT_EQ(traced(trace, [] { return open_virtual_ports(); }), 0);
        }
        Pm_Initialize();
        if (GetParam().devices) {
            ASSERT_EQ(choose_device(midi_direction::input, kKeysIn), 0);
            ASSERT_EQ(choose_device(midi_direction::output, kSynthOut), 0);
        } else {
            ASSERT_EQ(choose_virtual_ports(), 0);
        }
        ASSERT_EQ(traced(trace, [] { return open_devices(); }), 0);
    }

    void TearDown() override {
        close_devices();
        close_virtual_ports();
        set_device_events({});
        if (osc_server_socket >= 0) close(osc_server_socket);
        osc_server_socket = -1;
        forget_input_sysex();
        pm_double::reset();
        virtual_double::reset();
    }

    udp_peer peer;
    std::string trace;
};

TEST_P(port_serving_test, DecidesWhichImplementationServesEachDevice) {
    const serving_case_t& c = GetParam();
    traced(trace, [&c] {
        c.happens();
        return 0;
    });
    EXPECT_EQ(serving_backend(midi_direction::input, 0), c.input);
    EXPECT_EQ(serving_backend(midi_direction::output, 0), c.output);
    // The own client took input 1 (a subscription), or PortMidi's stream reads it.
    if (c.devices) {
        EXPECT_EQ(calls_of("SERVE_INPUT 0") > 0, c.input == port_backend::own_client);
    }
    traced(trace, [] {
        note(60);
        return 0;
    });
    EXPECT_EQ(calls_of("WRITE 90 3C 64"), c.note_to_output == written_by::portmidi ? 1 : 0);
    EXPECT_EQ(calls_of("SEQUENCER_WRITE 90 3C 64"), c.note_to_output == written_by::own_client ? 1 : 0);
    EXPECT_EQ(virtual_double::written(), c.note_to_output == written_by::virtual_port
                                             ? std::vector<written_t>{short_message(0x90, 60, 0x64)}
                                             : std::vector<written_t>{});
    EXPECT_EQ(totals.messages_played.load(), c.note_to_output == written_by::nobody ? 0u : 1u);
    EXPECT_EQ(calls_of("TERMINATE"), c.scans);
}

using enum port_backend;

INSTANTIATE_TEST_SUITE_P(
    Devices, port_serving_test,
    ::testing::Values(
        serving_case_t{"PresentAtStart", {}, true, nothing, portmidi, portmidi, written_by::portmidi, 0},
        serving_case_t{"TheProxysOwnPorts", {}, false, nothing, own_client, own_client, written_by::virtual_port, 0},
        serving_case_t{"OutputBackAtANewAddress", {}, true, output_back_at_a_new_address, portmidi, own_client,
                       written_by::own_client, 0},
        serving_case_t{"OutputBackWhereItWas", {}, true, output_back_in_place, portmidi, own_client,
                       written_by::own_client, 0},
        serving_case_t{"InputBackAtANewAddress", {}, true, input_back_at_a_new_address, own_client, portmidi,
                       written_by::portmidi, 0},
        serving_case_t{"OutputGone", {}, true, output_gone, portmidi, none, written_by::nobody, 0},
        // Two ports of one name: the name tells them apart no more, and only a new scan can.
        serving_case_t{"OutputBackWithTwoPortsOfItsName", {0, 1, kSecondSynthOut, 3}, true, both_synths_back,
                       portmidi, portmidi, written_by::portmidi, 1},
        // A failed write blocks PortMidi's output: the outputs are written around it.
        serving_case_t{"OutputBlockedByAFailedWrite", {}, true, a_write_fails, portmidi, own_client,
                       written_by::own_client, 0},
        // ... but not one whose port its name alone does not tell: PortMidi scans again first.
        serving_case_t{"OutputBlockedWithTwoPortsOfItsName", {0, 1, kSecondSynthOut, 3}, true, a_write_fails,
                       portmidi, portmidi, written_by::portmidi, 1},
        serving_case_t{"InputBackWhereItWasWhileTheOutputIsBlocked", {}, true,
                       input_back_in_place_after_a_write_failed, own_client, own_client, written_by::own_client, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
