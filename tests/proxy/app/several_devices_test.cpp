// Several devices each way: every output its own port of the namespace and its own SysEx, every
// input its own address and SysEx state, each device lost and back on its own.
// GCC 12 at -O2 warns of a read past an empty vector in osc_packets::blob once it is inlined into
// these tests, and of overlapping copies in libstdc++'s string concatenation: false positives of
// -Wstringop-overread and -Wrestrict (GCC bug 105329); the bytes copied are the strings' own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "device_life.h"
#include "input_reading.h"
#include "midi_output.h"
#include "proxy_test_support.h"
#include "scheduler_testing.h"
#include "totals_testing.h"
#include "settings.h"
#include "udp_peer.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;
using ::testing::Not;

// The double's fake devices, in port order; all eight are offered, so the PortMidi numbers are
// the fake ones.
constexpr int kInputs[] = {0, 2, 4, 6};   // Keys, Pads, Drums, Wind
constexpr int kOutputs[] = {1, 3, 5, 7};  // Synth, Lights, Bass, Strings

// `ports` inputs and `ports` outputs chosen and opened as at start; the poll's socket sends to
// `peer`.
class several_test : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { start(GetParam()); }

    void start(uint32_t ports) {
        pm_double::reset();
        pm_double::offer_devices({0, 1, 2, 3, 4, 5, 6, 7});
        reset_totals();
        forget_input_sysex();
        for (output_sysex_t& sysex : output_sysex) sysex.length = 0;
        Pm_Initialize();
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        remote_address_info = peer.address();
        for (uint32_t port = 0; port < ports; ++port) {
            ASSERT_EQ(choose_device(midi_direction::input, kInputs[port]), 0);
            ASSERT_EQ(choose_device(midi_direction::output, kOutputs[port]), 0);
        }
        ASSERT_EQ(traced(trace, [] { return open_devices(); }), 0);
    }

    void TearDown() override {
        close_devices();
        if (osc_server_socket >= 0) close(osc_server_socket);
        osc_server_socket = -1;
        forget_input_sysex();
        pm_double::reset();
    }

    void play(const bytes_t& packet) {
        traced(trace, [&] { KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), parse_root); });
    }

    void read() {
        traced(trace, [] { read_inputs_held(); });
    }

    void tend() {
        traced(trace, [] { tend_devices(); });
    }

    udp_peer peer;
    std::string trace;
};

// PortMidi 2.x's stream ports are seen by other programs: each is named for its slot, as the
// trace numbers the devices (217 names none).
TEST_P(several_test, EachStreamsPortIsNamedForItsSlot) {
    for (uint32_t port = 0; port < GetParam(); ++port) {
        const std::string number = std::to_string(port + 1);
        EXPECT_EQ(pm_double::portmidi_port_name(kInputs[port]), kPortMidiNamesClient ? "midi-osc-proxy in " + number : "");
        EXPECT_EQ(pm_double::portmidi_port_name(kOutputs[port]), kPortMidiNamesClient ? "midi-osc-proxy out " + number : "");
    }
}

// --- OSC to MIDI -------------------------------------------------------------------------------

TEST_P(several_test, EachMidiAddressPlaysOnItsOutputAndOutputOneWhenNotGiven) {
    const uint32_t ports = GetParam();
    for (uint32_t n = 1; n <= 4; ++n) {
        play(message("/midi" + std::to_string(n), {midi(0x90, static_cast<uint8_t>(n), 0x40)}));
    }
    for (uint32_t port = 0; port < 4; ++port) {
        std::vector<written_t> expected;
        if (port < ports) expected.push_back(short_message(0x90, static_cast<uint8_t>(port + 1), 0x40));
        // The addresses of outputs not given play on output 1.
        if (port == 0) {
            for (uint32_t n = ports + 1; n <= 4; ++n) expected.push_back(short_message(0x90, static_cast<uint8_t>(n), 0x40));
        }
        EXPECT_EQ(pm_double::written_to(kOutputs[port]), expected) << "output " << port + 1;
    }
}

