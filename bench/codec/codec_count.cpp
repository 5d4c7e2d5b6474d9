// Driver for scripts/bench-callgrind: builds and verifies the corpus exactly as the benchmark
// does, then dispatches one datagram N times with one decoder. Under callgrind, the instruction
// count of N = 1001 minus that of N = 1, divided by 1000, is the cost of one datagram with the
// set-up cancelled out.
//
//   kavrel_codec_count <kavrel|liblo|oscpack> <datagram> <N>
//   kavrel_codec_count --list        names of the datagrams, one a line
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "checksum.h"
#include "corpus.h"
#include "decoders.h"
#include "verify.h"

int main(int argc, char** argv) {
    const std::vector<bench::Datagram> corpus = bench::build_corpus();
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const bench::Datagram& d : corpus)
            std::printf("%s\t%s\n", d.name.c_str(), d.description.c_str());
        return 0;
    }
    bench::Impl impl{};
    const int index = argc == 4 ? bench::find_datagram(corpus, argv[2]) : -1;
    if (argc != 4 || !bench::parse_impl(argv[1], &impl) || index < 0) {
        std::fprintf(stderr, "usage: %s <kavrel|liblo|oscpack> <datagram> <N> | --list\n", argv[0]);
        return 2;
    }
    const long n = std::strtol(argv[3], nullptr, 10);
    bench::LibloDecoder liblo;
    bench::verify_or_die(corpus, liblo);

    const bench::Datagram& d = corpus[static_cast<size_t>(index)];
    const uint8_t* data = d.bytes.data();
    const size_t size = d.bytes.size();
    int status = 0;
    bench::g_checksum = 0;
    switch (impl) {
        case bench::Impl::kavrel:
            for (long i = 0; i < n; ++i) status |= bench::dispatch_kavrel(data, size);
            break;
        case bench::Impl::liblo:
            for (long i = 0; i < n; ++i) status |= liblo.dispatch(data, size);
            break;
        case bench::Impl::oscpack:
            for (long i = 0; i < n; ++i) status |= bench::dispatch_oscpack(data, size);
            break;
    }
    std::printf("%s %s x%ld: status %d checksum %016" PRIx64 "\n", bench::impl_name(impl),
                d.name.c_str(), n, status, bench::g_checksum);
    return status == 0 ? 0 : 1;
}
