// What reaches the proxy's own input port, turned into PortMidi's form of the input: short
// messages one to an event with their status, a SysEx as 4-byte events however ALSA cut it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "virtual_events.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// One ALSA event as it arrives: decoded short messages, or a piece of a SysEx.
struct piece_t {
    bool sysex;
    bytes_t bytes;
};

struct events_case_t {
    const char* name;
    std::vector<piece_t> pieces;
    std::vector<uint32_t> events;  // the event words expected, in order
};

constexpr uint32_t word(uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0) {
    return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}

std::vector<uint32_t> run(const std::vector<piece_t>& pieces) {
    virtual_events_t events{};
    std::vector<uint32_t> words;
    for (const piece_t& piece : pieces) {
        if (piece.sysex) {
            std::size_t at = 0;
            while (at < piece.bytes.size()) {
                at += add_sysex_bytes(events, std::span(piece.bytes).subspan(at), 7);
                for (PmEvent e{}; take_event(events, &e);) words.push_back(static_cast<uint32_t>(e.message));
            }
        } else {
            EXPECT_TRUE(add_short_messages(events, piece.bytes, 7));
        }
        for (PmEvent e{}; take_event(events, &e);) words.push_back(static_cast<uint32_t>(e.message));
    }
    return words;
}

class virtual_events_test : public ::testing::TestWithParam<events_case_t> {};

TEST_P(virtual_events_test, BecomeTheEventsPortMidiWouldRead) { EXPECT_EQ(run(GetParam().pieces), GetParam().events); }

INSTANTIATE_TEST_SUITE_P(
    Cases, virtual_events_test,
    ::testing::Values(
        events_case_t{"NoteOn", {{false, {0x90, 0x3C, 0x64}}}, {word(0x90, 0x3C, 0x64)}},
        events_case_t{"ProgramChangeHasTwoBytes", {{false, {0xC0, 0x05}}}, {word(0xC0, 0x05)}},
        events_case_t{"RealTime", {{false, {0xF8}}}, {word(0xF8)}},
        // A 14-bit controller decodes to two messages, each with its status (no running status).
        events_case_t{"SeveralInOneDecode", {{false, {0xB0, 0x07, 0x10, 0xB0, 0x27, 0x01}}},
                      {word(0xB0, 0x07, 0x10), word(0xB0, 0x27, 0x01)}},
        events_case_t{"StrayDataByteIsNoMessage", {{false, {0x40, 0x90, 0x3C, 0x64}}}, {word(0x90, 0x3C, 0x64)}},
        events_case_t{"WholeSysexInOnePiece", {{true, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}},
                      {word(0xF0, 0x7E, 0x7F, 0x06), word(0x01, 0xF7)}},
        // Pieces that do not end on a 4-byte boundary continue each other's events: no filler
        // byte ever lands inside the SysEx.
        events_case_t{"SysexInPiecesOfOddSizes",
                      {{true, {0xF0, 0x01, 0x02}}, {true, {0x03, 0x04, 0x05}}, {true, {0x06}}, {true, {0x07, 0xF7}}},
                      {word(0xF0, 0x01, 0x02, 0x03), word(0x04, 0x05, 0x06, 0x07), word(0xF7)}},
        events_case_t{"RealTimeInsideASysexGoesFirst",
                      {{true, {0xF0, 0x01}}, {false, {0xF8}}, {true, {0x02, 0xF7}}},
                      {word(0xF8), word(0xF0, 0x01, 0x02, 0xF7)}},
        // Another message cuts the SysEx short: what was held back goes first, so the reading
        // sees the SysEx interrupted, then the message whole.
        events_case_t{"MessageCutsASysexShort",
                      {{true, {0xF0, 0x01}}, {false, {0x90, 0x3C, 0x64}}},
                      {word(0xF0, 0x01), word(0x90, 0x3C, 0x64)}},
        events_case_t{"StartByteStartsOver",
                      {{true, {0xF0, 0x01}}, {true, {0xF0, 0x02, 0xF7}}},
                      {word(0xF0, 0x01), word(0xF0, 0x02, 0xF7)}}),
    [](const ::testing::TestParamInfo<events_case_t>& info) { return std::string(info.param.name); });

TEST(virtual_events_queue, ALongSysexIsTakenAsRoomAllowsAndComesOutWhole) {
    bytes_t sysex{0xF0};
    for (int i = 0; i < 65534; ++i) sysex.push_back(static_cast<uint8_t>(i % 0x7F));
    sysex.push_back(0xF7);
    virtual_events_t events{};
    bytes_t out;
    std::size_t at = 0;
    int rounds = 0;
    while (at < sysex.size()) {
        const std::size_t taken = add_sysex_bytes(events, std::span(sysex).subspan(at), 0);
        EXPECT_LE(taken, 4 * kVirtualQueueEvents + 3);
        at += taken;
        ++rounds;
        for (PmEvent e{}; take_event(events, &e);) {
            for (int i = 0; i < 4 && (out.empty() || out.back() != 0xF7); ++i) {
                out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(e.message) >> (8 * i)));
            }
        }
    }
    EXPECT_GT(rounds, 1);  // the queue filled up on the way
    EXPECT_EQ(out, sysex);
}

TEST(virtual_events_queue, ShortMessagesFindingNoRoomAreRefusedWhole) {
    virtual_events_t events{};
    for (uint32_t i = 0; i + 1 < kVirtualQueueEvents; ++i) ASSERT_TRUE(add_short_messages(events, bytes_t{0xF8}, 0));
    EXPECT_FALSE(add_short_messages(events, bytes_t{0x90, 0x3C, 0x64}, 0));
    EXPECT_EQ(events.count, kVirtualQueueEvents - 1);
    clear_events(events);
    PmEvent e{};
    EXPECT_FALSE(take_event(events, &e));
}

}  // namespace
