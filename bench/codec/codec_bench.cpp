// Decode + validate + dispatch throughput of common/kavrel_osc against liblo and oscpack, on the
// same corpus (bench/codec/corpus.cpp), in the same run. Every benchmark is one datagram per iteration.
// The set-up aborts unless all three decoders produce the corpus's checksums.
//
// After the usual table a summary prints ns per datagram side by side and the ratios
// kavrel/liblo and kavrel/oscpack (CPU time; with --benchmark_repetitions, the median).
#include <benchmark/benchmark.h>
#include <unistd.h>  // isatty

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checksum.h"
#include "corpus.h"
#include "decoders.h"
#include "verify.h"

namespace {

using bench::Impl;

// A run that measured nothing: Google Benchmark 1.8 replaced its `error_occurred` with `skipped`
// (an error, or a skip asked for).
template <typename Run>
bool measured_nothing(const Run& run) {
    // The test depends on the type parameter, so the branch naming a member that Run lacks is
    // discarded without being compiled. In a function that is not a template the missing member
    // would be an error in either branch.
    if constexpr (requires { run.skipped; }) {
        return static_cast<bool>(run.skipped);
    } else {
        return run.error_occurred;
    }
}

// Passes everything to the console reporter and keeps the CPU time of each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // The order is kept apart from the times because the map sorts its keys by name, while the
    // table should list the datagrams as the corpus does.
    SummaryReporter(std::vector<std::string> order, OutputOptions options)
        : ConsoleReporter(options), order_(std::move(order)) {}

    // The console output comes first and unfiltered; the filters below decide only what reaches
    // the summary.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (measured_nothing(r)) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Mean, deviation and other aggregates must go, or they would land in the same slot as
            // a plain run's time.
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = r.run_name.function_name;  // "codec/<datagram>/<impl>"
            const size_t slash = name.rfind('/');
            const size_t first = name.find('/');
            // A name needs two different slashes to hold a datagram. In "codec/note_ii/liblo" they
            // are at 5 and 13, so the datagram is the 7 characters from 6 and the rest after 13 is
            // the decoder.
            if (slash == std::string::npos || first == slash) continue;
            const std::string datagram = name.substr(first + 1, slash - first - 1);
            const std::string impl = name.substr(slash + 1);
            // The adjusted time is per iteration, in the unit of the run, and one iteration is one
            // datagram: 0.25 in microseconds becomes 250 ns.
            const double ns = r.GetAdjustedCPUTime() * multiplier(r.time_unit);
            auto& slot = times_[datagram][impl];
            // A median replaces whatever is there, and a plain run is stored only while no median
            // is held. Without repetitions the last plain run therefore stands.
            if (median || !slot.second) slot = {ns, median};
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // Nothing was stored when a filter matched no benchmark or each run was skipped, and then
        // no table is printed.
        if (times_.empty()) return;
        std::printf("\nns per datagram (CPU time), ratios < 1 mean kavrel_osc is faster\n");
        std::printf("%-12s %10s %10s %10s %13s %15s\n", "datagram", "kavrel", "liblo", "oscpack",
                    "kavrel/liblo", "kavrel/oscpack");
        for (const std::string& d : order_) {
            auto it = times_.find(d);
            // A filter on the command line can leave a datagram without results; it gets no row.
            if (it == times_.end()) continue;
            // A negative time stands for a decoder that was not measured, and the two formatters
            // below turn it into a dash.
            auto get = [&](const char* impl) {
                auto j = it->second.find(impl);
                return j == it->second.end() ? -1.0 : j->second.first;
            };
            const double k = get("kavrel"), l = get("liblo"), o = get("oscpack");
            auto cell = [](double v) {
                char buf[32];
                if (v < 0) std::snprintf(buf, sizeof buf, "-");
                else std::snprintf(buf, sizeof buf, "%.1f", v);
                return std::string(buf);
            };
            auto ratio = [](double a, double b) {
                char buf[32];
                // Testing b against zero covers both a missing time and a division by zero. Times
                // of 120 and 240 print as 0.500.
                if (a < 0 || b <= 0) std::snprintf(buf, sizeof buf, "-");
                else std::snprintf(buf, sizeof buf, "%.3f", a / b);
                return std::string(buf);
            };
            std::printf("%-12s %10s %10s %10s %13s %15s\n", d.c_str(), cell(k).c_str(),
                        cell(l).c_str(), cell(o).c_str(), ratio(k, l).c_str(), ratio(k, o).c_str());
        }
        std::fflush(stdout);
    }

