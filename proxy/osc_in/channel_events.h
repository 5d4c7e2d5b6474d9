// Handlers that turn an OSC message about one channel event into one MIDI short message.
//
//   /<channel>/<event> <number> [<value>]    channel 1..16 and event kind come from the tree
//   /<channel>/pitchbend <bend>              an int -8192..8191, or a float -1.0..1.0
//   /mcmpp/<kind>/<number>/<channel> <value> number and channel are read from the address
//   /mcmpp/<kind>/<channel> <value>          for programchange, aftertouch and pitch
//
// Each traces the message first, returns 0 once a message was written and a negative code when
// nothing was written: -1 no arguments, -2 an mcmpp address too short, -3 a channel outside 1..16,
// -4 an mcmpp note or controller number outside 0..127, -5 an mcmpp number or channel element
// that is not decimal digits alone, -6 a float argument that is NaN (-4 to -6 are traced and
// counted as dropped).
#pragma once

#include <cstdint>

#include "kavrel_osc.h"

int32_t OSC_SERVER_Method_Event(osc_method_args_t* args, uint32_t method_arg);
int32_t OSC_SERVER_Method_EventPB(osc_method_args_t* args, uint32_t method_arg);
int32_t OSC_SERVER_Method_MCMPP(osc_method_args_t* args, uint32_t method_arg);

// An argument as a MIDI value: an int as it is, a float times `scale` truncated toward zero,
// anything else `fallback`. A scaled float beyond the 32-bit range gives the end of that range on
// its own side (+1e20 and +inf INT32_MAX, -1e20 and -inf INT32_MIN), so that clamping takes it to
// the top or the floor of the value's range. NaN gives INT32_MIN; the handlers never play it, they
// refuse a message with a NaN first.
int32_t argument_value(const osc_method_args_t* args, int index, double scale, int32_t fallback);
