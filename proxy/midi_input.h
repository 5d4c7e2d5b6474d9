// MIDI to OSC: the input poll, run by PortTime's timer every millisecond on its own thread (or,
// on the ALSA sequencer, by the reading thread whenever input wakes it: input_wakeup.h), and the
// two senders that build the datagrams for the peer.
//
// Short messages go out up to 8 to a bundle of /midi1 messages with MIDI arguments (/midi2 for
// input 2, and so on; a bundle holds one input's messages only). A SysEx is gathered (possibly
// over several polls, each input on its own) until its end byte F7 and then sent as bundles
// holding one blob of at most 512 bytes each. The bundles' timetag is 0/0; with --timetags it is
// the wall-clock time at which the events were read (PortMidi's stamps, to the millisecond).
#pragma once

#include "portmidi_api.h"

#include <cstdint>
#include <span>

#include "kavrel_osc.h"

inline constexpr uint32_t kMaxBatchEvents = 8;
// The timetag of the bundles sent without --timetags.
inline constexpr osc_timetag_t kSentImmediately{0, 0};
inline constexpr uint32_t kSysexChunkSize = 512;
// A poll gives up after this many read errors in a row, so a failing device cannot keep the
// timer thread from returning.
inline constexpr uint32_t kMaxConsecutiveReadErrors = 4;

// Empties every input's SysEx buffer and forgets any SysEx being collected: before the inputs
// open (and in tests).
void forget_input_sysex();

// The PortTime callback, and what the input's reading thread runs on a wake-up; the timestamp and
// user data are not used. Reads the inputs unless the main thread holds midi_streams_mutex (then
// this poll is skipped).
void receive_poll(PtTimestamp timestamp, void* user_data);

// Reads everything the open inputs hold and sends it to the peer, input N's to /midiN, port 1
// first; with midi_streams_mutex held.
void read_inputs();

// One bundle of `count` (1..8) /midi<port+1> messages. 0, or -1 when the datagram was not sent
// whole.
int32_t OSC_SERVER_SendMIDIEvents(uint8_t port, const midi_event_word_t* words, uint32_t count,
                                  osc_timetag_t timetag = kSentImmediately);

// The SysEx in bundles of one 512-byte blob each. 0, or -1 at the first chunk not sent whole
// (the chunks after it are not sent).
int32_t OSC_SERVER_SendSysEx(uint8_t port, const uint8_t* data, uint32_t length,
                             osc_timetag_t timetag = kSentImmediately);
