// The devices' two locks (docs/threads.md says who takes them, in which order, and what each
// guards): apart from midi_port.h, so that the modules its implementations call can name them too.
#pragma once

#include "thread_safety.h"

// Held by every write to an output and by every change of the output streams: the main thread
// and, under --timetags, the scheduler write to the outputs. It also guards the devices' state
// (device_slots.cpp, output_writer.cpp) and the device watch's client (sequencer_watch.h).
extern proxy_mutex output_mutex;
// Held by each read of the inputs and by the main thread while it closes and opens streams, so
// that no read touches a stream being closed. The input's reader only tries it, and skips a round
// when it is taken. It also guards the served inputs' client (served_inputs.h) and the inputs'
// SysEx being gathered.
extern proxy_mutex midi_streams_mutex ACQUIRED_AFTER(output_mutex);
