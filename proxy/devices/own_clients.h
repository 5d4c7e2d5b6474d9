// The sequencer clients of the proxy's own (the device watch, the input's wake-up, the served
// inputs): each is named after the proxy (client_name, base/settings.h) with a word of its own,
// and has a port only this process connects to, which PortMidi lists nowhere.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <span>
#include <string_view>

// ALSA's room for a client's name, its end included.
inline constexpr std::size_t kClientNameSize = 64;

// `base` then `suffix` (" watch"), cut to ALSA's size: the base is cut, at the start of a UTF-8
// character, so that the suffix is always whole and every client of the proxy's keeps a name of
// its own, however long --virtual-name is.
void own_client_name(std::span<char, kClientNameSize> name, std::string_view base, std::string_view suffix);

// Opens a client (SND_SEQ_OPEN_INPUT or _DUPLEX, non-blocking) named client_name + `suffix`.
// 0, or libasound's negative status (*sequencer is then null).
int open_own_client(snd_seq_t** sequencer, int streams, std::string_view suffix);

// A port other clients' events are delivered to only through this process's own connections
// (writable, no subscription capability). Its number, or libasound's negative status.
int create_private_input_port(snd_seq_t* sequencer, const char* name);

// The client's descriptor to wait on for input (POLLIN), or -1.
int input_descriptor(snd_seq_t* sequencer);
