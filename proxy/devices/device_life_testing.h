// What the tests of the device life reach beyond its interface (device_life.h): which
// implementation serves a device now, as port_serving decides it.
#pragma once

#include <cstdint>

#include "device_life.h"

// The implementation that reads or writes the device in `slot` of the direction now (an output
// while PortMidi's output is blocked: the one its writes go to), or none while it is not open.
port_backend serving_backend(midi_direction direction, uint32_t slot) EXCLUDES(output_mutex);
