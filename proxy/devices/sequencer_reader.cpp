#include "sequencer_reader.h"

#include <cerrno>

namespace {

// A short message decoded is at most 12 bytes (a 14-bit parameter number and its value).
constexpr std::size_t kDecodedSize = 16;
// Room in every queue for what one event may become.
constexpr uint32_t kRoomForOneEvent = kDecodedSize + 1;

bool every_queue_has_room(const sequencer_reader_t& reader, const reader_routes_t& routes) {
    for (uint32_t queue = 0; queue < kMaxReaderQueues; ++queue) {
        if (routes.read_now(queue) && !has_room(reader.queues[queue], kRoomForOneEvent)) return false;
    }
    return true;
}

// One event read from the sequencer: into its queue's events, or left to the client.
void take_sequencer_event(sequencer_reader_t& reader, const reader_routes_t& routes, const snd_seq_event_t& event) {
    const int queue = routes.route(event);
    if (queue < 0 || queue >= static_cast<int>(kMaxReaderQueues)) return;
    const PmTimestamp now = Pt_Time();
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        reader.sysex_queue = static_cast<uint32_t>(queue);
        reader.sysex_rest = static_cast<const uint8_t*>(event.data.ext.ptr);
        reader.sysex_rest_length = event.data.ext.len;
        reader.sysex_time = now;
        return;
    }
    uint8_t decoded[kDecodedSize];
    const long length = snd_midi_event_decode(reader.decoder.get(), decoded, sizeof decoded, &event);
    if (length > 0) add_short_messages(reader.queues[queue], {decoded, static_cast<std::size_t>(length)}, now);
}

}  // namespace

int open_sequencer_reader(sequencer_reader_t& reader) {
    if (reader.decoder != nullptr) return 0;
    reader.decoder = make_midi_event_coder(kDecodedSize);
    if (reader.decoder == nullptr) return -ENOMEM;
    // Every message with its status byte: the input reading expects no running status.
    snd_midi_event_no_status(reader.decoder.get(), 1);
    return 0;
}

void close_sequencer_reader(sequencer_reader_t& reader) {
    reader.decoder.reset();
    for (uint32_t queue = 0; queue < kMaxReaderQueues; ++queue) forget_reader_queue(reader, queue);
    forget_sequencer_input(reader.input);
    reader.sysex_rest = nullptr;
    reader.sysex_rest_length = 0;
}

void forget_reader_queue(sequencer_reader_t& reader, uint32_t queue) {
    if (queue >= kMaxReaderQueues) return;
    reader.loss_due[queue] = false;
    clear_events(reader.queues[queue]);
    if (reader.sysex_rest_length != 0 && reader.sysex_queue == queue) reader.sysex_rest_length = 0;
}

int32_t read_sequencer_event(sequencer_reader_t& reader, const sequencer_source_t& source, uint32_t queue,
                             const reader_routes_t& routes, PmEvent* event) {
    if (reader.decoder == nullptr || queue >= kMaxReaderQueues) return 0;
    for (;;) {
        if (reader.loss_due[queue]) {
            reader.loss_due[queue] = false;
            return pmBufferOverflow;
        }
        if (take_event(reader.queues[queue], event)) return 1;
        if (reader.sysex_rest_length != 0) {
            // Another queue's SysEx is being taken apart: that queue's reading goes on with it.
            if (reader.sysex_queue != queue) return 0;
            const std::size_t taken = add_sysex_bytes(reader.queues[queue],
                                                      {reader.sysex_rest, reader.sysex_rest_length}, reader.sysex_time);
            reader.sysex_rest += taken;
            reader.sysex_rest_length -= taken;
            continue;
        }
        if (!every_queue_has_room(reader, routes)) return 0;
        snd_seq_event_t* read = nullptr;
        const int status = next_sequencer_event(reader.input, source, &read);
        // Any queue's input may have been lost: each is told at its next read.
        if (status == -ENOSPC) {
            for (uint32_t each = 0; each < kMaxReaderQueues; ++each) reader.loss_due[each] = routes.read_now(each);
            continue;
        }
        if (status <= 0) return 0;
        take_sequencer_event(reader, routes, *read);
    }
}