TEST_P(several_test, MidiChannelEventsAndMcmppPlayOnOutputOne) {
    play(message("/midi", {midi(0xB0, 7, 100)}));
    play(message("/2/note", {i32(60), i32(100)}));
    play(message("/mcmpp/cc/7/3", {i32(5)}));
    play(message("/*/programchange", {i32(1)}));
    EXPECT_EQ(pm_double::written_to(kOutputs[0]).size(), 3u + 16u);
    for (uint32_t port = 1; port < GetParam(); ++port) EXPECT_TRUE(pm_double::written_to(kOutputs[port]).empty());
}

TEST_P(several_test, SysexIsAssembledPerOutput) {
    const uint32_t ports = GetParam();
    // Blobs for every output, interleaved: each output gets its own SysEx whole.
    for (uint32_t n = 1; n <= ports; ++n) {
        const bytes_t start = {0xF0, static_cast<uint8_t>(n)};
        play(message("/midi" + std::to_string(n), {blob(start)}));
    }
    for (uint32_t n = 1; n <= ports; ++n) {
        const bytes_t end = {static_cast<uint8_t>(0x10 + n), 0xF7};
        play(message("/midi" + std::to_string(n), {blob(end)}));
    }
    for (uint32_t port = 0; port < ports; ++port) {
        const auto n = static_cast<uint8_t>(port + 1);
        EXPECT_EQ(pm_double::written_to(kOutputs[port]), std::vector<written_t>{sysex({0xF0, n, uint8_t(0x10 + n), 0xF7})});
    }
}

// " 2" and so on where a direction has several devices, else nothing: one device each way
// traces as it always has.
std::string tag(uint32_t ports, uint32_t port) { return ports > 1 ? " " + std::to_string(port + 1) : ""; }

// With two outputs or more.
class several_outputs_test : public several_test {
protected:
    // The outputs and inputs before `lost` work: each output plays one message more, each input
    // sends one.
    void expect_the_others_work(uint32_t lost, uint8_t mark) {
        for (uint32_t port = 0; port < lost; ++port) {
            play(message("/midi" + std::to_string(port + 1), {midi(0x92, mark, 3)}));
            const auto written = pm_double::written_to(kOutputs[port]);
            ASSERT_FALSE(written.empty()) << "output " << port + 1;
            EXPECT_EQ(written.back(), short_message(0x92, mark, 3)) << "output " << port + 1;
            pm_double::feed_short_to(kInputs[port], 0x90, mark, 1);
        }
        read();
        EXPECT_EQ(peer.drain().size(), lost);
    }
};

TEST_P(several_outputs_test, ARefusedSysexIsDroppedOnItsOwnOutputOnly) {
    play(message("/midi1", {blob({0xF0, 0x01})}));
    play(message("/midi2", {blob({0xF0, 0x02, 0x90})}));  // a status byte inside: refused
    play(message("/midi1", {blob({0x03, 0xF7})}));
    play(message("/midi2", {blob({0x04, 0xF7})}));  // the rest of the refused one
    EXPECT_EQ(pm_double::written_to(kOutputs[0]), std::vector<written_t>{sysex({0xF0, 0x01, 0x03, 0xF7})});
    EXPECT_TRUE(pm_double::written_to(kOutputs[1]).empty());
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT 2] SysEx stream holds status byte 90 after 2 bytes, not played.\n"));
    EXPECT_EQ(totals.sysex_dropped.load(), 1u);
}

// A real-time clock that stands still, so that a timetag 50 ms ahead stays ahead until played.
constexpr int64_t kStillNow = 1'800'000'000 * kNanosecondsPerSecond;
int64_t still_clock() { return kStillNow; }

