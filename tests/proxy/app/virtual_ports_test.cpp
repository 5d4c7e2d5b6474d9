// The proxy's own ports (--virtual) in the device life, on the double's stand-in for them
// (tests/support/virtual_double.h): their slot after the devices given, their lines, reading and
// writing on the devices' paths, left alone by a reopen, and never offered as devices.
// GCC 12 at -O2 warns of a read past an empty vector in osc_packets::blob once it is inlined into
// these tests: a false positive of -Wstringop-overread (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "device_choice.h"
#include "device_life.h"
#include "input_reading.h"
#include "midi_output.h"
#include "namespace.h"
#include "proxy_test_support.h"
#include "settings.h"
#include "totals_testing.h"
#include "udp_peer.h"
#include "virtual_double.h"
#include "virtual_ports.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;
using ::testing::Not;

// One choice of devices beside the virtual pair. The pair's place follows from the list sizes
// alone: inputs {0, 2} put the virtual input at index 2, so its lines say "MIDI IN 3" and its OSC
// address is /midi3.
struct slots_case_t {
    const char* name;
    std::vector<int> inputs;   // the double's devices given with --in
    std::vector<int> outputs;  // with --out
    // The number is the index plus one, and is left out when the port is alone in its direction.
    const char* in_line;       // the virtual input's opened line
    const char* out_line;
};

// Runs the real opening, reading and writing code over two doubles, one for PortMidi devices and
// one for the virtual pair. The trace gathers the printed lines from SetUp onwards, so a test can
// look for the opening lines as well as its own.
class virtual_slots_test : public ::testing::TestWithParam<slots_case_t> {
protected:
    void SetUp() override {
        pm_double::reset();
        virtual_double::reset();
        reset_totals();
        // Half-gathered SysEx lives in globals that outlast a test, so both directions are emptied
        // here; a leftover piece would join the first SysEx of the next case.
        forget_input_sysex();
        for (output_sysex_t& sysex : output_sysex) sysex.length = 0;
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Whatever the inputs forward goes to the peer, where the tests receive it.
        remote_address_info = peer.address();
        // The pair is opened before any device is chosen, and the devices are opened only once all
        // the choices stand.
        ASSERT_EQ(traced(trace, [] { return open_virtual_ports(); }), 0);
        Pm_Initialize();
        for (const int device : GetParam().inputs) ASSERT_EQ(choose_device(midi_direction::input, device), 0);
        for (const int device : GetParam().outputs) ASSERT_EQ(choose_device(midi_direction::output, device), 0);
        // Chosen after the devices because the pair takes the next free slot each way; chosen
        // first it would sit at index 0 and move the devices up.
        ASSERT_EQ(choose_virtual_ports(), 0);
        ASSERT_EQ(traced(trace, [] { return open_devices(); }), 0);
    }

    void TearDown() override {
        close_devices();
        close_virtual_ports();
        if (osc_server_socket >= 0) close(osc_server_socket);
        // The socket is a global, so it is set back to -1 to keep a later test from using a closed
        // descriptor.
        osc_server_socket = -1;
        forget_input_sysex();
        pm_double::reset();
        virtual_double::reset();
    }

    // Hands the packet straight to the OSC parser, with no datagram sent, and adds what it prints
    // to the trace.
    void play(const bytes_t& packet) {
        traced(trace, [&] { KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), parse_root); });
    }

    // Zero-based index of the pair's port in that direction: the devices fill 0 to size - 1.
    // Addresses and printed numbers are one higher.
    uint32_t virtual_slot(midi_direction direction) const {
        return static_cast<uint32_t>(is_input(direction) ? GetParam().inputs.size() : GetParam().outputs.size());
    }

    udp_peer peer;
    std::string trace;
};

// The count each way is the devices given plus one, which shows that the pair took one slot in
// each direction and no more.
TEST_P(virtual_slots_test, ThePairTakesTheNextSlotEachWayAndSaysSo) {
    EXPECT_THAT(trace, HasSubstr("Virtual ports: 128:0 'midi-osc-proxy MIDI to OSC' (other programs play into it), "
                                 "128:1 'midi-osc-proxy OSC to MIDI' (they listen to it)\n"));
    EXPECT_THAT(trace, HasSubstr(GetParam().in_line));
    EXPECT_THAT(trace, HasSubstr(GetParam().out_line));
    EXPECT_EQ(device_count(midi_direction::input), virtual_slot(midi_direction::input) + 1);
    EXPECT_EQ(device_count(midi_direction::output), virtual_slot(midi_direction::output) + 1);
}

