// The map in use (--map, --learn): one rule set (map_rules.h), published whole. The main thread
// loads a new set and swaps it in with one atomic store; whoever reads the inputs takes the
// pointer while it holds the streams lock, so the main thread frees the set it replaced only once
// it has held that lock itself (app/map_setup.cpp): no message ever meets half a map.
#pragma once

#include <cstdint>
#include <memory>

#include "map_rules.h"

// --map-only: what the map does not take is dropped (counted, traced once per address or kind)
// instead of going on to the built-in namespace or to /midiN. Set before any thread starts.
extern bool map_only;

// Null when no map is in use.
const map_set_t* current_map();

// Puts `next` in use; returns the set it replaces, which a reader may still hold until its pass
// ends. Main thread only.
std::unique_ptr<map_set_t> publish_map(std::unique_ptr<map_set_t> next);
