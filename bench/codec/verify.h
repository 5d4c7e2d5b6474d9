#pragma once

#include <vector>

#include "corpus.h"
#include "decoders.h"

namespace bench {

// Runs `impl` once on datagram `d` and returns the status; the checksum and call count are left
// in g_checksum / g_calls (reset first).
int run_once(Impl impl, LibloDecoder& liblo, const Datagram& d);

// Checks, for every datagram, that all three decoders accept it, call the same number of
// handlers, produce the checksum computed from the corpus's own values, do so again on a second
// run, and leave the datagram's bytes untouched. Prints what differs and aborts otherwise.
// Prints nothing on success.
void verify_or_die(const std::vector<Datagram>& corpus, LibloDecoder& liblo);

}  // namespace bench
