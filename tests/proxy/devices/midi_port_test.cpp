// The ports' records as the device life makes them: which have something open, and what a slot
// with nothing open does when it is read or written (reads nothing, fails each write, closes
// nothing), whichever way the caller came.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "midi_port.h"

namespace {

int stand_in;  // only its address: a stream no test reads or writes

struct port_case_t {
    const char* name;
    midi_port_t (*make)();
    bool open;
};

class midi_port_test : public ::testing::TestWithParam<port_case_t> {};

TEST_P(midi_port_test, IsOpenWhenItHasSomethingToReadOrWrite) {
    EXPECT_EQ(port_open(GetParam().make()), GetParam().open);
}

INSTANTIATE_TEST_SUITE_P(
    Made, midi_port_test,
    ::testing::Values(
        port_case_t{"Nothing", [] { return midi_port_t{}; }, false},
        port_case_t{"PortMidiWithoutAStream", [] { return portmidi_port(nullptr); }, false},
        port_case_t{"PortMidisStream",
                    [] { return portmidi_port(static_cast<PortMidiStream*>(static_cast<void*>(&stand_in))); }, true},
        port_case_t{"TheProxysOwnPort", [] { return own_port(); }, true},
        port_case_t{"AnInputTheOwnClientReads", [] { return own_input_port(1, 20 * 256); }, true},
        port_case_t{"AnOutputTheOwnClientWrites", [] { return own_output_port(20 * 256, true); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoPort, ReadsNothingAndFailsEveryWrite) {
    const midi_port_t nothing{};
    PmEvent event{0x123, 7};
    {
        const lock_holder streams(midi_streams_mutex);
        EXPECT_EQ(read_port_event(nothing, &event), 0);
        close_port(nothing);
    }
    EXPECT_EQ(event.message, 0x123);
    const uint8_t sysex[] = {0xF0, 0x01, 0xF7};
    const lock_holder output(output_mutex);
    EXPECT_EQ(write_port_message(nothing, 0x643C90), pmBadPtr);
    EXPECT_EQ(write_port_sysex(nothing, sysex), pmBadPtr);
}

}  // namespace