TEST_P(several_test, ScheduledMessagesPlayOnTheOutputTheirAddressNamed) {
    const uint32_t ports = GetParam();
    timetags_enabled = true;
    set_schedule_clock(still_clock);
    clear_schedule();
    const osc_timetag_t ahead = timetag_of(kStillNow + 50 * kNanosecondsPerMillisecond);
    const uint32_t last = ports - 1;
    const std::string address = "/midi" + std::to_string(ports);
    play(bundle({message(address, {midi(0x92, 0x3E, 0x66)}), message(address, {blob({0xF0, 0x7E, 0xF7})})},
                ahead.seconds, ahead.fraction));
    EXPECT_TRUE(pm_double::written_to(kOutputs[last]).empty());
    EXPECT_EQ(traced(trace, [] { return play_due(kStillNow + 50 * kNanosecondsPerMillisecond); }), 2u);
    clear_schedule();
    set_schedule_clock(nullptr);
    timetags_enabled = false;
    EXPECT_EQ(pm_double::written_to(kOutputs[last]),
              (std::vector<written_t>{short_message(0x92, 0x3E, 0x66), sysex({0xF0, 0x7E, 0xF7})}));
}

TEST_P(several_test, TraceAndStartUpLinesNameThePortOnlyWhenThereAreSeveral) {
    const uint32_t ports = GetParam();
    const uint32_t last = ports - 1;
    EXPECT_THAT(trace, HasSubstr("MIDI IN" + tag(ports, 0) + " 'Double: Keys In' opened.\n"));
    EXPECT_THAT(trace, HasSubstr("MIDI OUT" + tag(ports, 0) + " 'Double: Synth Out' opened.\n"));
    play(message("/midi" + std::to_string(ports), {midi(0x92, 0x3E, 0x66)}));
    play(message("/1/programchange", {i32(5)}));
    play(message("/midi" + std::to_string(ports), {blob({0xF0, 0x01, 0xF7})}));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT" + tag(ports, last) + "] 92 3E 66\n"));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT" + tag(ports, 0) + "] C0 05\n"));
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT" + tag(ports, last) + "] SysEx stream with 3 bytes.\n"));
    pm_double::feed_short_to(kInputs[last], 0x91, 0x3C, 0x64);
    pm_double::feed_sysex_to(kInputs[last], {0xF0, 0x02, 0xF7});
    read();
    EXPECT_THAT(trace, HasSubstr("[MIDI_IN" + tag(ports, last) + "] 91 3C 64\n[MIDI_IN" + tag(ports, last) +
                                 "] SysEx stream with 3 bytes.\n"));
}

// --- MIDI to OSC -------------------------------------------------------------------------------

// The /midiN address of a datagram's first element and its element count.
std::pair<std::string, size_t> address_and_count(const std::vector<uint8_t>& d) {
    const std::string address(reinterpret_cast<const char*>(d.data() + 20));
    size_t count = 0;
    for (size_t at = 16; at + 4 <= d.size(); at += 4 + word_at(d, at)) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + at + 4)), address) << "a bundle mixes inputs";
        ++count;
    }
    return {address, count};
}

TEST_P(several_test, EachInputSendsToItsAddressAndNoBundleMixesInputs) {
    const uint32_t ports = GetParam();
    for (uint32_t port = 0; port < ports; ++port) {
        for (uint8_t note = 0; note < 3; ++note) pm_double::feed_short_to(kInputs[port], 0x90, note, 0x40);
    }
    read();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), ports);
    for (uint32_t port = 0; port < ports; ++port) {
        EXPECT_EQ(address_and_count(datagrams[port]),
                  std::make_pair("/midi" + std::to_string(port + 1), size_t{3}));
        // The order within an input is kept.
        for (uint8_t note = 0; note < 3; ++note) EXPECT_EQ(datagrams[port][16 + 20 * note + 17], note);
    }
}

TEST_P(several_test, SysexStateIsKeptPerInput) {
    const uint32_t ports = GetParam();
    // Inputs 2.. start a SysEx in one poll and end it in the next; a note on input 1 in between
    // cuts none of them short.
    for (uint32_t port = 1; port < ports; ++port) {
        pm_double::feed_sysex_to(kInputs[port], {0xF0, static_cast<uint8_t>(port), 0x01, 0x02});
    }
    read();
    EXPECT_TRUE(peer.drain().empty());
    pm_double::feed_short_to(kInputs[0], 0x90, 0x3C, 0x64);
    for (uint32_t port = 1; port < ports; ++port) pm_double::feed_sysex_to(kInputs[port], {0x03, 0x04, 0xF7});
    read();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), ports);
    EXPECT_EQ(address_and_count(datagrams[0]), std::make_pair(std::string("/midi1"), size_t{1}));
    for (uint32_t port = 1; port < ports; ++port) {
        const auto& d = datagrams[port];
        EXPECT_EQ(address_and_count(d), std::make_pair("/midi" + std::to_string(port + 1), size_t{1}));
        const bytes_t expected = {0xF0, static_cast<uint8_t>(port), 0x01, 0x02, 0x03, 0x04, 0xF7};
        ASSERT_EQ(word_at(d, 32), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.begin() + 36));
    }
    EXPECT_THAT(trace, Not(HasSubstr("cut short")));
}

