/*
 * Checks how an OSC address is led through the namespace tables to a handler, and what that
 * handler sends to MIDI OUT. The tables are first compared row by row; the tests after that send
 * whole packets with play() and look at two records, the text in trace and the messages in
 * pm_double::written(). A lone message is traced with timetag 0.1. SysEx bytes stay in
 * output_sysex[0] from one message to the next, so within a SysEx test the order of the play()
 * calls is part of the case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "channel_events.h"
#include "proxy_test_support.h"
#include "totals_testing.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;
using ::testing::HasSubstr;
using ::testing::Not;

// --- the tables, row by row ------------------------------------------------------------------

struct row_t {
    const char* name;
    // In the expected rows exactly one of subtree and method is set: a row either leads on to
    // another table or ends at a handler.
    const osc_tree_node_t* subtree;
    osc_method_t method;
    uint32_t method_arg;
};

struct table_case {
    // Becomes the last part of the test's name, so it has to be unique in its list and made of
    // letters, digits or underscores.
    const char* name;
    std::span<const osc_tree_node_t> table;
    std::vector<row_t> rows;  // without the terminating row
};

class NamespaceTable : public ::testing::TestWithParam<table_case> {};

TEST_P(NamespaceTable, HoldsItsRowsInOrderAndEndsWithANullName) {
    const table_case& c = GetParam();
    // This has to stop the test, since the loop indexes the table by the number of expected rows.
    // The one extra entry is the terminating row.
    ASSERT_EQ(c.table.size(), c.rows.size() + 1);
    for (size_t i = 0; i < c.rows.size(); ++i) {
        SCOPED_TRACE(c.rows[i].name);
        // Names are compared as text, while subtree and method below are compared as pointers: a
        // row must lead to that very table or function, not to an equal one.
        EXPECT_STREQ(c.table[i].name, c.rows[i].name);
        EXPECT_EQ(c.table[i].subtree, c.rows[i].subtree);
        EXPECT_EQ(c.table[i].method, c.rows[i].method);
        EXPECT_EQ(c.table[i].method_arg, c.rows[i].method_arg);
    }
    EXPECT_EQ(c.table.back().name, nullptr);
}

// Gives 5 midi leaves, mcmpp and 16 channels: 22 rows, so the root table must have 23 entries with
// its terminator.
std::vector<row_t> root_rows() {
    std::vector<row_t> rows;
    for (const char* name : {"midi", "midi1", "midi2", "midi3", "midi4"}) {
        rows.push_back({name, nullptr, OSC_SERVER_Method_MIDI, 0});
    }
    rows.push_back({"mcmpp", parse_mcmpp, nullptr, 0});
    // Static because the rows keep the c_str() pointers after this function returns; with a local
    // array they would dangle. Being local to the function, it is also ready when kTables calls
    // this during static initialization.
    static const std::string channels[16] = {"1", "2",  "3",  "4",  "5",  "6",  "7",  "8",
                                             "9", "10", "11", "12", "13", "14", "15", "16"};
    // The argument counts from 0 while the name counts from 1: "16" carries 15, the low four bits
    // of a MIDI status byte.
    for (uint32_t c = 0; c < 16; ++c) rows.push_back({channels[c].c_str(), parse_event, nullptr, c});
    return rows;
}

// Event and Mcmpp use the same six status values under partly different names: 0x90 is "note" in
// one and "key" in the other, 0xE0 is "pitchbend" and "pitch".
const table_case kTables[] = {
    {"Root", parse_root, root_rows()},
    {"Event",
     parse_event,
     {{"note", nullptr, OSC_SERVER_Method_Event, 0x90},
      {"polypressure", nullptr, OSC_SERVER_Method_Event, 0xA0},
      {"cc", nullptr, OSC_SERVER_Method_Event, 0xB0},
      {"programchange", nullptr, OSC_SERVER_Method_Event, 0xC0},
      {"aftertouch", nullptr, OSC_SERVER_Method_Event, 0xD0},
      {"pitchbend", nullptr, OSC_SERVER_Method_EventPB, 0xE0}}},
    {"Mcmpp",
     parse_mcmpp,
     {{"key", parse_mcmpp_value, nullptr, 0x90},
      {"polypressure", parse_mcmpp_value, nullptr, 0xA0},
      {"cc", parse_mcmpp_value, nullptr, 0xB0},
      {"programchange", parse_mcmpp_value, nullptr, 0xC0},
      {"aftertouch", parse_mcmpp_value, nullptr, 0xD0},
      {"pitch", parse_mcmpp_value, nullptr, 0xE0}}},
    {"McmppValue", parse_mcmpp_value, {{"*", nullptr, OSC_SERVER_Method_MCMPP, 0}}},
};
INSTANTIATE_TEST_SUITE_P(Tables, NamespaceTable, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

// --- routing through the tree ----------------------------------------------------------------

struct route_case {
    const char* name;
    const char* address;
    int handler_calls;      // trace header lines
    const char* header;     // one of them, or nullptr when nothing is reached
    size_t writes;
};

class Route : public output_test, public ::testing::WithParamInterface<route_case> {};

// An address that matches nothing is no error: play() gives 0 for those cases as well, so the
// handler count and the writes have to tell the difference.
TEST_P(Route, ReachesTheHandlersWithTheCombinedMethodArgument) {
    const route_case& c = GetParam();
    EXPECT_EQ(play(message(c.address, {i32(60)})), 0);
    EXPECT_EQ(count_of(trace, "Method Arg:"), c.handler_calls);
    // HasSubstr needs a real string, so cases that reach no handler skip this check.
    if (c.header != nullptr) {
        EXPECT_THAT(trace, HasSubstr(c.header));
    }
    EXPECT_EQ(pm_double::written().size(), c.writes);
}

const route_case kRoutes[] = {
    {"ChannelSixteenPitchbend", "/16/pitchbend", 1, "[/16/pitchbend] timetag 0.1 (1 args), Method Arg: 0x000000ef", 1},
    {"ChannelSevenController", "/7/cc", 1, "[/7/cc] timetag 0.1 (1 args), Method Arg: 0x000000b6", 1},
    {"McmppController", "/mcmpp/cc/7/3", 1, "[/mcmpp/cc/*] timetag 0.1 (1 args), Method Arg: 0x000000b0", 1},
    {"ChannelZeroMatchesNothing", "/0/note", 0, nullptr, 0},
    {"ChannelSeventeenMatchesNothing", "/17/note", 0, nullptr, 0},
    {"UnknownEventMatchesNothing", "/1/nope", 0, nullptr, 0},
    {"McmppAloneCallsNothing", "/mcmpp", 0, nullptr, 0},
    // the five midi leaves take the wildcard and ignore the rest; the int is not MIDI, so only
    // the sixteen channels write
    {"WildcardChannel", "/*/note", 21, "[/16/note] timetag 0.1 (1 args), Method Arg: 0x0000009f", 16},
    {"MidiLeafIgnoresTheRest", "/midi/anything/else", 1, "[/midi] timetag 0.1", 0},
    {"MidiWildcard", "/mi*", 5, "[/midi4] timetag 0.1", 0},
};
INSTANTIATE_TEST_SUITE_P(Namespace, Route, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(output_test, WildcardChannelWritesOneNotePerChannelInOrder) {
    play(message("/*/note", {i32(60)}));
    std::vector<written_t> expected;
    // The order is that of the root rows, from 0x90 for "1" to 0x9F for "16". 0x3C is the 60 that
    // was sent, and 0x7F is the velocity played when the message has no second argument.
    for (uint8_t channel = 0; channel < 16; ++channel) expected.push_back(short_message(0x90 | channel, 0x3C, 0x7F));
    EXPECT_EQ(pm_double::written(), expected);
}

// --- raw MIDI ----------------------------------------------------------------------------------

struct midi_case {
    const char* name;
    bytes_t packet;
    // Empty when the packet must not lead to any write.
    std::vector<written_t> expected;
};

class RawMidi : public output_test, public ::testing::WithParamInterface<midi_case> {};

TEST_P(RawMidi, PlaysAMidiArgumentAsItIs) {
    const midi_case& c = GetParam();
    EXPECT_EQ(play(c.packet), 0);
    EXPECT_EQ(pm_double::written(), c.expected);
    // A refused message also gets a [MIDI_OUT] line, ending in ", not played.". Taking those away
    // leaves the lines that claim a write, which must agree in number with the real ones.
    EXPECT_EQ(count_of(trace, "[MIDI_OUT]") - count_of(trace, ", not played.\n"), static_cast<int>(c.expected.size()));
}

// The first byte decides: 0x12 is below 0x80 and so no status byte, and the 0xFF after it is not
// looked for. The integer 0x903C64 holds the bytes of a note on, but its type is not MIDI, so it
// is not played.
const midi_case kMidiCases[] = {
    {"Midi", message("/midi", {midi(0x90, 0x3C, 0x64)}), {short_message(0x90, 0x3C, 0x64)}},
    {"MidiThree", message("/midi3", {midi(0x90, 0x3C, 0x64)}), {short_message(0x90, 0x3C, 0x64)}},
    {"FourthByteIgnored", message("/midi1", {midi(0xB0, 0x07, 0x64, 0x55)}), {short_message(0xB0, 0x07, 0x64)}},
    {"NoStatusByteFirstNotPlayed", message("/midi", {midi(0x12, 0xFF, 0x80)}), {}},
    {"OnlyTheFirstArgument", message("/midi", {midi(0x90, 1, 2), midi(0x80, 3, 4)}), {short_message(0x90, 1, 2)}},
    {"IntegerPlaysNothing", message("/midi", {i32(0x903C64)}), {}},
    {"NoArguments", message("/midi"), {}},
};
INSTANTIATE_TEST_SUITE_P(Namespace, RawMidi, ::testing::ValuesIn(kMidiCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Comparing the whole trace fixes the order of the lines: header, argument, then output.
TEST_F(output_test, MidiArgumentIsTracedThenPlayed) {
    play(message("/midi", {midi(0x90, 0x3C, 0x64)}));
    EXPECT_EQ(trace,
              "[/midi] timetag 0.1 (1 args), Method Arg: 0x00000000\n"
              "[/midi] 0: 90 3C 64 (MIDI)\n"
              "[MIDI_OUT] 90 3C 64\n");
}

// --- SysEx in blobs ------------------------------------------------------------------------------


struct sysex_case {
    const char* name;
    std::vector<bytes_t> blobs;  // one message each, in order
    std::vector<written_t> expected;
    // Counts from 0. With 3, the output must still be empty after messages 0, 1 and 2. Cases that
    // never write use 1 for their single blob, so that the check covers message 0.
    size_t written_after_message;  // index of the message after which the write happens
};

class SysexOut : public output_test, public ::testing::WithParamInterface<sysex_case> {};

TEST_P(SysexOut, IsAssembledAcrossBlobsAndWrittenOnceComplete) {
    const sysex_case& c = GetParam();
    for (size_t i = 0; i < c.blobs.size(); ++i) {
        EXPECT_EQ(play(message("/midi", {blob(c.blobs[i])})), 0);
        if (i < c.written_after_message) {
            EXPECT_TRUE(pm_double::written().empty()) << "after message " << i;
        }
    }
    EXPECT_EQ(pm_double::written(), c.expected);
    for (const written_t& w : c.expected) {
        // The length includes the F0 and the F7: 6 bytes for kIdentity.
        EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] SysEx stream with " + std::to_string(w.bytes.size()) + " bytes.\n"));
    }
    EXPECT_EQ(count_of(trace, "[MIDI_OUT]") - count_of(trace, ", not played.\n"), static_cast<int>(c.expected.size()));
}

const bytes_t kIdentity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
// Head and tail are no complete SysEx alone: the head has the F0 and 511 bytes, the tail 487 bytes
// and the F7, 1000 bytes together.
const bytes_t kLongHead = concat({{0xF0}, counting(511, 0)});
const bytes_t kLongTail = concat({counting(487, 11), {0xF7}});

// A new F0 wins over an unfinished SysEx: after F0 11 22, the blob F0 33 F7 gives just those three
// bytes. An empty blob neither ends nor clears what has been gathered, so F0 11 and 22 F7 around
// it still join to four bytes.
const sysex_case kSysexCases[] = {
    {"InOneBlob", {kIdentity}, {sysex(kIdentity)}, 0},
    {"InTwoBlobs", {kLongHead, kLongTail}, {sysex(concat({kLongHead, kLongTail}))}, 1},
    {"InManySmallBlobs", {{0xF0, 0x01}, {0x02}, {0x03, 0x04}, {0xF7}}, {sysex({0xF0, 1, 2, 3, 4, 0xF7})}, 3},
    {"BytesAfterTheEndDropped", {{0xF0, 0x01, 0xF7, 0x02, 0x03}}, {sysex({0xF0, 0x01, 0xF7})}, 0},
    {"NewStartDiscardsTheUnfinished", {{0xF0, 0x11, 0x22}, {0xF0, 0x33, 0xF7}}, {sysex({0xF0, 0x33, 0xF7})}, 1},
    {"EmptyBlobChangesNothing", {{0xF0, 0x11}, {}, {0x22, 0xF7}}, {sysex({0xF0, 0x11, 0x22, 0xF7})}, 2},
    {"WithoutStartNotPlayed", {{0x11, 0x22, 0xF7}}, {}, 1},
    {"TwoInARow", {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}}, {sysex({0xF0, 0x01, 0xF7}), sysex({0xF0, 0x02, 0xF7})}, 0},
    {"Unfinished", {{0xF0, 0x01, 0x02}}, {}, 1},
};
INSTANTIATE_TEST_SUITE_P(Namespace, SysexOut, ::testing::ValuesIn(kSysexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(output_test, SysexLongerThanTheBufferIsDroppedUntilTheNextStart) {
    // With F0 and F7 this is 18 bytes more than the buffer's size, all in one blob.
    bytes_t huge = concat({{0xF0}, counting(kSysexBufferSize + 16, 0), {0xF7}});
    play(message("/midi", {blob(huge)}));
    play(message("/midi", {blob({0x01, 0xF7})}));  // continues nothing: dropped too
    EXPECT_TRUE(pm_double::written().empty());
    // The overflow leaves no partial SysEx behind, so the next F0 starts from an empty buffer.
    EXPECT_EQ(output_sysex[0].length, 0u);

    play(message("/midi", {blob({0xF0, 0x05, 0xF7})}));
    EXPECT_EQ(pm_double::written(), std::vector<written_t>{sysex({0xF0, 0x05, 0xF7})});
}

TEST_F(output_test, SysexToAClosedOutputIsLostAndTheBufferEmptiedAllTheSame) {
    close_output_device();
    // Reset after closing, so that the counters below hold this one message.
    reset_totals();
    play(message("/midi", {blob({0xF0, 0x01, 0xF7})}));
    // Not written, so not traced as played: dropped, counted as a SysEx and traced as not played.
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] SysEx stream with 3 bytes: MIDI OUT is not open, not played.\n"));
    EXPECT_EQ(count_of(trace, "[MIDI_OUT]"), 1);
    EXPECT_EQ(totals.sysex_dropped.load(), 1u);
    EXPECT_EQ(totals.messages_dropped.load(), 0u);
    EXPECT_EQ(output_sysex[0].length, 0u);

    // Nothing is left to continue: the piece is no SysEx.
    ASSERT_EQ(open_output_device(), pmNoError);
    play(message("/midi", {blob({0x02, 0xF7})}));
    EXPECT_TRUE(pm_double::written().empty());
    EXPECT_THAT(trace, HasSubstr("[MIDI_OUT] Blob with 2 bytes neither starts nor continues a SysEx, not played.\n"));
}

TEST_F(output_test, BundleOfChannelEventsPlaysEachInOrderWithItsTimetag) {
    play(bundle({message("/1/note", {i32(60)}), message("/2/cc", {i32(7), i32(1)})}, 3, 7));
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma between the braces.
    EXPECT_EQ(pm_double::written(),
              (std::vector<written_t>{short_message(0x90, 0x3C, 0x7F), short_message(0xB1, 0x07, 0x01)}));
    // The bundle's timetag, 3 and 7, is handed to both messages in place of the 0.1 of a lone
    // message.
    EXPECT_EQ(count_of(trace, "timetag 3.7"), 2);
}

}  // namespace
