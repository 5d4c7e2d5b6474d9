// MIDI to OSC: the datagrams for the peer. Short messages go out up to 8 to a bundle of /midi1
// messages with MIDI arguments (/midi2 for input 2, and so on; a bundle holds one input's
// messages only); a SysEx as bundles holding one blob of at most 512 bytes each. The bundles'
// timetag is 0/0, or with --timetags the time their events were read.
#pragma once

#include <cstdint>

#include "kavrel_osc.h"

inline constexpr uint32_t kMaxBatchEvents = 8;
// The timetag of the bundles sent without --timetags.
inline constexpr osc_timetag_t kSentImmediately{0, 0};
inline constexpr uint32_t kSysexChunkSize = 512;

// One bundle of `count` (1..8) /midi<slot+1> messages. 0, or -1 when the datagram was not sent
// whole.
int32_t OSC_SERVER_SendMIDIEvents(uint8_t slot, const midi_event_word_t* words, uint32_t count,
                                  osc_timetag_t timetag = kSentImmediately);

// The SysEx in bundles of one 512-byte blob each. 0, or -1 at the first chunk not sent whole
// (the chunks after it are not sent).
int32_t OSC_SERVER_SendSysEx(uint8_t slot, const uint8_t* data, uint32_t length,
                             osc_timetag_t timetag = kSentImmediately);
