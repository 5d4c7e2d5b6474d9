/*
 * Opens ALSA sequencer clients under names that fit ALSA's limit, and makes what they need to
 * receive MIDI. A client is opened first, since the port and the poll descriptor are asked of its
 * handle. The event coder depends on no client.
 */
#include "own_clients.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "settings.h"

namespace {

// A UTF-8 continuation byte (10xxxxxx) is no character's start.
constexpr bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

}  // namespace

void own_client_name(std::span<char, kClientNameSize> name, std::string_view base, std::string_view suffix) {
    const std::size_t room = kClientNameSize - 1;
    // Without this cut, a suffix over 63 bytes would make the unsigned subtraction below wrap.
    suffix = suffix.substr(0, room);
    // With " watch" (6 bytes), an 80-byte base keeps at most 57: 57 + 6 puts the terminator at
    // index 63, the last.
    std::size_t kept = std::min(base.size(), room - suffix.size());
    // Cut at a character's start: half a character would make the name invalid UTF-8.
    if (kept < base.size()) {
        while (kept > 0 && continues_character(base[kept])) --kept;
    }
    std::memcpy(name.data(), base.data(), kept);
    std::memcpy(name.data() + kept, suffix.data(), suffix.size());
    name[kept + suffix.size()] = '\0';
}

int open_own_client(sequencer_handle& sequencer, int streams, std::string_view suffix) {
    snd_seq_t* opened = nullptr;
    // The old client closes before the new one opens, and a failed open leaves the handle empty.
    sequencer.reset();
    if (const int status = snd_seq_open(&opened, "default", streams, SND_SEQ_NONBLOCK); status < 0) return status;
    sequencer.reset(opened);
    char name[kClientNameSize];
    own_client_name(name, client_name, suffix);
    snd_seq_set_client_name(opened, name);
    return 0;
}

midi_event_handle make_midi_event_coder(std::size_t size) {
    snd_midi_event_t* coder = nullptr;
    if (snd_midi_event_new(size, &coder) < 0) return nullptr;
    return midi_event_handle(coder);
}

int create_private_input_port(snd_seq_t* sequencer, const char* name) {
    return snd_seq_create_simple_port(sequencer, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                      SND_SEQ_PORT_TYPE_APPLICATION);
}

int input_descriptor(snd_seq_t* sequencer) {
    pollfd descriptor{};
    return snd_seq_poll_descriptors(sequencer, &descriptor, 1, POLLIN) == 1 ? descriptor.fd : -1;
}
