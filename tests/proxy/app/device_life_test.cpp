#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "device_life.h"
#include "input_reading.h"
#include "midi_output.h"
#include "proxy_test_support.h"
#include "session.h"
#include "settings.h"
#include "totals_testing.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kKeysIn = 0;     // the double's fake devices
constexpr int kSynthOut = 1;

constexpr const char* kOutGone = "MIDI OUT 'Double: Synth Out' is gone - waiting for it to come back\n";
constexpr const char* kOutBack = "MIDI OUT 'Double: Synth Out' is back.\n";
constexpr const char* kInGone = "MIDI IN 'Double: Keys In' is gone - waiting for it to come back\n";
constexpr const char* kInBack = "MIDI IN 'Double: Keys In' is back.\n";

// Keys In and Synth Out chosen and opened as the proxy does at start, the sequencer watched, the
// session's hooks in place (a reopen drains the inputs); the input's socket sends to `peer`. The
// tests call what the receive loop calls when the watch's descriptor is readable.
class device_life_test : public ::testing::Test {
protected:
    void SetUp() override {
        pm_double::reset();
        install_session_hooks();
        reset_totals();
        forget_input_sysex();
        Pm_Initialize();
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        remote_address_info = peer.address();
        ASSERT_EQ(choose_device(midi_direction::input, kKeysIn), 0);
        ASSERT_EQ(choose_device(midi_direction::output, kSynthOut), 0);
        ASSERT_EQ(capture([] { return open_devices(); }), 0);
        ASSERT_GE(devices_descriptor(), 0);
    }

    void TearDown() override {
        close_devices();
        set_device_events({});
        if (osc_server_socket >= 0) close(osc_server_socket);
        osc_server_socket = -1;
        forget_input_sysex();
        pm_double::reset();
    }

    template <typename F>
    int32_t capture(F call) {
        return traced(trace, call);
    }

    void tend() {
        capture([] {
            tend_devices();
            return 0;
        });
    }

    void note(uint8_t number) {
        capture([number] {
            play_short_message(0x90u | uint32_t{number} << 8 | 0x64u << 16, 3);
            return 0;
        });
    }

