// The map (--map FILE, --map-only, --learn FILE, --learn-channel N): loaded and checked before the
// proxy opens anything, read again on SIGHUP, added to by --learn; all on the main thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "options.h"

// 0 with nothing to do or the map in use; 1 after a usage error; kConfigErrorStatus (78) after
// "ERROR: <file>:<line>: ..." for a file that cannot be used. Nothing is in use after an error.
int setup_map(const map_options_t& options);

// SIGHUP: the file again. A good one is put in use at once, with one line saying how many rules
// it has; a bad one leaves the rules in use as they are, and says why.
void reload_map();

// --learn: a rule for `address` (`types` its arguments' tags), appended to the file and put in use.
// True when it is in use.
bool learn_map_rule(const char* address, std::string_view types);
