// The one reader of the proxy's own clients: sequencer events into the queues the client routes
// them to, in PortMidi's form, a kernel's drop told to every queue read now. The source is a
// script of reads of one event each, or of a drop.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sequencer_reader.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// One read: a note-on (key, from `client`), a SysEx piece (from `client`), or a drop.
struct scripted_t {
    enum kind_t { note, sysex, drop } kind;
    int client;
    bytes_t bytes;
};

scripted_t note_from(int client, uint8_t key) { return {scripted_t::note, client, {key}}; }
scripted_t sysex_from(int client, bytes_t bytes) { return {scripted_t::sysex, client, std::move(bytes)}; }
const scripted_t kDrop{scripted_t::drop, 0, {}};

struct script_t {
    std::vector<scripted_t> reads;
    std::size_t next = 0;
    snd_seq_event_t event{};
    bytes_t data;
    int left = 0;

    int read_again() {
        if (next == reads.size()) return -EAGAIN;
        const scripted_t& read = reads[next++];
        if (read.kind == scripted_t::drop) return -ENOSPC;
        event = snd_seq_event_t{};
        event.source.client = static_cast<unsigned char>(read.client);
        if (read.kind == scripted_t::sysex) {
            data = read.bytes;
            snd_seq_ev_set_sysex(&event, static_cast<unsigned>(data.size()), data.data());
        } else {
            snd_seq_ev_set_noteon(&event, 0, read.bytes[0], 0x40);
        }
        left = 1;
        return 1;
    }

    static int take(void* context, snd_seq_event_t** event) {
        script_t& script = *static_cast<script_t*>(context);
        if (script.left == 0) {
            if (const int status = script.read_again(); status < 0) return status;
        }
        --script.left;
        *event = &script.event;
        return 1;
    }

    static int left_of_read(void* context, int fetch) {
        script_t& script = *static_cast<script_t*>(context);
        if (script.left == 0 && fetch != 0) return script.read_again();
        return script.left;
    }
};

// Client 20 reads into queue 0, client 21 into queue 1; queue 2 is read now only when asked.
bool third_queue_read = false;
int route(const snd_seq_event_t& event) {
    if (event.source.client == 20) return 0;
    if (event.source.client == 21) return 1;
    if (event.source.client == 22) return 2;
    return -1;
}
bool read_now(uint32_t queue) { return queue < 2 || (queue == 2 && third_queue_read); }
constexpr reader_routes_t kRoutes{route, read_now};

std::string shown(int32_t status, const PmEvent& event) {
    if (status == pmBufferOverflow) return "LOST";
    if (status != 1) return "status " + std::to_string(status);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(event.message));
    return text;
}

// Reads `queue` until it has nothing (or 50 results), for each queue in `order`.
std::vector<std::string> read_queues(sequencer_reader_t& reader, const sequencer_source_t& source,
                                     const std::vector<uint32_t>& order) {
    std::vector<std::string> got;
    for (const uint32_t queue : order) {
        for (int i = 0; i < 50; ++i) {
            PmEvent event{};
            const int32_t status = read_sequencer_event(reader, source, queue, kRoutes, &event);
            if (status == 0) break;
            got.push_back(std::to_string(queue) + ": " + shown(status, event));
        }
    }
    return got;
}

struct reader_case_t {
    const char* name;
    std::vector<scripted_t> reads;
    bool third_queue_read;
    std::vector<uint32_t> order;
    std::vector<std::string> expected;
};

class sequencer_reader_test : public ::testing::TestWithParam<reader_case_t> {
protected:
    void SetUp() override { ASSERT_EQ(open_sequencer_reader(reader), 0); }
    void TearDown() override { close_sequencer_reader(reader); }
    static sequencer_reader_t reader;
};
sequencer_reader_t sequencer_reader_test::reader{};

TEST_P(sequencer_reader_test, RoutesEachEventToItsQueue) {
    third_queue_read = GetParam().third_queue_read;
    script_t script;
    script.reads = GetParam().reads;
    const sequencer_source_t source{script_t::take, script_t::left_of_read, &script};
    EXPECT_EQ(read_queues(reader, source, GetParam().order), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, sequencer_reader_test,
    ::testing::Values(
        reader_case_t{"NotesGoToTheirSourcesQueues",
                      {note_from(20, 60), note_from(21, 61), note_from(20, 62)},
                      false,
                      {0, 1},
                      {"0: 00403C90", "0: 00403E90", "1: 00403D90"}},
        reader_case_t{"AnEventNoQueueTakesIsDropped", {note_from(30, 60), note_from(20, 61)}, false, {0}, {"0: 00403D90"}},
        reader_case_t{"ADropIsToldToEveryQueueReadNowOnce",
                      {note_from(20, 60), kDrop, note_from(21, 61)},
                      false,
                      {0, 1, 2},
                      {"0: 00403C90", "0: LOST", "1: LOST", "1: 00403D90"}},
        reader_case_t{"AQueueReadNowAlsoHearsOfTheDrop",
                      {kDrop, note_from(22, 62)},
                      true,
                      {2, 0},
                      {"2: LOST", "2: 00403E90", "0: LOST"}},
        // Queue 0 finds queue 1's SysEx in its way and has nothing until queue 1 has taken it.
        reader_case_t{"AnotherQueuesSysexIsLeftToItsReading",
                      {sysex_from(21, {0xF0, 0x7D, 0x01, 0x02, 0xF7}), note_from(20, 60)},
                      false,
                      {0, 1, 0},
                      {"1: 02017DF0", "1: 000000F7", "0: 00403C90"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A queue let go forgets what it held and the SysEx being taken apart for it.
TEST(SequencerReader, AQueueForgottenLosesWhatItHeld) {
    static sequencer_reader_t reader{};  // its held reads' buffer is too large for a stack
    ASSERT_EQ(open_sequencer_reader(reader), 0);
    third_queue_read = false;
    script_t script;
    script.reads = {sysex_from(21, {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7}), note_from(20, 60)};
    const sequencer_source_t source{script_t::take, script_t::left_of_read, &script};
    EXPECT_EQ(read_queues(reader, source, {0}), std::vector<std::string>{});  // queue 1's SysEx waits
    forget_reader_queue(reader, 1);
    EXPECT_EQ(read_queues(reader, source, {0, 1}), std::vector<std::string>{"0: 00403C90"});
    close_sequencer_reader(reader);
}

}  // namespace