    bool descriptor_readable() const {
        pollfd p{devices_descriptor(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    int count_calls(const std::string& call) const {
        const auto calls = pm_double::calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

    udp_peer peer;
    std::string trace;
};

TEST_F(device_life_test, StartUpOpensEveryDeviceWithItsLine) {
    EXPECT_EQ(trace, "MIDI IN 'Double: Keys In' opened.\nMIDI OUT 'Double: Synth Out' opened.\n");
    EXPECT_TRUE(port_open(midi_in));
    EXPECT_TRUE(port_open(midi_out));
}

TEST_F(device_life_test, OutputGoneIsReportedOnceAndWhatIsMeantForItDropped) {
    pm_double::unplug(kSynthOut);
    EXPECT_TRUE(descriptor_readable());
    tend();
    EXPECT_THAT(trace, HasSubstr(kOutGone));
    EXPECT_FALSE(port_open(midi_out));
    note(60);
    note(61);
    EXPECT_TRUE(pm_double::written().empty());
    EXPECT_EQ(totals.messages_dropped.load(), 2u);
    // Each traced once, with the device it was meant for.
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3C 64: MIDI OUT 'Double: Synth Out' is gone, not played.\n"
                                 "[MIDI_OUT] 90 3D 64: MIDI OUT 'Double: Synth Out' is gone, not played.\n"));
    EXPECT_EQ(count_of(trace, "[MIDI_OUT]"), 2);
    // Nothing else changes: no second line; no new scan, its stream alone was closed.
    pm_double::announce_change();
    tend();
    EXPECT_EQ(count_of(trace, kOutGone), 1);
    EXPECT_EQ(count_calls("TERMINATE"), 0);
    EXPECT_EQ(count_calls("CLOSE_OUTPUT"), 1);
    EXPECT_EQ(count_calls("CLOSE_INPUT"), 0);
}

TEST_F(device_life_test, InputKeepsWorkingWhileTheOutputIsGone) {
    pm_double::unplug(kSynthOut);
    tend();
    ASSERT_TRUE(port_open(midi_in));
    pm_double::feed_short(0x90, 0x3C, 0x64);
    capture([] {
        read_inputs_held();
        return 0;
    });
    EXPECT_EQ(peer.drain().size(), 1u);
}

// Back as a new client, at a new address PortMidi's scan never saw: the proxy's own client
// writes to it, without a new scan (which would close every stream).
TEST_F(device_life_test, OutputBackAsANewClientIsWrittenByTheProxysOwnClient) {
    pm_double::unplug(kSynthOut);
    tend();
    note(60);
    pm_double::plug(kSynthOut);
    tend();
    EXPECT_THAT(trace, HasSubstr(std::string(kOutGone) +
                                 "[MIDI_OUT] 90 3C 64: MIDI OUT 'Double: Synth Out' is gone, not played.\n" + kOutBack));
    EXPECT_EQ(count_calls("TERMINATE"), 0);
    EXPECT_EQ(count_calls("OPEN_OUTPUT 1"), 1);  // at start only
    note(62);
    EXPECT_EQ(count_calls("SEQUENCER_WRITE 90 3E 64"), 1);
    EXPECT_EQ(pm_double::written_to(kSynthOut), std::vector<written_t>{short_message(0x90, 62, 0x64)});
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3E 64\n"));
    EXPECT_EQ(totals.messages_played.load(), 1u);
    EXPECT_EQ(totals.messages_dropped.load(), 1u);
}

TEST_F(device_life_test, InputGoneAndBackWhileTheOutputPlaysOn) {
    pm_double::unplug(kKeysIn);
    tend();
    EXPECT_THAT(trace, HasSubstr(kInGone));
    EXPECT_FALSE(port_open(midi_in));
    note(60);
    pm_double::plug(kKeysIn);
    tend();
    EXPECT_THAT(trace, HasSubstr(kInBack));
    ASSERT_TRUE(port_open(midi_in));
    note(61);
    EXPECT_EQ(pm_double::written_to(kSynthOut),
              (std::vector<written_t>{short_message(0x90, 60, 0x64), short_message(0x90, 61, 0x64)}));
    pm_double::feed_short(0x80, 0x3C, 0x00);
    capture([] {
        read_inputs_held();
        return 0;
    });
    EXPECT_EQ(peer.drain().size(), 1u);
}

// An input back, at its old address or a new one, is read by the proxy's own client from then on,
// without a new scan and without a PortMidi stream opened again; it keeps its name in the trace.
struct input_back_t {
    const char* name;
    void (*plug)(int fake_device);
};

class input_back_test : public device_life_test, public ::testing::WithParamInterface<input_back_t> {};

TEST_P(input_back_test, IsReadByTheProxysOwnClient) {
    pm_double::unplug(kKeysIn);
    tend();
    GetParam().plug(kKeysIn);
    tend();
    EXPECT_THAT(trace, HasSubstr(std::string(kInGone) + kInBack));
    EXPECT_EQ(count_calls("TERMINATE"), 0);
    EXPECT_EQ(count_calls("OPEN_INPUT 0"), 1);  // at start only
    EXPECT_EQ(count_calls("SERVE_INPUT 0"), 1);
    pm_double::feed_short_to(kKeysIn, 0x90, 0x3C, 0x64);
    pm_double::feed_short_to(kKeysIn, 0x80, 0x3C, 0x00);
    capture([] {
        read_inputs_held();
        return 0;
    });
    EXPECT_EQ(peer.drain().size(), 1u);
    EXPECT_THAT(trace, HasSubstr("[MIDI_IN] 90 3C 64\n[MIDI_IN] 80 3C 00\n"));
    EXPECT_EQ(totals.messages_forwarded.load(), 2u);
    // Gone again: its subscription ends, and it is back once more by the same way.
    pm_double::unplug(kKeysIn);
    tend();
    EXPECT_EQ(count_of(trace, kInGone), 2);
    EXPECT_EQ(count_calls("STOP_SERVING_INPUT"), 1);
    EXPECT_FALSE(port_open(midi_in));
    GetParam().plug(kKeysIn);
    tend();
    EXPECT_EQ(count_of(trace, kInBack), 2);
    EXPECT_EQ(count_calls("SERVE_INPUT 0"), 2);
    EXPECT_EQ(count_calls("TERMINATE"), 0);
}

INSTANTIATE_TEST_SUITE_P(Where, input_back_test,
                         ::testing::Values(input_back_t{"AtItsOldAddress", pm_double::plug_in_place},
                                           input_back_t{"AtANewAddress", pm_double::plug}),
                         [](const auto& info) { return std::string(info.param.name); });

// With PortMidi's output blocked by a failed write, the first PortMidi input to open would start
// its queue and so send that buffer on, the failed message to a device that may be back at its
// address by then. The input back is read by the proxy's own client instead, and the outputs go
// on around PortMidi: the failed message is never sent.
TEST_F(device_life_test, TheOnlyInputBackWhileTheOutputIsBlockedNeverSendsTheFailedMessage) {
    pm_double::fail_writes(1);
    note(60);
    pm_double::unplug(kKeysIn);
    tend();
    pm_double::plug_in_place(kKeysIn);
    tend();
    EXPECT_THAT(trace, HasSubstr(kInBack));
    EXPECT_EQ(count_calls("TERMINATE"), 0);
    EXPECT_EQ(count_calls("OPEN_INPUT 0"), 1);
    note(61);
    EXPECT_EQ(count_calls("SEQUENCER_WRITE 90 3D 64"), 1);
    EXPECT_EQ(pm_double::written_to(kSynthOut), std::vector<written_t>{short_message(0x90, 61, 0x64)});
}

TEST_F(device_life_test, AnnouncementOfAnotherClientReopensNothing) {
    pm_double::announce_change();
    tend();
    EXPECT_EQ(count_calls("TERMINATE"), 0);
    EXPECT_EQ(trace.find("gone"), std::string::npos);
}

TEST_F(device_life_test, FailedWritesAreReportedOnceCountedAndNeverTracedAsPlayed) {
    pm_double::fail_writes(3);
    for (uint8_t n = 60; n < 64; ++n) note(n);
    EXPECT_EQ(count_of(trace, "ERROR: a write to MIDI OUT 'Double: Synth Out' failed - " +
                                  std::string(Pm_GetErrorText(pmHostError)) +
                                  ": No such device (double); what fails until a write succeeds again is counted, "
                                  "not shown\n"),
              1);
    EXPECT_EQ(totals.writes_failed.load(), 3u);
    EXPECT_EQ(totals.messages_dropped.load(), 3u);
    EXPECT_THAT(trace, Not(HasSubstr("[MIDI_OUT] 90 3C 64")));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3F 64\n"));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{short_message(0x90, 63, 0x64)});
}

// A failed write leaves its message in PortMidi's shared output buffer, where it fails every later
// write: the outputs are written around PortMidi, through the watch's own client, without a new
// scan (which would close every stream).
TEST_F(device_life_test, AfterAFailedWriteTheOutputIsWrittenAroundPortMidi) {
    pm_double::fail_writes(1);
    note(60);
    note(61);
    const bytes_t identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    capture([&identity] {
        play_sysex(identity);
        return 0;
    });
    EXPECT_EQ(count_calls("TERMINATE"), 0);
    EXPECT_EQ(count_calls("SEQUENCER_WRITE 90 3D 64"), 1);
    EXPECT_EQ(count_calls("SEQUENCER_SYSEX F0 7E 7F 06 01 F7"), 1);
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3D 64\n[MIDI_OUT] SysEx stream with 6 bytes.\n"));
    EXPECT_EQ(totals.messages_played.load(), 1u);
    EXPECT_EQ(totals.sysex_played.load(), 1u);
    // A device back is no reason for a new scan: still around PortMidi.
    pm_double::unplug(kKeysIn);
    tend();
    pm_double::plug(kKeysIn);
    tend();
    EXPECT_EQ(count_calls("TERMINATE"), 0);
    note(62);
    EXPECT_EQ(count_calls("SEQUENCER_WRITE 90 3E 64"), 1);
    EXPECT_EQ(pm_double::written_to(kSynthOut),
              (std::vector<written_t>{short_message(0x90, 61, 0x64), {true, identity}, short_message(0x90, 62, 0x64)}));
}

// A write that went around PortMidi and failed failed in the proxy's own client: its line names
// that client and its error, not PortMidi's `Host error', and it blocks no PortMidi buffer.
TEST_F(device_life_test, AFailedWriteAroundPortMidiIsReportedAsTheProxysOwnClients) {
    pm_double::unplug(kSynthOut);
    tend();
    pm_double::plug(kSynthOut);
    tend();
    pm_double::fail_writes(1);
    note(60);
    note(61);
    EXPECT_EQ(count_of(trace, "ERROR: a write to MIDI OUT 'Double: Synth Out' failed - the proxy's own sequencer "
                              "client: No such file or directory; what fails until a write succeeds again is "
                              "counted, not shown\n"),
              1);
    EXPECT_THAT(trace, Not(HasSubstr("Host error")));
    EXPECT_EQ(totals.writes_failed.load(), 1u);
    EXPECT_EQ(totals.messages_dropped.load(), 1u);
    EXPECT_EQ(pm_double::written_to(kSynthOut), std::vector<written_t>{short_message(0x90, 61, 0x64)});
}

TEST_F(device_life_test, EachOutageOfWritesIsReportedOnce) {
    pm_double::fail_writes(2);
    note(60);
    note(61);
    note(62);  // succeeds: the outage is over
    pm_double::fail_writes(1);
    note(63);
    EXPECT_EQ(count_of(trace, "ERROR: a write to MIDI OUT"), 2);
    EXPECT_EQ(totals.writes_failed.load(), 3u);
}

TEST_F(device_life_test, FailedSysexIsNotTracedAsPlayed) {
    pm_double::fail_writes(1);
    const bytes_t identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    capture([&identity] {
        play_sysex(identity);
        return 0;
    });
    EXPECT_THAT(trace, Not(HasSubstr("SysEx stream")));
    EXPECT_EQ(totals.writes_failed.load(), 1u);
    EXPECT_TRUE(pm_double::written().empty());
}

TEST_F(device_life_test, ClosingForgetsTheDevicesAndStopsWatching) {
    close_devices();
    EXPECT_EQ(device_count(midi_direction::input), 0u);
    EXPECT_EQ(devices_descriptor(), -1);
    EXPECT_FALSE(port_open(midi_out));
    EXPECT_FALSE(port_open(midi_in));
}

// A blocked output ends with PortMidi: devices opened after the next start are written through
// PortMidi's streams again, not around it.
TEST_F(device_life_test, AFailedWriteIsForgottenWithTheDevices) {
    pm_double::fail_writes(1);
    note(60);
    note(61);
    ASSERT_EQ(count_calls("SEQUENCER_WRITE 90 3D 64"), 1);
    close_devices();
    Pm_Terminate();
    Pm_Initialize();
    ASSERT_EQ(choose_device(midi_direction::input, kKeysIn), 0);
    ASSERT_EQ(choose_device(midi_direction::output, kSynthOut), 0);
    ASSERT_EQ(capture([] { return open_devices(); }), 0);
    note(62);
    EXPECT_EQ(count_calls("SEQUENCER_WRITE 90 3E 64"), 0);
    EXPECT_EQ(count_calls("WRITE 90 3E 64"), 1);
    EXPECT_EQ(pm_double::written_to(kSynthOut),
              (std::vector<written_t>{short_message(0x90, 61, 0x64), short_message(0x90, 62, 0x64)}));
}

// PortMidi 2.x names its own sequencer client and each stream's port after what its opens ask for,
// else ALSA calls them Client-NNN and port-N; PortMidi 217 takes nothing of the kind.
struct client_name_case_t {
    const char* name;
    const char* proxy_name;     // client_name, as --virtual-name sets it
    const char* portmidi_name;  // what PortMidi 2.x's client is then called
    const char* in_port;        // and the ports of the input's and the output's streams
    const char* out_port;
};

// 63 bytes, ALSA's most: each name keeps its word whole and loses the base's end.
constexpr const char* kLongName = "a stage name of sixty-three bytes, the most that ALSA keeps 123";

class portmidi_client_test : public device_life_test, public ::testing::WithParamInterface<client_name_case_t> {
protected:
    void SetUp() override {
        client_name = GetParam().proxy_name;
        device_life_test::SetUp();
    }
    void TearDown() override {
        device_life_test::TearDown();
        client_name = kDefaultClientName;
    }
};

TEST_P(portmidi_client_test, CarriesTheProxysName) {
    EXPECT_EQ(pm_double::portmidi_client_name(), kPortMidiNamesClient ? GetParam().portmidi_name : "");
}

TEST_P(portmidi_client_test, EachStreamsPortCarriesTheProxysNameAndItsSlot) {
    EXPECT_EQ(pm_double::portmidi_port_name(kKeysIn), kPortMidiNamesClient ? GetParam().in_port : "");
    EXPECT_EQ(pm_double::portmidi_port_name(kSynthOut), kPortMidiNamesClient ? GetParam().out_port : "");
}

INSTANTIATE_TEST_SUITE_P(
    Named, portmidi_client_test,
    ::testing::Values(client_name_case_t{"Default", kDefaultClientName, "midi-osc-proxy PortMidi", "midi-osc-proxy in 1",
                                         "midi-osc-proxy out 1"},
                      client_name_case_t{"VirtualName", "stage left", "stage left PortMidi", "stage left in 1",
                                         "stage left out 1"},
                      client_name_case_t{"LongestName", kLongName,
                                         "a stage name of sixty-three bytes, the most that ALSA  PortMidi",
                                         "a stage name of sixty-three bytes, the most that ALSA keep in 1",
                                         "a stage name of sixty-three bytes, the most that ALSA kee out 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A number that names no device of its direction gets PortMidi's own text for it, and PortMidi's
// open is never called with it (PortMidi 2.x reads its table at that number before checking it).
struct no_such_device_case_t {
    const char* name;
    midi_direction direction;
    int32_t number;
};

class no_such_device_test : public ::testing::TestWithParam<no_such_device_case_t> {
protected:
    void SetUp() override {
        pm_double::reset();
        Pm_Initialize();
    }
    void TearDown() override {
        close_devices();
        pm_double::reset();
    }
    std::string trace;
};

TEST_P(no_such_device_test, IsPortMidisInvalidDeviceWithoutItsOpen) {
    const no_such_device_case_t& c = GetParam();
    const bool input = is_input(c.direction);
    // The other direction gets a device that opens, so that only the one tried fails.
    ASSERT_EQ(choose_device(midi_direction::input, input ? c.number : kKeysIn), 0);
    ASSERT_EQ(choose_device(midi_direction::output, input ? kSynthOut : c.number), 0);
    const int32_t status = traced(trace, [] { return open_devices(); });
    const std::string text = Pm_GetErrorText(pmInvalidDeviceId);
    if (input) {
        // Without its input the proxy ends (exit status 1), the text its last line.
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(trace.ends_with(text + "\n")) << trace;
    } else {
        // Without an output it goes on.
        EXPECT_EQ(status, 0);
        EXPECT_THAT(trace, HasSubstr("\n" + text + "\n"));
    }
    const std::string tried = (input ? "OPEN_INPUT " : "OPEN_OUTPUT ") + std::to_string(c.number);
    const std::vector<std::string> calls = pm_double::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), tried), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, no_such_device_test,
    ::testing::Values(no_such_device_case_t{"PastTheList", midi_direction::input, 4},
                      no_such_device_case_t{"FarPastTheList", midi_direction::output, 1000},
                      no_such_device_case_t{"Negative", midi_direction::input, -1},
                      no_such_device_case_t{"AnOutputAsInput", midi_direction::input, kSynthOut},
                      no_such_device_case_t{"AnInputAsOutput", midi_direction::output, kKeysIn}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
