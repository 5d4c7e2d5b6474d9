// PortMidi and PortTime, included once: porttime.h has no include guard of its own.
#pragma once

#include <portmidi.h>
#include <porttime.h>
