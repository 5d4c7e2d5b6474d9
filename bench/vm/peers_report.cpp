/*
 * Turns the send and arrival times of numbered notes into latencies and prints them as Markdown
 * tables on standard output. Each load's times are condensed first into a way_t; the caller
 * gathers these into rounds, grouped by bridge, and hands them over for printing once the runs are
 * done. The summary reduces a bridge's rounds to one column of figures, while the list of slowest
 * notes walks the rounds themselves. Bridge 0 is the numerator of both ratios, so the order of
 * kBridgeNames matters here. Times come in as nanoseconds and are shown in microseconds.
 */
#include "peers_report.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "bench_support.h"

namespace peers_bench {

namespace {

// Takes its own copy because it sorts. With an even count it gives the upper of the two middle
// values, not their mean: 1, 2, 3, 4 gives v[2], which is 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The writer's stalls: [from, to) between two sends further apart than three periods.
std::vector<std::pair<uint64_t, uint64_t>> writer_stalls(const timed_notes_t& t, int rate) {
    // In nanoseconds: at 2000 notes a second, 3 * 1000000000 / 2000 is 1500000, so a gap of
    // exactly 1.5 ms is still on pace. The rate must be above zero, as this is an integer
    // division.
    const uint64_t most = 3 * 1000000000ull / static_cast<uint64_t>(rate);
    std::vector<std::pair<uint64_t, uint64_t>> stalls;
    for (size_t i = 1; i < t.sent.size(); ++i) {
        // The times are unsigned, so they must not decrease from one note to the next: a step back
        // would wrap to a huge gap and count as a stall.
        if (t.sent[i] - t.sent[i - 1] > most) stalls.emplace_back(t.sent[i - 1], t.sent[i]);
    }
    return stalls;
}

// A row of figures, one a bridge, and the proxy's against the others'.
void print_figure(const char* name, const double (&figures)[kBridges], const char* unit) {
    std::printf("| %s |", name);
    for (const double f : figures) std::printf(" %.1f%s |", f, unit);
    // Starts at 1 because column 0 is the numerator. A zero figure leaves its cell empty, which
    // avoids dividing by zero and keeps the table's columns aligned.
    for (int b = 1; b < kBridges; ++b) {
        if (figures[b] > 0) std::printf(" %.2f |", figures[0] / figures[b]);
        else std::printf(" |");
    }
    std::printf("\n");
}

struct bridge_figures_t {
    double cpu[2], p50[2], p99[2], p99_median[2], max[2], max_unstalled[2], first[2], first_max[2], rss, hwm, anon;
    int stalls[2];
};

bridge_figures_t figures_of(const std::vector<round_t>& rounds) {
    // Zeroed, since the stalls are added up in place over the rounds.
    bridge_figures_t f{};
    std::vector<double> rss, hwm, anon;
    for (int w = 0; w < 2; ++w) {
        std::vector<double> cpu, first, unstalled, p99s;
        std::vector<uint64_t> ns;
        for (const round_t& r : rounds) {
            cpu.push_back(r.way[w].us_per_message);
            first.push_back(r.first_us[w]);
            unstalled.push_back(r.way[w].slowest_unstalled_us);
            f.stalls[w] += r.way[w].writer_stalls;
            // A round's latencies serve twice: joined with the other rounds' for the overall
            // percentiles, and alone for this round's p99. They are copied into ns first because
            // summarize then takes the vector by move. The median of the rounds' p99 shows whether
            // one bad round made the joint p99.
            std::vector<uint64_t> round_ns;
            for (const double us : r.way[w].latencies_us) round_ns.push_back(static_cast<uint64_t>(us * 1e3));
            ns.insert(ns.end(), round_ns.begin(), round_ns.end());
            p99s.push_back(bench::summarize(std::move(round_ns)).p99);
        }
        const bench::stats_t s = bench::summarize(std::move(ns));
        f.cpu[w] = median(cpu);
        f.p50[w] = s.p50;
        f.p99[w] = s.p99;
        f.p99_median[w] = median(p99s);
        f.max[w] = s.max;
        f.max_unstalled[w] = max_of(unstalled);
        f.first[w] = median(first);
        f.first_max[w] = max_of(first);
    }
    for (const round_t& r : rounds) {
        // A bridge may be several processes, so their sizes are added within a round before the
        // median is taken over the rounds. The 0L makes the sum a long.
        rss.push_back(static_cast<double>(std::accumulate(r.rss_kib.begin(), r.rss_kib.end(), 0L)));
        hwm.push_back(static_cast<double>(std::accumulate(r.hwm_kib.begin(), r.hwm_kib.end(), 0L)));
        anon.push_back(static_cast<double>(std::accumulate(r.anon_kib.begin(), r.anon_kib.end(), 0L)));
    }
    f.anon = median(anon) / 1024;
    f.rss = median(rss) / 1024;
    f.hwm = median(hwm) / 1024;
    return f;
}

}  // namespace

way_t summarize_way(const timed_notes_t& t, int rate, double cpu_s, int worst) {
    way_t w;
    w.delivered = t.delivered;
    // Spreads the CPU time over the notes that arrived, not those sent: 0.12 s over 6000 notes is
    // 20 µs. The floor of 1 avoids a division by zero when none arrived.
    w.us_per_message = cpu_s * 1e6 / static_cast<double>(std::max(1L, t.delivered));
    const auto stalls = writer_stalls(t, rate);
    w.writer_stalls = static_cast<int>(stalls.size());
    std::vector<note_t> notes;
    for (size_t i = 0; i < t.sent.size(); ++i) {
        // An arrival of 0 means the note never came. One earlier than its sending is left out too,
        // since the unsigned difference below would wrap.
        if (t.arrived[i] == 0 || t.arrived[i] < t.sent[i]) continue;
        note_t n{static_cast<int>(i), static_cast<double>(t.sent[i] - t.sent[0]) / 1e6,
                 static_cast<double>(t.arrived[i] - t.sent[i]) / 1e3, false};
        // True if the stall and the note's flight overlap. For a stall from 1000 to 5000, a note
        // sent at 1000 and arrived at 1200 is marked (1000 < 1200 and 5000 > 1000); one sent at
        // 5000, the send that ended the stall, is not.
        n.writer_stalled = std::any_of(stalls.begin(), stalls.end(),
                                       [&](const auto& s) { return s.first < t.arrived[i] && s.second > t.sent[i]; });
        if (!n.writer_stalled) w.slowest_unstalled_us = std::max(w.slowest_unstalled_us, n.latency_us);
        notes.push_back(n);
        w.latencies_us.push_back(n.latency_us);
    }
    // Only the notes are reordered; latencies_us stays in the order of sending. The resize then
    // cuts the list to the first `worst` and cannot lengthen it.
    std::sort(notes.begin(), notes.end(), [](const note_t& a, const note_t& b) { return a.latency_us > b.latency_us; });
    notes.resize(std::min(notes.size(), static_cast<size_t>(worst)));
    w.slowest = notes;
    return w;
}

void print_summary(const report_options_t& o, const std::vector<round_t> (&rounds)[kBridges]) {
    bridge_figures_t f[kBridges]{};
    for (int b = 0; b < kBridges; ++b) f[b] = figures_of(rounds[b]);
    std::printf("\n%d notes/s each way, %.0f s, %d rounds. CPU (all the bridge's threads' run time per message "
                "delivered) and memory: median of the rounds; latency: all the rounds' notes together\n",
                o.rate, o.seconds, o.rounds);
    std::printf("| figure | %s | %s | %s | proxy ÷ osmid | proxy ÷ bare |\n|---|---|---|---|---|---|\n", kBridgeNames[0],
                kBridgeNames[1], kBridgeNames[2]);
    // Collects one field from each bridge and prints the row at once, so the text behind `name`
    // need only last for the call.
    const auto row = [&](const char* name, auto field, const char* unit) {
        double v[kBridges];
        for (int b = 0; b < kBridges; ++b) v[b] = field(f[b]);
        print_figure(name, v, unit);
    };
    for (int w = 0; w < 2; ++w) {
        char name[128];
        // Every call writes into the same buffer and returns it, so a name must be used up before
        // the next one is made, as each row below does.
        const auto named = [&](const char* what) {
            std::snprintf(name, sizeof name, "%s %s", kWayNames[w], what);
            return name;
        };
        row(named("CPU per message"), [&](const bridge_figures_t& x) { return x.cpu[w]; }, " µs");
        row(named("latency p50"), [&](const bridge_figures_t& x) { return x.p50[w]; }, " µs");
        row(named("latency p99"), [&](const bridge_figures_t& x) { return x.p99[w]; }, " µs");
        row(named("latency p99, median of the rounds' p99"), [&](const bridge_figures_t& x) { return x.p99_median[w]; }, " µs");
        row(named("latency max"), [&](const bridge_figures_t& x) { return x.max[w]; }, " µs");
        row(named("latency max, the writer on pace"), [&](const bridge_figures_t& x) { return x.max_unstalled[w]; }, " µs");
        row(named("first note after the start, median"), [&](const bridge_figures_t& x) { return x.first[w]; }, " µs");
        row(named("first note after the start, max"), [&](const bridge_figures_t& x) { return x.first_max[w]; }, " µs");
        row(named("writer stalls (all rounds)"), [&](const bridge_figures_t& x) { return x.stalls[w]; }, "");
    }
    row("VmRSS after the load", [](const bridge_figures_t& x) { return x.rss; }, " MiB");
    row("VmHWM", [](const bridge_figures_t& x) { return x.hwm; }, " MiB");
    row("RssAnon (what is the process's own, not its files')", [](const bridge_figures_t& x) { return x.anon; }, " MiB");
    // Index 1 is osmid. The emptiness test must come first, because its list is empty when
    // --bridges left it out and front() would then be invalid.
    if (!rounds[1].empty() && rounds[1].front().rss_kib.size() == 2) {
        std::printf("(osmid's memory is its two programs': m2o %.1f MiB, o2m %.1f MiB VmRSS in the first round)\n",
                    static_cast<double>(rounds[1].front().rss_kib[0]) / 1024,
                    static_cast<double>(rounds[1].front().rss_kib[1]) / 1024);
    }
}

void print_slowest(const report_options_t& o, const std::vector<round_t> (&rounds)[kBridges]) {
    if (o.worst == 0) return;
    std::printf("\nThe %d slowest notes of each round (note number, ms into the load: µs; * the writer stalled "
                "meanwhile), the round's p50 and the writer's stalls\n",
                o.worst);
    std::printf("| round | bridge | way | slowest | p50 | stalls |\n|---|---|---|---|---|---|\n");
    for (int round = 0; round < o.rounds; ++round) {
        for (int b = 0; b < kBridges; ++b) {
            // A bridge that was not measured has no rounds, and gets no lines.
            if (rounds[b].size() <= static_cast<size_t>(round)) continue;
            const round_t& r = rounds[b][static_cast<size_t>(round)];
            for (int w = 0; w < 2; ++w) {
                std::string cell;
                for (const note_t& n : r.way[w].slowest) {
                    char text[64];
                    // Note 12, sent 6 ms into the load and 850 µs on its way during a stall, reads
                    // "#12, 6.0: 850*".
                    std::snprintf(text, sizeof text, "%s#%d, %.1f: %.0f%s", cell.empty() ? "" : "; ", n.index, n.at_ms,
                                  n.latency_us, n.writer_stalled ? "*" : "");
                    cell += text;
                }
                std::printf("| %d | %s | %s | %s | %.0f | %d |\n", round + 1, kBridgeNames[b], kWayNames[w], cell.c_str(),
                            median(r.way[w].latencies_us), r.way[w].writer_stalls);
            }
        }
    }
}

}  // namespace peers_bench
