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
    int scans_when_it_comes;  // PortMidi's new scans, which close every stream, when it appears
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
    EXPECT_FALSE(port_open(midi_out));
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
    EXPECT_FALSE(port_open(midi_out));
    EXPECT_TRUE(port_open(midi_in));  // the input was reopened and is still there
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
    // The port that fits comes: a new scan finds it where only a new scan can tell (a part of a
    // name: the name PortMidi gives it); a number or any device, the ports that came tell.
    const int scans = calls_of("TERMINATE");
    pm_double::plug(kSynthOut);
    tend();
    EXPECT_EQ(calls_of("TERMINATE"), scans + GetParam().scans_when_it_comes);
    EXPECT_THAT(trace, HasSubstr(kOutBack));
    note(63);
    EXPECT_EQ(pm_double::written_to(kSynthOut), std::vector<written_t>{short_message(0x90, 63, 0x64)});
}

INSTANTIATE_TEST_SUITE_P(
    Options, AwaitedOutput,
    ::testing::Values(awaited_case{"ByAPartOfItsName", "synth", -1, "MIDI OUT 'synth' is not there - waiting for it", 1},
                      awaited_case{"ByNumber", nullptr, 1, "MIDI OUT [1] is not there - waiting for it", 0},
                      awaited_case{"AnyOutput", nullptr, -1, "MIDI OUT (any device) is not there - waiting for it", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Only Keys In is there at start (number 0) and stays open; an output awaited by number, or any
// output, is looked for among the ports that come, numbered on from 1 in the sequencer's order
// (the double's devices come at rising addresses) and given back when they go.
struct unnamed_case {
    const char* name;
    int32_t number;          // -1: any output
    std::vector<int> steps;  // a fake device plugged, or (~device) unplugged, each then tended
    const char* opened;      // the output's "is back." line, or null
};

void PrintTo(const unnamed_case& c, std::ostream* os) { *os << c.name; }

constexpr int kPadsIn = 2;
constexpr int kDrumsIn = 4;

class AwaitedUnnamed : public ::testing::TestWithParam<unnamed_case> {};

TEST_P(AwaitedUnnamed, OpensThePortAtItsNumberAndReopensNothing) {
    pm_double::reset();
    pm_double::offer_devices({kKeysIn});
    install_session_hooks();
    Pm_Initialize();
    std::string trace;
    ASSERT_EQ(choose_device(midi_direction::input, kKeysIn), 0);
    ASSERT_EQ(await_device(midi_direction::output, nullptr, GetParam().number), 0);
    ASSERT_EQ(traced(trace, [] { return open_devices(); }), 0);
    for (const int step : GetParam().steps) {
        if (step >= 0) {
            pm_double::plug(step);
        } else {
            pm_double::unplug(~step);
        }
        traced(trace, [] { tend_devices(); });
    }
    const auto calls = pm_double::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "TERMINATE"), 0);
    EXPECT_THAT(trace, Not(HasSubstr("MIDI IN 'Double: Keys In' is")));
    EXPECT_EQ(count_of(trace, "is back."), GetParam().opened != nullptr ? 1 : 0);
    if (GetParam().opened != nullptr) {
        EXPECT_THAT(trace, HasSubstr(GetParam().opened));
    }
    close_devices();
    set_device_events({});
    pm_double::reset();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, AwaitedUnnamed,
    ::testing::Values(
        unnamed_case{"TheFirstPortThatComesIsNumberOne", 1, {kSynthOut}, kOutBack},
        unnamed_case{"ThePortsThatComeCountInTheirOrder", 2, {kLightsOut, kSynthOut}, kOutBack},
        unnamed_case{"AnInputAtTheNumberIsNotIt", 1, {kPadsIn, kSynthOut}, nullptr},
        unnamed_case{"APortThatWentGivesItsNumberBack", 1, {kPadsIn, ~kPadsIn, kSynthOut}, kOutBack},
        unnamed_case{"InputsComingAndGoingAreNoneOfIt", 2, {kPadsIn, ~kPadsIn, kDrumsIn, ~kDrumsIn, kPadsIn, kSynthOut}, kOutBack},
        unnamed_case{"ANumberNotReachedOpensNothing", 3, {kLightsOut, kSynthOut}, nullptr},
        unnamed_case{"ANumberOfTheListAtStartIsNoneOfTheNewPorts", 0, {kSynthOut, kLightsOut}, nullptr},
        unnamed_case{"AnyOutputPassesTheInputs", -1, {kPadsIn, kDrumsIn, kSynthOut}, kOutBack},
        unnamed_case{"AnyOutputIsTheFirstOutput", -1, {kLightsOut, kSynthOut}, "MIDI OUT 'Double: Lights Out' is back.\n"}),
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
