// What the tests reach of the ports beyond their interface (midi_port.h): slot 1 of each
// direction, which a test fills with a stream it opened itself.
#pragma once

#include "midi_port.h"

extern midi_port_t& midi_in;
extern midi_port_t& midi_out;
