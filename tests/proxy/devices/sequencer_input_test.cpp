// Reading a sequencer client's input: a read in which a SysEx ends is held until the read after
// it tells whether the kernel dropped events meanwhile, so that the loss is told before that
// SysEx's end. The source here is a script of reads; like libasound, it reuses one buffer for
// every read, so an event handed out from an earlier read must have been copied.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sequencer_input.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// One event of a read: a SysEx piece, or a note-on with this key.
struct scripted_event_t {
    bool sysex;
    bytes_t bytes;
};

// A read: its events, or its failure (-ENOSPC) when `status` is negative.
struct scripted_read_t {
    int status;
    std::vector<scripted_event_t> events;
};

scripted_event_t sx(bytes_t bytes) { return {true, std::move(bytes)}; }
scripted_event_t note(uint8_t key) { return {false, {key}}; }
scripted_read_t read_of(std::vector<scripted_event_t> events) { return {0, std::move(events)}; }
const scripted_read_t kDropped{-ENOSPC, {}};

struct script_t {
    std::vector<scripted_read_t> reads;
    std::size_t next_read = 0;
    // The one buffer every read lands in, as libasound's.
    std::vector<snd_seq_event_t> buffer;
    std::vector<uint8_t> data;
    std::size_t left = 0;
    std::size_t at = 0;

    int read_again() {
        // What the last read brought is overwritten, as by a real read.
        for (snd_seq_event_t& event : buffer) event.data.ext.ptr = nullptr;
        std::fill(data.begin(), data.end(), uint8_t{0xEE});
        if (next_read == reads.size()) return -EAGAIN;
        const scripted_read_t& read = reads[next_read++];
        if (read.status < 0) return read.status;
        buffer.assign(read.events.size(), snd_seq_event_t{});
        data.assign(64 * 1024, 0);
        std::size_t used = 0;
        for (std::size_t i = 0; i < read.events.size(); ++i) {
            snd_seq_event_t& event = buffer[i];
            if (read.events[i].sysex) {
                std::copy(read.events[i].bytes.begin(), read.events[i].bytes.end(), data.begin() + used);
                snd_seq_ev_set_sysex(&event, static_cast<unsigned>(read.events[i].bytes.size()), data.data() + used);
                used += read.events[i].bytes.size();
            } else {
                snd_seq_ev_set_noteon(&event, 0, read.events[i].bytes[0], 0x40);
            }
        }
        left = buffer.size();
        at = 0;
        return static_cast<int>(left);
    }

    static int take(void* context, snd_seq_event_t** event) {
        script_t& script = *static_cast<script_t*>(context);
        if (script.left == 0) {
            if (const int status = script.read_again(); status < 0) return status;
        }
        *event = &script.buffer[script.at++];
        --script.left;
        return 1;
    }

    static int left_of_read(void* context, int fetch) {
        script_t& script = *static_cast<script_t*>(context);
        if (script.left == 0 && fetch != 0) return script.read_again();
        return static_cast<int>(script.left);
    }
};

void append_number(std::string& text, unsigned number) {
    text += ' ';
    text += std::to_string(number);
}

std::string shown(const snd_seq_event_t& event) {
    std::string text = event.type == SND_SEQ_EVENT_SYSEX ? "sysex" : "note";
    if (event.type != SND_SEQ_EVENT_SYSEX) {
        append_number(text, event.data.note.note);
        return text;
    }
    const auto* bytes = static_cast<const uint8_t*>(event.data.ext.ptr);
    for (unsigned i = 0; i < event.data.ext.len; ++i) append_number(text, bytes[i]);
    return text;
}

std::vector<std::string> read_all(std::vector<scripted_read_t> reads) {
    static sequencer_input_t input{};
    forget_sequencer_input(input);
    script_t script;
    script.reads = std::move(reads);
    const sequencer_source_t source{script_t::take, script_t::left_of_read, &script};
    std::vector<std::string> got;
    for (int calls = 0; calls < 100; ++calls) {
        snd_seq_event_t* event = nullptr;
        const int status = next_sequencer_event(input, source, &event);
        if (status == 0) return got;
        if (status == 1) {
            got.push_back(shown(*event));
        } else {
            got.emplace_back(status == -ENOSPC ? "LOST" : "another status");
        }
    }
    ADD_FAILURE() << "the reading never ended";
    return got;
}

struct input_case_t {
    const char* name;
    std::vector<scripted_read_t> reads;
    std::vector<std::string> expected;
};

void PrintTo(const input_case_t& c, std::ostream* out) { *out << c.name; }

class sequencer_input_test : public ::testing::TestWithParam<input_case_t> {};

TEST_P(sequencer_input_test, TellsALossBeforeTheSysexItMayHaveHoled) {
    EXPECT_EQ(read_all(GetParam().reads), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, sequencer_input_test,
    ::testing::Values(
        input_case_t{"ReadsWithoutADropPassAsTheyCame",
                     {read_of({sx({0xF0, 1}), sx({2, 0xF7}), note(60)}), read_of({note(61)})},
                     {"sysex 240 1", "sysex 2 247", "note 60", "note 61"}},
        // The drop may lie anywhere in the read before the failing one, so before the end too.
        input_case_t{"ADropToldAfterTheReadWithTheEndIsToldBeforeTheEnd",
                     {read_of({sx({0xF0, 1}), sx({2, 0xF7}), note(60)}), kDropped, read_of({note(61)})},
                     {"sysex 240 1", "LOST", "sysex 2 247", "note 60", "note 61"}},
        input_case_t{"EachEndInThatReadIsToldAbout",
                     {read_of({sx({0xF0, 1, 0xF7}), note(60), sx({0xF0, 2, 0xF7})}), kDropped},
                     {"LOST", "sysex 240 1 247", "note 60", "LOST", "sysex 240 2 247"}},
        // The kernel emptied its queue with the failing read: a SysEx still open lost its middle.
        input_case_t{"ASysexStillOpenAfterThatReadIsToldAboutAgain",
                     {read_of({sx({0xF0, 1, 0xF7}), sx({0xF0, 2})}), kDropped, read_of({sx({3, 0xF7})})},
                     {"LOST", "sysex 240 1 247", "sysex 240 2", "LOST", "sysex 3 247"}},
        input_case_t{"ADropBeforeAReadIsToldWhereItFails",
                     {read_of({sx({0xF0, 1})}), kDropped, read_of({sx({2, 0xF7})})},
                     {"sysex 240 1", "LOST", "sysex 2 247"}},
        // The checking read brings the next events: they follow the held ones, their bytes whole.
        input_case_t{"WhatTheCheckingReadBroughtFollows",
                     {read_of({sx({0xF0, 1, 0xF7}), note(60)}), read_of({sx({0xF0, 2, 0xF7}), note(61)})},
                     {"sysex 240 1 247", "note 60", "sysex 240 2 247", "note 61"}}),
    [](const ::testing::TestParamInfo<input_case_t>& info) { return std::string(info.param.name); });

}  // namespace
