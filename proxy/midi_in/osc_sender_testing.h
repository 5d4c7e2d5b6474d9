// What the tests of the sender (osc_sender.h) reach beyond its interface: with --map-only a kind
// of MIDI message no rule takes is said once in the proxy's life; each test begins as a new proxy
// does.
#pragma once

// Forgets which kinds no rule took were said.
void forget_unmapped_kinds();
