// The timed loads of the side-by-side benchmark: numbered notes both ways through a bridge, each
// note's latency kept, for bridges that speak the proxy's OSC and for osmid's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peers_bench {

// What a bridge sends and takes: the proxy's addresses (/midi1 ,m out, /1/note ,ii in; the bare
// client speaks them too) or osmid's (/midi/<port>/<id>/<channel>/note_on ,ii out, /*/note_on
// ,iii in).
enum class dialect { proxy, osmid };

struct load_options_t {
    std::string write_device = "/dev/snd/midiC0D1";  // the rawmidi side of the input port
    std::string read_device = "hw:0,0";              // the rawmidi side of the output port
    int rate = 2000;
    int count = 6000;
};

// Note i is note-on (i % 128, 1 + i / 128) on channel 1: velocity 0 would be a note-off.
constexpr int kMostNotes = 128 * 127;

// One way's notes: when each was sent and when it arrived (0: never), in ns of CLOCK_MONOTONIC.
struct timed_notes_t {
    std::vector<uint64_t> sent, arrived;
    long delivered = 0;
};

// MIDI->OSC: note-ons written to the input's rawmidi side; each timed until its datagram reaches
// `peer` (a UDP socket with a receive timeout).
timed_notes_t timed_midi_to_osc(const load_options_t& o, dialect d, int peer);

// OSC->MIDI: note datagrams to the bridge at `local_port`; each timed until its bytes are read at
// the output's rawmidi side.
timed_notes_t timed_osc_to_midi(const load_options_t& o, dialect d, int local_port);

}  // namespace peers_bench
