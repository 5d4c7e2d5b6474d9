// The loads of the CPU benchmark, each way at the options' rate, and starting the bridges under it.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "cpu_options.h"

namespace cpu_bench {

// Starts args[0] with standard input from /dev/null and standard output to `stdout_fd`.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd);

// After the last message: until all `count` have arrived, or `delivered` stopped growing for a
// second.
void await_delivery(const std::atomic<long>& delivered, long count);

// Advances `next` by `period_ns` and sleeps until then.
void sleep_until(timespec& next, long period_ns);

// The output's rawmidi side `device`, read without blocking, with a buffer of 1 MiB (a reader
// preempted in the emulated VM loses nothing); its poll descriptor into *poll. Ends the run when
// it cannot be opened.
snd_rawmidi_t* open_output_reader(const std::string& device, pollfd* poll);

// MIDI->OSC: note-ons written to the input's rawmidi side; the messages counted at `peer`.
long midi_to_osc(const options_t& o, int peer, int count);

// OSC->MIDI: /1/note datagrams to the bridge at `local_port`; the notes read at the output's
// rawmidi side.
long osc_to_midi(const options_t& o, int local_port, int count);

}  // namespace cpu_bench
