/*
 * Runs each corpus datagram through the three decoders and compares the outcome with the values
 * stored in the corpus. run_once clears the shared g_checksum and g_calls, then hands the bytes to
 * one decoder; verify_or_die reads both globals straight afterwards, before the next run clears
 * them.
 */
#include "verify.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "checksum.h"

namespace bench {

int run_once(Impl impl, LibloDecoder& liblo, const Datagram& d) {
    g_checksum = 0;
    g_calls = 0;
    switch (impl) {
        case Impl::kavrel: return dispatch_kavrel(d.bytes.data(), d.bytes.size());
        case Impl::liblo: return liblo.dispatch(d.bytes.data(), d.bytes.size());
        case Impl::oscpack: return dispatch_oscpack(d.bytes.data(), d.bytes.size());
    }
    // Reached only if impl holds none of the three enumerators; -1 then counts as a failed run,
    // since 0 is wanted.
    return -1;
}

void verify_or_die(const std::vector<Datagram>& corpus, LibloDecoder& liblo) {
    int failures = 0;
    for (const Datagram& d : corpus) {
        // Copied before the first decoder runs, so a write into the buffer shows up as a
        // difference.
        const std::vector<uint8_t> original = d.bytes;
        for (Impl impl : kImpls) {
            // The second round exposes state that a decoder kept from the first.
            for (int round = 0; round < 2; ++round) {
                const int status = run_once(impl, liblo, d);
                const bool ok = status == 0 && g_checksum == d.expected_checksum &&
                                g_calls == d.expected_calls && d.bytes == original;
                if (!ok) {
                    ++failures;
                    std::fprintf(stderr,
                                 "CHECKSUM MISMATCH: %-8s on %-12s (%s), run %d: status %d, "
                                 "checksum %016" PRIx64 " (want %016" PRIx64 "), handler calls %" PRIu64
                                 " (want %" PRIu64 ")%s\n",
                                 impl_name(impl), d.name.c_str(), d.description.c_str(), round + 1,
                                 status, g_checksum, d.expected_checksum, g_calls, d.expected_calls,
                                 d.bytes == original ? "" : ", datagram bytes modified");
                }
            }
        }
    }
    g_checksum = 0;
    g_calls = 0;
    if (failures != 0) {
        std::fprintf(stderr, "bench: %d decoder run(s) disagree with the corpus; refusing to measure\n",
                     failures);
        // Aborts only after the whole corpus has run, so one start lists each mismatch, up to six
        // per datagram.
        std::abort();
    }
}

}  // namespace bench