// --- devices lost and back, one at a time ------------------------------------------------------

// The last output goes and comes back; the others play on.
TEST_P(several_test, AnOutputLostAndBackOnItsOwn) {
    const uint32_t ports = GetParam();
    const uint32_t lost = ports - 1;
    const std::string name = "MIDI OUT" + tag(ports, lost) + " 'Double: " +
                             Pm_GetDeviceInfo(kOutputs[lost])->name + "'";
    pm_double::unplug(kOutputs[lost]);
    tend();
    EXPECT_THAT(trace, HasSubstr(name + " is gone - waiting for it to come back\n"));
    // Meant for the missing output: dropped, not played on output 1.
    const std::string address = "/midi" + std::to_string(ports);
    play(message(address, {midi(0x91, 1, 1)}));
    EXPECT_EQ(totals.messages_dropped.load(), 1u);
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT" + tag(ports, lost) + "] 91 01 01: " + name + " is gone, not played.\n"));
    for (uint32_t port = 0; port < lost; ++port) {
        play(message("/midi" + std::to_string(port + 1), {midi(0x92, 3, 3)}));
        EXPECT_EQ(pm_double::written_to(kOutputs[port]), std::vector<written_t>{short_message(0x92, 3, 3)})
            << "output " << port + 1;
    }
    pm_double::plug(kOutputs[lost]);
    tend();
    EXPECT_THAT(trace, HasSubstr(name + " is back.\n"));
    play(message(address, {midi(0x91, 4, 4)}));
    EXPECT_EQ(pm_double::written_to(kOutputs[lost]), std::vector<written_t>{short_message(0x91, 4, 4)});
    EXPECT_EQ(count_of(trace, "is gone - waiting"), 1);
}

// The last input goes and comes back; the others go on sending.
TEST_P(several_test, AnInputLostAndBackOnItsOwn) {
    const uint32_t ports = GetParam();
    const uint32_t lost = ports - 1;
    const std::string name = "MIDI IN" + tag(ports, lost) + " 'Double: " + Pm_GetDeviceInfo(kInputs[lost])->name + "'";
    pm_double::unplug(kInputs[lost]);
    tend();
    EXPECT_THAT(trace, HasSubstr(name + " is gone - waiting for it to come back\n"));
    EXPECT_FALSE(input_port_open(lost));
    for (uint32_t port = 0; port < lost; ++port) pm_double::feed_short_to(kInputs[port], 0x90, 1, 1);
    read();
    EXPECT_EQ(peer.drain().size(), lost);
    pm_double::plug(kInputs[lost]);
    tend();
    EXPECT_THAT(trace, HasSubstr(name + " is back.\n"));
    pm_double::feed_short_to(kInputs[lost], 0x90, 2, 2);
    read();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(address_and_count(datagrams[0]).first, "/midi" + std::to_string(ports));
}

// --- a device's coming and going touches that device only ------------------------------------

