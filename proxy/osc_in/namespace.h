// The proxy's inbound OSC namespace and the raw MIDI / SysEx handler.
//
//   /midi, /midi1 .. /midi4   a MIDI argument is played as it is when it is a MIDI message
//                             (midi_validation.h); blob arguments carry SysEx, which may arrive
//                             split over several blobs (a blob starting with F0 starts a new
//                             one; the one holding F7 completes it). A blob that neither starts
//                             nor continues a SysEx, or a SysEx holding a status byte, is
//                             dropped whole. /midiN plays on output N, /midi on output 1; an
//                             output not given: output 1
//   /1 .. /16/<event>         channel events, see channel_events.h
//   /mcmpp/<kind>/...         the second addressing scheme, see channel_events.h
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavrel_osc.h"
#include "midi_bytes.h"
#include "midi_port.h"

// The SysEx each output is gathering from blobs; main thread only.
struct output_sysex_t : sysex_buffer_t {
    // Set when a SysEx was refused before its end byte came: its later blobs, up to the one
    // holding that end byte, are dropped with it (a blob starting with F0 starts over).
    bool dropping;
};
extern output_sysex_t output_sysex[kMaxSlots];

// -1 for a message without arguments, else 0. The method argument is not used.
int32_t OSC_SERVER_Method_MIDI(osc_method_args_t* args, uint32_t method_arg);

// Empties the SysEx being gathered from blobs and ends the dropping of a refused one: at start.
void forget_output_sysex();

// Row counts include the table's terminating row.
inline constexpr std::size_t kParseRootRows = 5 + 1 + 16 + 1;
inline constexpr std::size_t kParseEventRows = 6 + 1;
inline constexpr std::size_t kParseMcmppRows = 6 + 1;
inline constexpr std::size_t kParseMcmppValueRows = 1 + 1;

extern const osc_tree_node_t parse_root[kParseRootRows];
extern const osc_tree_node_t parse_event[kParseEventRows];
extern const osc_tree_node_t parse_mcmpp[kParseMcmppRows];
extern const osc_tree_node_t parse_mcmpp_value[kParseMcmppValueRows];
