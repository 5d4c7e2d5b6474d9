// Reading a sequencer client's input so that a SysEx with a hole in it is never taken for whole.
//
// When a client's queue in the kernel is full, the kernel drops what arrives and says so on the
// next read, as -ENOSPC, emptying the queue. But one read goes on taking events while the sender
// refills the room the read frees, so a read can bring events from both sides of a drop, and only
// the read after it tells. So a read in which a SysEx ends is held, from that event on, until the
// next read has told. If that said -ENOSPC, the loss is told before each SysEx end the held events
// bring, and once more after them if a SysEx is still open then: the input reading then drops
// those SysEx instead of sending them with a hole. Short messages are whole either way.
//
// The same reading serves every client of the proxy's own that reads MIDI (the virtual input
// port, the served inputs). No allocation: the held events are copied into a fixed buffer as large
// as libasound's own for a read (prepare_sequencer_input sets both).
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

// libasound's buffer for one read, in bytes: room for a large SysEx event.
inline constexpr std::size_t kSequencerInputBytes = 256 * 1024;

// Where the events come from: libasound's client (alsa_input_source), or a test's script.
struct sequencer_source_t {
    // As snd_seq_event_input: 1 with an event (valid until the next read), or a negative status,
    // -EAGAIN when nothing waits.
    int (*take)(void* context, snd_seq_event_t** event);
    // As snd_seq_event_input_pending: how many events are left of the last read; with `fetch`,
    // when none are, it reads again (and may return the read's negative status).
    int (*left)(void* context, int fetch);
    void* context;
};

sequencer_source_t alsa_input_source(snd_seq_t* sequencer);

// Gives a client that reads MIDI the kernel's most for its input pool (so that a burst waits
// rather than is lost) and libasound's buffer for a read that the held events are sized for.
void prepare_sequencer_input(snd_seq_t* sequencer);

struct sequencer_input_t {
    // The held events: each a snd_seq_event_t, then its SysEx bytes.
    // libasound rounds its buffer up to whole events: one more event's room.
    uint8_t held[kSequencerInputBytes + sizeof(snd_seq_event_t)];
    std::size_t held_length;
    std::size_t held_next;
    bool held_suspect;     // the read after the held ones said events were dropped
    bool end_told;         // the loss was told before the held event at held_next
    bool loss_due;         // the loss is told at the next call
    bool sysex_open;       // the last SysEx byte handed out was not the end byte
    snd_seq_event_t taken; // the held event handed out last, its data pointing into `held`
};

// The next event: 1 with *event set (valid until the next call, its SysEx bytes too), 0 when
// nothing waits, -ENOSPC where input was lost, or another negative status of libasound's.
int next_sequencer_event(sequencer_input_t& input, const sequencer_source_t& source, snd_seq_event_t** event);

// What is held is forgotten (the client closes).
void forget_sequencer_input(sequencer_input_t& input);