int calls_of(const std::string& call) {
    const auto calls = pm_double::calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

struct device_names_t {
    std::string out;
    std::string in;
};

device_names_t names_of(uint32_t ports, uint32_t slot) {
    return {"MIDI OUT" + tag(ports, slot) + " 'Double: " + Pm_GetDeviceInfo(kOutputs[slot])->name + "'",
            "MIDI IN" + tag(ports, slot) + " 'Double: " + Pm_GetDeviceInfo(kInputs[slot])->name + "'"};
}

TEST_P(several_outputs_test, ADeviceGoneHasItsStreamsClosedAloneWithoutANewScan) {
    const uint32_t lost = GetParam() - 1;
    const device_names_t names = names_of(GetParam(), lost);
    pm_double::unplug(kOutputs[lost]);
    pm_double::unplug(kInputs[lost]);
    tend();
    EXPECT_EQ(calls_of("TERMINATE"), 0);
    EXPECT_EQ(calls_of("CLOSE_OUTPUT"), 1);
    EXPECT_EQ(calls_of("CLOSE_INPUT"), 1);
    EXPECT_FALSE(input_port_open(lost));
    EXPECT_THAT(trace, HasSubstr(names.out + " is gone - waiting for it to come back\n"));
    EXPECT_THAT(trace, HasSubstr(names.in + " is gone - waiting for it to come back\n"));
    expect_the_others_work(lost, 5);
}

// Back at the address it had or at a new one (another client took its number meanwhile): the
// proxy's own clients read and write it from then on, under its name, with no new scan and no
// PortMidi stream opened again; the others play on.
void expect_back_without_a_scan(uint32_t ports, uint32_t lost, const std::string& trace) {
    const device_names_t names = names_of(ports, lost);
    EXPECT_EQ(calls_of("TERMINATE"), 0);
    EXPECT_EQ(calls_of("OPEN_OUTPUT " + std::to_string(kOutputs[lost])), 1);  // at start only
    EXPECT_EQ(calls_of("OPEN_INPUT " + std::to_string(kInputs[lost])), 1);
    EXPECT_EQ(calls_of("SERVE_INPUT " + std::to_string(kInputs[lost])), 1);
    EXPECT_THAT(trace, HasSubstr(names.out + " is back.\n"));
    EXPECT_THAT(trace, HasSubstr(names.in + " is back.\n"));
}

TEST_P(several_outputs_test, ADeviceBackWhereItWasIsServedAloneUnderItsName) {
    const uint32_t lost = GetParam() - 1;
    pm_double::unplug(kOutputs[lost]);
    pm_double::unplug(kInputs[lost]);
    tend();
    pm_double::plug_in_place(kOutputs[lost]);
    pm_double::plug_in_place(kInputs[lost]);
    tend();
    expect_back_without_a_scan(GetParam(), lost, trace);
    play(message("/midi" + std::to_string(lost + 1), {midi(0x91, 4, 4)}));
    EXPECT_EQ(pm_double::written_to(kOutputs[lost]), std::vector<written_t>{short_message(0x91, 4, 4)});
    expect_the_others_work(lost, 6);
}

TEST_P(several_outputs_test, ADeviceBackElsewhereIsServedWithoutANewScan) {
    const uint32_t lost = GetParam() - 1;
    pm_double::unplug(kOutputs[lost]);
    pm_double::unplug(kInputs[lost]);
    tend();
    pm_double::plug(kOutputs[lost]);
    pm_double::plug(kInputs[lost]);
    tend();
    expect_back_without_a_scan(GetParam(), lost, trace);
    EXPECT_EQ(count_of(trace, " is back.\n"), 2);
    play(message("/midi" + std::to_string(lost + 1), {midi(0x91, 4, 4)}));
    EXPECT_EQ(pm_double::written_to(kOutputs[lost]), std::vector<written_t>{short_message(0x91, 4, 4)});
    // Its input reaches the peer under its own port's address.
    pm_double::feed_short_to(kInputs[lost], 0x90, 0x3C, 0x64);
    read();
    const auto datagrams = peer.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(address_and_count(datagrams[0]).first, "/midi" + std::to_string(lost + 1));
    expect_the_others_work(lost, 7);
}

// Killed and started again before the sequencer's news is read: its name never left the
// sequencer, but its port is another one now.
TEST_P(several_outputs_test, ADeviceStartedAgainBetweenTwoLooksIsOpenedOnItsNewPort) {
    const uint32_t lost = GetParam() - 1;
    const device_names_t names = names_of(GetParam(), lost);
    pm_double::unplug(kOutputs[lost]);
    pm_double::plug(kOutputs[lost]);
    tend();
    EXPECT_EQ(count_of(trace, names.out + " is gone - waiting for it to come back\n"), 1);
    EXPECT_EQ(count_of(trace, names.out + " is back.\n"), 1);
    play(message("/midi" + std::to_string(lost + 1), {midi(0x91, 4, 4)}));
    EXPECT_EQ(pm_double::written_to(kOutputs[lost]), std::vector<written_t>{short_message(0x91, 4, 4)});
}

// The last output's port goes before the news is read, so a write to it fails and blocks
// PortMidi's shared output buffer: the next write, to another output, still reaches it, and only
// the device that failed is reported, once.
TEST_P(several_outputs_test, AFailedWriteToOneOutputNeverFailsTheNextWriteToAnother) {
    const uint32_t lost = GetParam() - 1;
    const device_names_t names = names_of(GetParam(), lost);
    pm_double::unplug(kOutputs[lost]);
    play(message("/midi" + std::to_string(lost + 1), {midi(0x91, 1, 1)}));
    expect_the_others_work(lost, 8);
    tend();
    expect_the_others_work(lost, 9);
    EXPECT_EQ(totals.writes_failed.load(), 1u);
    EXPECT_EQ(totals.messages_dropped.load(), 1u);
    EXPECT_EQ(count_of(trace, "ERROR: a write to MIDI OUT"), 1);
    EXPECT_THAT(trace, HasSubstr("ERROR: a write to " + names.out + " failed"));
    EXPECT_EQ(count_of(trace, names.out + " is gone - waiting for it to come back\n"), 1);
    EXPECT_EQ(count_of(trace, " is gone"), 1);
}

// Two synths of one model: the same name twice. Reopened by name, each keeps a device of its own.
class SeveralOfOneName : public ::testing::Test {
protected:
    static constexpr int kSecondSynth = 8;

    void SetUp() override {
        pm_double::reset();
        pm_double::offer_devices({0, 1, kSecondSynth, 3});
        Pm_Initialize();
    }

    // Also after a test that stopped half-way: no device left open for the next test.
    void TearDown() override {
        close_devices();
        pm_double::reset();
    }

    std::string trace;
};

TEST_F(SeveralOfOneName, AreToldApartByTheirOrderWhenReopened) {
    ASSERT_EQ(choose_device(midi_direction::input, 0), 0);
    ASSERT_EQ(choose_device(midi_direction::output, 1), 0);
    ASSERT_EQ(choose_device(midi_direction::output, 2), 0);  // the second synth
    ASSERT_EQ(traced(trace, [] { return open_devices(); }), 0);
    // A failed write blocks PortMidi's output, and neither synth's port is known by its name alone,
    // so neither can be written around it: PortMidi scans again, every stream is opened again.
    pm_double::fail_writes(1);
    traced(trace, [] {
        play_short_message(0x90, 3, 0);
        play_short_message(0x90, 3, 0);
    });
    ASSERT_EQ(calls_of("TERMINATE"), 1);
    traced(trace, [] { play_short_message(0x91, 3, 1); });
    EXPECT_THAT(trace, Not(HasSubstr(" is gone")));
    EXPECT_EQ(pm_double::written_to(1), std::vector<written_t>{short_message(0x90, 0, 0)});
    EXPECT_EQ(pm_double::written_to(kSecondSynth), std::vector<written_t>{short_message(0x91, 0, 0)});
    // Opened again by the new scan, each stream's port keeps its slot's name.
    EXPECT_EQ(pm_double::portmidi_port_name(1), kPortMidiNamesClient ? "midi-osc-proxy out 1" : "");
    EXPECT_EQ(pm_double::portmidi_port_name(kSecondSynth), kPortMidiNamesClient ? "midi-osc-proxy out 2" : "");
}

INSTANTIATE_TEST_SUITE_P(Ports, several_test, ::testing::Values(1u, 2u, 3u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_each_way"; });
INSTANTIATE_TEST_SUITE_P(Ports, several_outputs_test, ::testing::Values(2u, 3u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_each_way"; });

}  // namespace