private:
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            // Nanoseconds, the library's default unit, need no scaling.
            default: return 1.0;
        }
    }

    std::vector<std::string> order_;
    // Datagram name, then decoder name, to the time in nanoseconds and whether that time is a
    // median.
    std::map<std::string, std::map<std::string, std::pair<double, bool>>> times_;
};

}  // namespace

// Colour as Google Benchmark's own console reporter does: on a terminal, unless
// --benchmark_color=false (or no/0) is given.
benchmark::ConsoleReporter::OutputOptions console_options(int argc, char** argv) {
    bool color = isatty(STDOUT_FILENO) != 0;
    // Later arguments overwrite earlier ones, so the last colour flag given wins.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--benchmark_color=false" || a == "--benchmark_color=no" || a == "--benchmark_color=0")
            color = false;
        if (a == "--benchmark_color=true" || a == "--benchmark_color=yes" || a == "--benchmark_color=1")
            color = true;
    }
    return color ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

int main(int argc, char** argv) {
    // This has to read the arguments before Initialize, which removes the flags it recognises from
    // argv.
    const auto options = console_options(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The registered lambdas keep pointers to these elements and run much later, so the vector
    // must not grow or be moved from after this point.
    static const std::vector<bench::Datagram> corpus = bench::build_corpus();
    // Being static, the decoder can be used in the lambdas without a capture.
    static bench::LibloDecoder liblo;
    bench::verify_or_die(corpus, liblo);
    std::printf("corpus verified: kavrel_osc, liblo and oscpack agree on all %zu datagrams\n",
                corpus.size());

    std::vector<std::string> order;
    for (const bench::Datagram& d : corpus) {
        order.push_back(d.name);
        for (Impl impl : bench::kImpls) {
            const std::string name = "codec/" + d.name + "/" + bench::impl_name(impl);
            const bench::Datagram* dg = &d;
            // The pointer and the decoder choice are captured by value because both loop variables
            // are gone by the time RunSpecifiedBenchmarks calls the lambda.
            benchmark::RegisterBenchmark(name.c_str(), [dg, impl](benchmark::State& state) {
                const uint8_t* data = dg->bytes.data();
                const size_t size = dg->bytes.size();
                int status = 0;
                // The choice is made outside the timed loops, so that its cost is not part of any
                // measurement.
                switch (impl) {
                    case Impl::kavrel:
                        for (auto _ : state) {
                            // Or-ing the results keeps a failure from any iteration without a
                            // branch inside the timed loop.
                            status |= bench::dispatch_kavrel(data, size);
                            // Makes the compiler treat memory as read and written here, so the
                            // handlers' updates of the global checksum have to be carried out in
                            // each iteration.
                            benchmark::ClobberMemory();
                        }
                        break;
                    case Impl::liblo:
                        for (auto _ : state) {
                            status |= liblo.dispatch(data, size);
                            benchmark::ClobberMemory();
                        }
                        break;
                    case Impl::oscpack:
                        for (auto _ : state) {
                            status |= bench::dispatch_oscpack(data, size);
                            benchmark::ClobberMemory();
                        }
                        break;
                }
                benchmark::DoNotOptimize(bench::g_checksum);
                // An error marks the run as skipped, which also keeps its time out of the summary
                // through measured_nothing.
                if (status != 0) state.SkipWithError("decoder reported an error");
                state.SetLabel(dg->description);
                state.counters["bytes"] = static_cast<double>(size);
            });
        }
    }

    SummaryReporter reporter(order, options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
