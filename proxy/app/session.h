// The session: everything that runs once the devices are chosen, started and stopped in its order
// (docs/threads.md): the signal handlers, PortTime, the devices, the input's reader, the
// scheduler, the receive loop, then the teardown and the totals.
#pragma once

#include <cstdint>

// Fills the hooks through which the lower layers tell the upper ones (a reopen of the devices
// drains the inputs first and has the input's reader follow them afterwards).
void install_session_hooks();

// Under --timetags: starts the scheduler and says how it runs, or that every message is played
// at once when it cannot start.
void start_timetags();

// 0 after the orderly teardown; -1 when the MIDI input cannot be opened (the timer is stopped).
int32_t run_session();
