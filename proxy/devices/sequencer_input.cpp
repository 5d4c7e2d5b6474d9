#include "sequencer_input.h"

#include <cerrno>
#include <cstring>
#include <span>

#include "portmidi_client.h"

namespace {

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;

std::span<const uint8_t> sysex_bytes(const snd_seq_event_t& event) {
    if (event.type != SND_SEQ_EVENT_SYSEX || event.data.ext.ptr == nullptr) return {};
    return {static_cast<const uint8_t*>(event.data.ext.ptr), event.data.ext.len};
}

// What an event's SysEx bytes do: whether an end byte is among them, and whether a SysEx is
// open after them (their last start or end byte decides; none leaves it as it was).
struct sysex_marks_t {
    bool ends;
    bool open_after;
};

sysex_marks_t marks_of(const snd_seq_event_t& event, bool open) {
    bool ends = false;
    for (const uint8_t byte : sysex_bytes(event)) {
        if (byte == kSysexStart) open = true;
        if (byte == kSysexEnd) open = false;
        ends = ends || byte == kSysexEnd;
    }
    return {ends, open};
}

std::size_t data_length(const snd_seq_event_t& event) {
    return snd_seq_ev_is_variable(&event) ? event.data.ext.len : 0;
}

bool hold(sequencer_input_t& input, const snd_seq_event_t& event) {
    const std::size_t length = data_length(event);
    if (sizeof input.held - input.held_length < sizeof event + length) return false;
    uint8_t* const at = input.held + input.held_length;
    std::memcpy(at, &event, sizeof event);
    if (length != 0) std::memcpy(at + sizeof event, event.data.ext.ptr, length);
    input.held_length += sizeof event + length;
    return true;
}

// Holds `first` and what is left of its read, then reads on once to learn whether the kernel
// dropped events while they were read. What that read brings stays with libasound, for later.
void hold_rest_of_read(sequencer_input_t& input, const sequencer_source_t& source, const snd_seq_event_t& first) {
    bool all_held = hold(input, first);
    while (all_held && source.left(source.context, 0) > 0) {
        snd_seq_event_t* next = nullptr;
        if (source.take(source.context, &next) < 0 || next == nullptr) break;
        all_held = hold(input, *next);
    }
    // An event that found no room is lost: told like a drop of the kernel's.
    input.held_suspect = !all_held || source.left(source.context, 1) == -ENOSPC;
}

int take_held(sequencer_input_t& input, snd_seq_event_t** event) {
    uint8_t* const at = input.held + input.held_next;
    std::memcpy(&input.taken, at, sizeof input.taken);
    if (snd_seq_ev_is_variable(&input.taken)) input.taken.data.ext.ptr = at + sizeof input.taken;
    const sysex_marks_t marks = marks_of(input.taken, input.sysex_open);
    if (input.held_suspect && marks.ends && !input.end_told) {
        input.end_told = true;
        return -ENOSPC;
    }
    input.end_told = false;
    input.held_next += sizeof input.taken + data_length(input.taken);
    input.sysex_open = marks.open_after;
    if (input.held_next == input.held_length) {
        // A SysEx still open lost whatever of it the kernel threw away with its queue. (The
        // bytes stay where they are until the next read is held: the caller is done by then.)
        input.loss_due = input.held_suspect && input.sysex_open;
        input.held_suspect = false;
        input.held_length = 0;
        input.held_next = 0;
    }
    *event = &input.taken;
    return 1;
}

int take_from_alsa(void* context, snd_seq_event_t** event) {
    return snd_seq_event_input(static_cast<snd_seq_t*>(context), event);
}

int left_in_alsa(void* context, int fetch) {
    return snd_seq_event_input_pending(static_cast<snd_seq_t*>(context), fetch);
}

}  // namespace

sequencer_source_t alsa_input_source(snd_seq_t* sequencer) { return {take_from_alsa, left_in_alsa, sequencer}; }

void prepare_sequencer_input(snd_seq_t* sequencer) {
    snd_seq_set_client_pool_input(sequencer, kMostInputEvents);
    snd_seq_set_input_buffer_size(sequencer, kSequencerInputBytes);
}

int next_sequencer_event(sequencer_input_t& input, const sequencer_source_t& source, snd_seq_event_t** event) {
    if (input.loss_due) {
        input.loss_due = false;
        return -ENOSPC;
    }
    if (input.held_next < input.held_length) return take_held(input, event);
    snd_seq_event_t* read = nullptr;
    const int status = source.take(source.context, &read);
    if (status == -EAGAIN || (status >= 0 && read == nullptr)) return 0;
    if (status < 0) return status;
    if (const sysex_marks_t marks = marks_of(*read, input.sysex_open); !marks.ends) {
        input.sysex_open = marks.open_after;
        *event = read;
        return 1;
    }
    hold_rest_of_read(input, source, *read);
    return take_held(input, event);
}

void forget_sequencer_input(sequencer_input_t& input) {
    input.held_length = 0;
    input.held_next = 0;
    input.held_suspect = false;
    input.end_told = false;
    input.loss_due = false;
    input.sysex_open = false;
}