// One short message and one SysEx split over two packets go to the virtual output's address. The
// pieces F0 01 and 02 F7 must come out as a single four-byte write, counted as one SysEx.
TEST_P(virtual_slots_test, OscForItsAddressIsWrittenToItOnTheOneWayOut) {
    const std::string address = "/midi" + std::to_string(virtual_slot(midi_direction::output) + 1);
    play(message(address, {midi(0x93, 0x3C, 0x64)}));
    play(message(address, {blob({0xF0, 0x01})}));
    play(message(address, {blob({0x02, 0xF7})}));
    EXPECT_EQ(virtual_double::written(), (std::vector<written_t>{short_message(0x93, 0x3C, 0x64),
                                                                 sysex({0xF0, 0x01, 0x02, 0xF7})}));
    const std::string tag = slot_tag(midi_direction::output, virtual_slot(midi_direction::output));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT" + tag + "] 93 3C 64\n"));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT" + tag + "] SysEx stream with 4 bytes.\n"));
    EXPECT_EQ(totals.messages_played.load(), 1u);
    EXPECT_EQ(totals.sysex_played.load(), 1u);
    // Nothing may leak to the real outputs; with no outputs given the loop checks nothing.
    for (const int device : GetParam().outputs) EXPECT_TRUE(pm_double::written_to(device).empty());
}

// The SysEx arrives in pieces of 3 and 4 bytes and must be printed, sent and counted once, as 7
// bytes. The short message fed before it has to reach the peer first, each in a bundle of its own.
TEST_P(virtual_slots_test, WhatReachesItIsReadAndSentAsAnyInputsIs) {
    virtual_double::feed_short({0x90, 0x3C, 0x64});
    virtual_double::feed_sysex_piece({0xF0, 0x01, 0x02});
    virtual_double::feed_sysex_piece({0x03, 0x04, 0x05, 0xF7});
    traced(trace, [] { read_inputs_held(); });
    const std::string tag = slot_tag(midi_direction::input, virtual_slot(midi_direction::input));
    EXPECT_THAT(trace, HasSubstr("[MIDI_IN" + tag + "] 90 3C 64\n[MIDI_IN" + tag + "] SysEx stream with 7 bytes.\n"));
    const std::string address = "/midi" + std::to_string(virtual_slot(midi_direction::input) + 1);
    const auto first = peer.receive(1000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, bundle({message(address, {midi(0x90, 0x3C, 0x64)})}, 0, 0));
    const auto second = peer.receive(1000);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, bundle({message(address, {blob({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7})})}, 0, 0));
    EXPECT_EQ(totals.messages_forwarded.load(), 1u);
    EXPECT_EQ(totals.sysex_forwarded.load(), 1u);
}

// The overflow falls between pieces of 4 and 2 bytes, so the SysEx has its start and its F7 but
// can't be trusted to be whole. It is dropped with all 6 bytes named, while the short message
// after it still gets through.
TEST_P(virtual_slots_test, InputLostWhileASysexIsGatheredDropsThatSysexAsForADevice) {
    virtual_double::feed_sysex_piece({0xF0, 0x01, 0x02, 0x03});
    virtual_double::feed_overflow();
    virtual_double::feed_sysex_piece({0x04, 0xF7});
    virtual_double::feed_short({0x90, 0x3C, 0x64});
    traced(trace, [] { read_inputs_held(); });
    EXPECT_THAT(trace, HasSubstr("SysEx stream with 6 bytes lost some of its data, dropped.\n"));
    EXPECT_THAT(trace, HasSubstr("] 90 3C 64\n"));
    EXPECT_EQ(totals.sysex_dropped.load(), 1u);
    EXPECT_EQ(totals.sysex_forwarded.load(), 0u);
}

// With a device to come and go beside the pair.
class virtual_with_devices_test : public virtual_slots_test {};

// Unplugging and replugging the first input makes tend_devices close and reopen devices. The pair
// must be opened just once throughout, and still carry messages both ways afterwards.
TEST_P(virtual_with_devices_test, AReopenOfTheDevicesLeavesThePairAsItIs) {
    pm_double::unplug(GetParam().inputs[0]);
    traced(trace, [] { tend_devices(); });
    pm_double::plug(GetParam().inputs[0]);
    traced(trace, [] { tend_devices(); });
    EXPECT_THAT(trace, HasSubstr("is back.\n"));
    EXPECT_THAT(trace, Not(HasSubstr("'virtual: midi-osc-proxy MIDI to OSC' is gone")));
    EXPECT_EQ(virtual_double::opened_count(), 1);
    const std::string address = "/midi" + std::to_string(virtual_slot(midi_direction::output) + 1);
    play(message(address, {midi(0x90, 0x01, 0x02)}));
    EXPECT_EQ(virtual_double::written(), std::vector<written_t>{short_message(0x90, 0x01, 0x02)});
    virtual_double::feed_short({0x91, 0x3C, 0x64});
    traced(trace, [] { read_inputs_held(); });
    EXPECT_THAT(trace, HasSubstr("] 91 3C 64\n"));
}

