// What the tests of the totals reach beyond their interface (totals.h): the totals begin at zero
// in the proxy; each test begins them again.
#pragma once

#include "totals.h"

// Every total back to zero, the trace's dropped lines among them.
void reset_totals();
