// The sequencer clients of the proxy's own (the device watch, the input's wake-up, the served
// inputs): each is named after the proxy (client_name, base/settings.h) with a word of its own,
// and has a port only this process connects to, which PortMidi lists nowhere.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

// A sequencer client's handle and a MIDI event coder, each closed with the object that holds it:
// resetting that object (to its empty state) closes them.
struct sequencer_closer {
    void operator()(snd_seq_t* sequencer) const { snd_seq_close(sequencer); }
};
using sequencer_handle = std::unique_ptr<snd_seq_t, sequencer_closer>;
struct midi_event_freer {
    void operator()(snd_midi_event_t* coder) const { snd_midi_event_free(coder); }
};
using midi_event_handle = std::unique_ptr<snd_midi_event_t, midi_event_freer>;

// A MIDI event coder with room for `size` bytes, or null.
midi_event_handle make_midi_event_coder(std::size_t size);

// ALSA's room for a client's name, its end included.
inline constexpr std::size_t kClientNameSize = 64;

// `base` then `suffix` (" watch"), cut to ALSA's size: the base is cut, at the start of a UTF-8
// character, so that the suffix is always whole and every client of the proxy's keeps a name of
// its own, however long --virtual-name is.
void own_client_name(std::span<char, kClientNameSize> name, std::string_view base, std::string_view suffix);

// Opens a client (SND_SEQ_OPEN_INPUT or _DUPLEX, non-blocking) named client_name + `suffix`.
// 0, or libasound's negative status (`sequencer` is then empty).
int open_own_client(sequencer_handle& sequencer, int streams, std::string_view suffix);

// A port other clients' events are delivered to only through this process's own connections
// (writable, no subscription capability). Its number, or libasound's negative status.
int create_private_input_port(snd_seq_t* sequencer, const char* name);

// The client's descriptor to wait on for input (POLLIN), or -1.
int input_descriptor(snd_seq_t* sequencer);
