#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "device_life.h"
#include "input_reading.h"
#include "midi_output.h"
#include "proxy_test_support.h"
#include "session.h"
#include "totals_testing.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kKeysIn = 0;  // the double's fake devices
constexpr int kSynthOut = 1;
constexpr int kLightsOut = 3;

constexpr const char* kOutBack = "MIDI OUT 'Double: Synth Out' is back.\n";
constexpr const char* kOutGone = "MIDI OUT 'Double: Synth Out' is gone - waiting for it to come back\n";

// How --wait named the output that is not there at start.
struct awaited_case {
    const char* name;
    const char* part;  // or null
    int32_t number;    // with no part: -1 for any output
    const char* waiting_line;
};

void PrintTo(const awaited_case& c, std::ostream* os) { *os << c.name; }

// Only Keys In is there at start; the output is awaited. Synth Out, plugged later, comes second
// in PortMidi's next list: number 1.
class AwaitedOutput : public ::testing::TestWithParam<awaited_case> {
protected:
    void SetUp() override {
        pm_double::reset();
        pm_double::offer_devices({kKeysIn});
        install_session_hooks();
        reset_totals();
        Pm_Initialize();
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        remote_address_info = peer.address();
        ASSERT_EQ(choose_device(midi_direction::input, kKeysIn), 0);
        ASSERT_EQ(await_device(midi_direction::output, GetParam().part, GetParam().number), 0);
        ASSERT_EQ(traced(trace, [] { return open_devices(); }), 0);
    }

    void TearDown() override {
        close_devices();
        set_device_events({});
        if (osc_server_socket >= 0) close(osc_server_socket);
        osc_server_socket = -1;
        pm_double::reset();
    }

    void tend() { traced(trace, [] { tend_devices(); }); }

    void note(uint8_t number) {
        traced(trace, [number] { play_short_message(0x90u | uint32_t{number} << 8 | 0x64u << 16, 3); });
    }

    static int calls_of(const std::string& call) {
        const auto calls = pm_double::calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

    std::string waiting() {
        char text[256];
        const lock_holder output(output_mutex);
        const int32_t count = describe_awaited(text, sizeof text);
        return std::to_string(count) + " " + text;
    }

    udp_peer peer;
    std::string trace;
};

TEST_P(AwaitedOutput, StartsAsGoneAndOpensWhenItAppears) {
    EXPECT_EQ(trace, std::string("MIDI IN 'Double: Keys In' opened.\n") + GetParam().waiting_line + "\n");
    EXPECT_EQ(midi_out, nullptr);
    note(60);
    EXPECT_TRUE(pm_double::written().empty());
    EXPECT_EQ(totals.messages_dropped.load(), 1u);
    const std::string label = std::string(GetParam().waiting_line).substr(0, std::string(GetParam().waiting_line).find(" is not"));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3C 64: " + label + " is not there, not played.\n"));
    EXPECT_EQ(waiting(), "1 " + label);

    pm_double::plug(kSynthOut);
    tend();
    EXPECT_THAT(trace, HasSubstr(kOutBack));
    EXPECT_EQ(waiting(), "0 ");
    note(61);
    EXPECT_EQ(pm_double::written_to(kSynthOut), std::vector<written_t>{short_message(0x90, 61, 0x64)});
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] 90 3D 64\n"));
}

TEST_P(AwaitedOutput, OnceFoundIsFollowedByItsNameLikeAnyDevice) {
    pm_double::plug(kSynthOut);
    tend();
    pm_double::unplug(kSynthOut);
    tend();
    EXPECT_THAT(trace, HasSubstr(std::string(kOutBack) + kOutGone));
    EXPECT_EQ(waiting(), "1 MIDI OUT 'Double: Synth Out'");
    // Another output in the meantime is not taken for it.
    pm_double::plug(kLightsOut);
    tend();
    EXPECT_EQ(count_of(trace, "is back."), 1);
    pm_double::plug(kSynthOut);
    tend();
    EXPECT_EQ(count_of(trace, kOutBack), 2);
    note(62);
    EXPECT_EQ(pm_double::written_to(kSynthOut), std::vector<written_t>{short_message(0x90, 62, 0x64)});
    EXPECT_TRUE(pm_double::written_to(kLightsOut).empty());
}

TEST_P(AwaitedOutput, AnAnnouncementWithoutADeviceThatFitsOpensNothing) {
    pm_double::announce_change();
    tend();
    EXPECT_THAT(trace, Not(HasSubstr("is back.")));
    EXPECT_EQ(midi_out, nullptr);
    EXPECT_NE(midi_in.load(), nullptr);  // the input was reopened and is still there
}

// A new scan closes every stream; a device that went cannot be the one awaited, so it asks for none.
TEST_P(AwaitedOutput, ADeviceGoneIsNoReasonForANewScan) {
    pm_double::unplug(kKeysIn);
    tend();
    EXPECT_THAT(trace, HasSubstr("MIDI IN 'Double: Keys In' is gone - waiting for it to come back\n"));
    EXPECT_EQ(calls_of("TERMINATE"), 0);
    pm_double::plug_in_place(kKeysIn);
    tend();
    EXPECT_THAT(trace, HasSubstr("MIDI IN 'Double: Keys In' is back.\n"));
    // The port that fits comes: a new scan finds it.
    const int scans = calls_of("TERMINATE");
    pm_double::plug(kSynthOut);
    tend();
    EXPECT_EQ(calls_of("TERMINATE"), scans + 1);
    EXPECT_THAT(trace, HasSubstr(kOutBack));
}

INSTANTIATE_TEST_SUITE_P(
    Options, AwaitedOutput,
    ::testing::Values(awaited_case{"ByAPartOfItsName", "synth", -1, "MIDI OUT 'synth' is not there - waiting for it"},
                      awaited_case{"ByNumber", nullptr, 1, "MIDI OUT [1] is not there - waiting for it"},
                      awaited_case{"AnyOutput", nullptr, -1, "MIDI OUT (any device) is not there - waiting for it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AwaitedName, APartThatMatchesAnotherDeviceIsNotTakenForIt) {
    pm_double::reset();
    pm_double::offer_devices({kKeysIn});
    Pm_Initialize();
    std::string trace;
    ASSERT_EQ(choose_device(midi_direction::input, kKeysIn), 0);
    ASSERT_EQ(await_device(midi_direction::output, "synth", -1), 0);
    ASSERT_EQ(traced(trace, [] { return open_devices(); }), 0);
    pm_double::plug(kLightsOut);
    traced(trace, [] { tend_devices(); });
    EXPECT_THAT(trace, Not(HasSubstr("is back.")));
    // No port's name holds the part: no new scan, which would close every stream.
    const auto scans = [] {
        const auto calls = pm_double::calls();
        return std::count(calls.begin(), calls.end(), "TERMINATE");
    };
    EXPECT_EQ(scans(), 0);
    pm_double::plug(kSynthOut);
    traced(trace, [] { tend_devices(); });
    EXPECT_THAT(trace, HasSubstr(kOutBack));
    EXPECT_EQ(scans(), 1);
    close_devices();
    pm_double::reset();
}

}  // namespace
