// OSC to MIDI through the map (--map): while a map is in use, every message a datagram holds is
// looked up in it first. The rules its address matches play, in the file's order; an address no
// rule takes goes on to the built-in namespace (namespace.h), or with --map-only is dropped.
#pragma once

#include <cstdint>
#include <string_view>

#include "kavrel_osc.h"

// The tree the receive loop dispatches from: the map's catch-all while a map is in use (or
// --learn waits for addresses), the built-in namespace otherwise.
const osc_tree_node_t* dispatch_root();

// Set by the session before the receive loop runs: true from then on when a map is to be looked
// at (a map loaded, or --learn).
void use_map_dispatch(bool wanted);

// --learn: called on the main thread for an address with numeric arguments that no rule takes
// (`types` holds their tags); true when it put a rule for it in use.
using map_learner_t = bool (*)(const char* address, std::string_view types);
void set_map_learner(map_learner_t learner);

// The catch-all's method: the map, then the built-in namespace.
int32_t OSC_SERVER_Method_Mapped(osc_method_args_t* args, uint32_t method_arg);
