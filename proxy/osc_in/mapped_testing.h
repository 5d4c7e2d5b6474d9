// What the tests of the map's dispatch (mapped.h) reach beyond its interface: with --map-only an
// address no rule takes is said once in the proxy's life; each test begins as a new proxy does.
#pragma once

// Forgets which addresses no rule took were said.
void forget_unmapped_addresses();