// Directions look crossed because they are seen from the other programs: the port the proxy reads
// from is one they write to, so it is listed as an output. Name and direction must both match, and
// another proxy's port with a similar ending stays on offer.
TEST_P(virtual_with_devices_test, TheProxysOwnPortsAreNeverOffered) {
    // The double lists no such ports; the names are checked as PortMidi's ALSA lists them.
    const PmDeviceInfo listed_as_output = listed_device("ALSA", "midi-osc-proxy MIDI to OSC", false, true);
    const PmDeviceInfo listed_as_input = listed_device("ALSA", "midi-osc-proxy OSC to MIDI", true, false);
    const PmDeviceInfo another_proxys = listed_device("ALSA", "second MIDI to OSC", false, true);
    EXPECT_TRUE(is_own_virtual_port(listed_as_output));
    EXPECT_TRUE(is_own_virtual_port(listed_as_input));
    EXPECT_FALSE(is_own_virtual_port(another_proxys));
    // With the directions as they are: an input of that name is not the port others write to.
    const PmDeviceInfo swapped = listed_device("ALSA", "midi-osc-proxy MIDI to OSC", true, false);
    EXPECT_FALSE(is_own_virtual_port(swapped));
}

const slots_case_t kAlone{"Alone", {}, {}, "MIDI IN 'virtual: midi-osc-proxy MIDI to OSC' opened.\n",
                          "MIDI OUT 'virtual: midi-osc-proxy OSC to MIDI' opened.\n"};
const slots_case_t kAfterOneEachWay{"AfterOneEachWay", {0}, {1},
                                    "MIDI IN 2 'virtual: midi-osc-proxy MIDI to OSC' opened.\n",
                                    "MIDI OUT 2 'virtual: midi-osc-proxy OSC to MIDI' opened.\n"};
// Uneven on purpose: the virtual input is third and numbered, while the virtual output is alone
// and has no number. A slot worked out from the wrong direction's count would fail here.
const slots_case_t kAfterTwoInputs{"AfterTwoInputs", {0, 2}, {},
                                   "MIDI IN 3 'virtual: midi-osc-proxy MIDI to OSC' opened.\n",
                                   "MIDI OUT 'virtual: midi-osc-proxy OSC to MIDI' opened.\n"};

std::string case_name(const ::testing::TestParamInfo<slots_case_t>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Slots, virtual_slots_test, ::testing::Values(kAlone, kAfterOneEachWay, kAfterTwoInputs),
                         case_name);
// Alone is left out because the reopen test uses inputs[0], which needs at least one input. The
// tests of the base fixture are not run again for this suite.
INSTANTIATE_TEST_SUITE_P(Slots, virtual_with_devices_test, ::testing::Values(kAfterOneEachWay, kAfterTwoInputs),
                         case_name);

// Four outputs, the same device each time, fill that direction. The pair needs a slot both ways,
// so the choice fails as a whole even though the inputs have room.
TEST(virtual_ports_choice, AFifthSlotIsRefused) {
    pm_double::reset();
    virtual_double::reset();
    ASSERT_EQ(open_virtual_ports(), 0);
    Pm_Initialize();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(choose_device(midi_direction::output, 1), 0);
    EXPECT_EQ(choose_virtual_ports(), -1);
    EXPECT_EQ(device_count(midi_direction::input), 0u);  // nothing half chosen
    close_devices();
    close_virtual_ports();
    pm_double::reset();
}

// A fresh string takes the output so that the whole message can be compared, reason included.
// After the failure the ports must also report themselves as not open.
TEST(virtual_ports_choice, WithoutASequencerTheyAreAClearError) {
    virtual_double::reset();
    virtual_double::set_no_sequencer(true);
    std::string out;
    EXPECT_EQ(traced(out, [] { return open_virtual_ports(); }), -1);
    EXPECT_EQ(out, "ERROR: --virtual needs the ALSA sequencer, and it cannot be opened here (No such file or "
                   "directory)\n");
    EXPECT_FALSE(virtual_ports_open());
    virtual_double::reset();
}

}  // namespace
