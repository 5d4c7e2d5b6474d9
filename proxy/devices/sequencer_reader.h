// The one reader of the proxy's own clients that read MIDI (the virtual input port, the served
// inputs): sequencer events turned into the events PortMidi gives its inputs (virtual_events.h),
// into one queue per input the client reads for. The client says which queue an event is for
// (its route) and which queues are read now; the reader decodes short messages (with their status
// byte, as the input reading expects), takes a SysEx apart into 4-byte events, and tells a drop
// of the kernel's (sequencer_input.h) to every queue read now, each at its next read.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

#include "own_clients.h"
#include "portmidi_api.h"
#include "sequencer_input.h"
#include "virtual_events.h"

inline constexpr uint32_t kMaxReaderQueues = 4;

struct sequencer_reader_t {
    midi_event_handle decoder;
    sequencer_input_t input{};
    virtual_events_t queues[kMaxReaderQueues]{};
    // The sequencer dropped input since the queue was last read: a SysEx of its may have a hole.
    bool loss_due[kMaxReaderQueues]{};
    // The rest of a SysEx event being turned into events of `sysex_queue`.
    uint32_t sysex_queue = 0;
    const uint8_t* sysex_rest = nullptr;
    std::size_t sysex_rest_length = 0;
    PmTimestamp sysex_time = 0;
};

// What a client says of its events and queues.
struct reader_routes_t {
    // The queue an event is for, or -1: none (the client took note of it itself, or drops it).
    int (*route)(const snd_seq_event_t& event);
    // Whether a queue is read now.
    bool (*read_now)(uint32_t queue);
};

// Makes the decoder. 0, or libasound's negative status.
int open_sequencer_reader(sequencer_reader_t& reader);

// Frees the decoder and forgets everything read.
void close_sequencer_reader(sequencer_reader_t& reader);

// Queue `queue` is read no more: what it held, and a SysEx being taken apart for it, is forgotten.
void forget_reader_queue(sequencer_reader_t& reader, uint32_t queue);

// One event of `queue`, in PortMidi's form: 1, 0 when nothing waits for it now (another queue's
// SysEx is being taken apart, or another queue has no room), or pmBufferOverflow when the
// sequencer had to drop input. Reads the source only while every queue read now has room for what
// one event may become, so that none is lost to another's full queue.
int32_t read_sequencer_event(sequencer_reader_t& reader, const sequencer_source_t& source, uint32_t queue,
                             const reader_routes_t& routes, PmEvent* event);
