// The cost of the trace for one datagram: "### Received", the decoded /5/note message (header and
// two argument lines), "[MIDI_OUT]" and the hand-over the proxy does after each wake-up, into
// /dev/null, formatted as the proxy formats them; plain, with --timestamps, and with --quiet (the parse alone). The report goes to the
// standard output the program was started with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <ostream>

#include "kavrel_osc.h"
#include "trace.h"

namespace {

int32_t on_note(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    constexpr uint8_t kPlayed[] = {0x94, 0x3C, 0x64};
    trace_midi_line("[MIDI_OUT", "", kPlayed);
    return 0;
}

constexpr osc_tree_node_t kEvents[] = {{"note", nullptr, on_note, 0x90}, {nullptr, nullptr, nullptr, 0}};
constexpr osc_tree_node_t kRoot[] = {{"5", kEvents, nullptr, 4}, {nullptr, nullptr, nullptr, 0}};

// /5/note ,ii 60 100: the README's road of one message.
constexpr uint8_t kNote[] = {'/', '5', '/', 'n', 'o', 't', 'e', 0, ',', 'i', 'i', 0, 0, 0, 0, 60, 0, 0, 0, 100};

void one_datagram() {
    trace_number_line("### Received ", sizeof kNote, " bytes\n");
    benchmark::DoNotOptimize(KAVREL_OSC_ParsePacket(kNote, sizeof kNote, kRoot));
    trace_flush();
}

void run(benchmark::State& state, bool enabled, bool timestamps) {
    trace_enabled = enabled;
    trace_timestamps = timestamps;
    for (auto _ : state) one_datagram();
    trace_enabled = true;
    trace_timestamps = false;
}

void BM_TracePlain(benchmark::State& state) { run(state, true, false); }
void BM_TraceTimestamps(benchmark::State& state) { run(state, true, true); }
void BM_TraceQuiet(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_TracePlain)->Name("trace/datagram/plain");
BENCHMARK(BM_TraceTimestamps)->Name("trace/datagram/timestamps");
BENCHMARK(BM_TraceQuiet)->Name("trace/datagram/quiet");

}  // namespace

int main(int argc, char** argv) {
    // The trace goes to /dev/null through standard output, buffered as in the proxy; the report
    // to the standard output this program got.
    const int report_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    // Written through the duplicate itself: opening it again by its path would truncate a regular
    // file (a CI log), or write at an offset of its own over what others write there.
    __gnu_cxx::stdio_filebuf<char> report_buffer(report_fd, std::ios::out);
    std::ostream report(&report_buffer);
    trace_init();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
