#include "e2e_loads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "arrivals.h"
#include "procfs.h"
#include "udp.h"

namespace e2e {
namespace {

using namespace bench;

// A write this soon after the input's thread last read counts as meeting a poll.
constexpr uint64_t kNearPollNs = 100000;

// Sets up the stand-in's counters for a phase starting at p.next_seq.
void begin_phase(proxy_t& p, uint32_t record) {
    // Callers settle the proxy first, so that no late write of the previous phase meets the new
    // expected number. The rate trials pass a record count of 0, which sets the recording limit to
    // 0.
    p.s->expected.store(p.next_seq % kSeqModulus);
    p.s->record_next.store(0);
    p.s->record_limit.store(std::min(record, kRecordCapacity));
}

// Sends at `rate` for `seconds`, paced by spinning (sleeping would miss the higher rates' gaps);
// passes when every datagram was written in order.
trial_t trial(proxy_t& p, double rate, double seconds) {
    p.settle();
    begin_phase(p, 0);
    trial_t t;
    t.rate = rate;
    // 20000/s for 0.05 s gives 1000 datagrams; the minimum of 1 keeps the per-datagram divisions
    // below defined.
    t.sent = std::max<uint64_t>(1, static_cast<uint64_t>(rate * seconds));
    const uint64_t writes0 = p.s->writes.load(), wrong0 = p.s->wrong.load();
    const long drops0 = socket_drops(p.local_port());
    const uint64_t errors0 = p.send_errors;
    const task_t main0 = p.main_thread();
    const double period = 1e9 / rate;
    const uint64_t t0 = now_ns();
    for (uint64_t i = 0; i < t.sent; ++i) {
        // Targets count from t0, so one late send does not shift the later ones: at 20000/s
        // datagram 3 is due 150000 ns after t0. A sender that has fallen behind sends without
        // waiting until it catches up.
        const uint64_t target = t0 + static_cast<uint64_t>(static_cast<double>(i) * period);
        while (now_ns() < target) {
        }
        p.send(p.next_seq++);
    }
    const uint64_t t1 = now_ns();
    t.achieved = static_cast<double>(t.sent) / (static_cast<double>(t1 - t0) / 1e9);
    // At 20000/s, achieving less than 19400/s or a single failed send marks the sender as limited.
    t.sender_limited = t.achieved < 0.97 * rate || p.send_errors != errors0;
    // Datagrams still queued must be written before the counters are read, or they would count as
    // lost. The CPU time read next therefore covers the draining too.
    p.settle();
    const task_t main1 = p.main_thread();
    t.cpu_us_per_datagram = 1e6 * (main1.run_s - main0.run_s) / static_cast<double>(t.sent);
    t.switches_per_datagram = static_cast<double>(main1.switches - main0.switches) / static_cast<double>(t.sent);
    t.written = p.s->writes.load() - writes0;
    t.wrong = p.s->wrong.load() - wrong0;
    t.drops = socket_drops(p.local_port()) - drops0;
    t.pass = t.written == t.sent && t.wrong == 0;
    return t;
}

}  // namespace

idle_t measure_idle(proxy_t& p, double seconds) {
    // Keeps start-up work, or the tail of an earlier phase, out of the window.
    sleep_ms(500);
    const cpu_t c0 = p.cpu();
    const uint64_t polls0 = p.s->polls.load();
    const uint64_t t0 = now_ns();
    sleep_ms(seconds * 1000);
    const cpu_t c1 = p.cpu();
    const uint64_t polls1 = p.s->polls.load();
    idle_t r;
    r.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    r.cpu_stat_pct = 100 * (c1.stat_s - c0.stat_s) / r.seconds;
    r.cpu_sched_pct = 100 * (c1.schedstat_s - c0.schedstat_s) / r.seconds;
    r.polls_per_s = static_cast<double>(polls1 - polls0) / r.seconds;
    r.switches_per_s = static_cast<double>(c1.switches - c0.switches) / r.seconds;
    return r;
}

osc_midi_t osc_to_midi_latency(proxy_t& p, uint32_t samples, uint64_t interval_ns) {
    samples = std::min(samples, kRecordCapacity);
    p.settle();
    begin_phase(p, samples);
    const uint64_t writes0 = p.s->writes.load(), wrong0 = p.s->wrong.load();
    const uint32_t base = p.next_seq;
    std::vector<uint64_t> sent(samples);
    uint64_t next = now_ns() + 1000000u;
    for (uint32_t i = 0; i < samples; ++i, next += interval_ns) {
        sleep_until(next);
        sent[i] = now_ns();
        p.send(base + i);
    }
    p.next_seq += samples;
    p.settle();
    osc_midi_t r;
    const uint32_t recorded = p.s->record_next.load(std::memory_order_acquire);
    std::vector<uint64_t> lat, near_poll, away;
    for (uint32_t k = 0; k < recorded; ++k) {
        // Offset within this batch: with base 100, a recorded 103 belongs to sent[3]. Numbers from
        // outside the batch and writes stamped before their send are skipped, as the unsigned
        // difference would wrap.
        const uint32_t i = (p.s->write_seq[k] - base) % kSeqModulus;
        if (i >= samples || p.s->write_ns[k] < sent[i]) continue;
        const uint64_t l = p.s->write_ns[k] - sent[i];
        lat.push_back(l);
        // 40000 ns counts as near a poll, 100000 ns does not, and 0 goes with the others.
        const uint64_t since = p.s->write_since_read_ns[k];
        (since != 0 && since < kNearPollNs ? near_poll : away).push_back(l);
    }
    r.latency = summarize(std::move(lat));
    r.near_poll = summarize(std::move(near_poll));
    r.away = summarize(std::move(away));
    r.lost = samples - (p.s->writes.load() - writes0);
    r.wrong = p.s->wrong.load() - wrong0;
    return r;
}

midi_osc_t midi_to_osc_latency(proxy_t& p, uint32_t samples) {
    std::vector<uint64_t> available(samples);
    std::mt19937_64 random(12345);
    // Gaps of 1 to 3 ms average 2 ms, hence 500 events per second. The 20 ms lead below leaves the
    // receiver thread time to start.
    std::uniform_int_distribution<uint64_t> gap(1000000u, 3000000u);
    uint64_t t = now_ns() + 20000000u;
    for (auto& a : available) a = t += gap(random);
    const uint32_t base = 0x2000;  // input sequence numbers, independent of the output ones
    const uint64_t first_slot = p.s->in_tail.load();
    set_receive_timeout(p.peer(), 200);
    std::atomic<bool> producing{true};
    arrivals_t in;
    std::thread receiver([&] {
        in = receive_arrivals(
            p.peer(), samples,
            [&](uint8_t status, uint8_t data1, uint8_t data2) {
                // A message without a sequence number maps to `samples`, one past the last valid
                // index.
                const int64_t seq = seq_of(status, data1, data2);
                return seq < 0 ? samples : (static_cast<uint32_t>(seq) - base) % kSeqModulus;
            },
            [&](const arrivals_t& so_far) {
                // The order of the tests matters: available.back() is rewritten by the producing
                // loop, so it is read only once `producing` is false. The 500 ms after the last
                // event bound the wait for lost ones.
                return !producing.load() && (so_far.received >= samples || now_ns() > available.back() + 500000000u);
            });
    });
    // Each event is queued at its time, available from then on, and the proxy's wake-up told.
    for (uint32_t i = 0; i < samples; ++i) {
        sleep_until(available[i]);
        const uint64_t head = p.s->in_head.load(std::memory_order_acquire);
        uint64_t tail = p.s->in_tail.load(std::memory_order_relaxed);
        if (tail - head >= kInputRing) fail_msg("the input ring is full");
        // Replaces the planned time by the real one, so that oversleeping does not count as
        // latency.
        available[i] = now_ns();
        p.s->input[tail % kInputRing] = input_event_t{available[i], message_of(base + i), 0, 0};
        // The release store publishes the slot filled above; the wake-up follows it, so that a
        // woken reader finds the event.
        p.s->in_tail.store(++tail, std::memory_order_release);
        p.wake();
    }
    producing = false;
    receiver.join();
    midi_osc_t r;
    r.sent = samples;
    r.received = in.received;
    r.out_of_order = in.out_of_order;
    r.latency = latencies(available, in.at);
    // The stand-in stamps each event as Pm_Read returns it, while the ring still holds it.
    if (samples <= kInputRing) {
        std::vector<uint64_t> wait, deliver;
        for (uint32_t i = 0; i < samples; ++i) {
            const input_event_t& e = p.s->input[(first_slot + i) % kInputRing];
            // Skips events that never arrived or whose stamps are out of order. For the rest the
            // two parts add up to the whole latency: available at 1000, read at 1400 and received
            // at 1450 gives 400 and 50.
            if (in.at[i] == 0 || e.read_ns < e.available_ns || in.at[i] < e.read_ns) continue;
            wait.push_back(e.read_ns - e.available_ns);
            deliver.push_back(in.at[i] - e.read_ns);
        }
        r.wait_for_poll = summarize(std::move(wait));
        r.poll_to_peer = summarize(std::move(deliver));
    }
    return r;
}

sustained_t find_sustained(proxy_t& p, double start, double ceiling, double seconds, int max_trials) {
    sustained_t r;
    // `lo` is the highest rate passed and `hi` the lowest failed; 0 means none yet.
    double lo = 0, hi = 0, rate = start;
    for (int n = 0; n < max_trials; ++n) {
        const trial_t t = trial(p, rate, seconds);
        r.trials.push_back(t);
        std::fprintf(stderr,
                     "  %9.0f/s  %s  written %llu of %llu, wrong %llu, socket drops %ld; receive thread %.2f µs CPU "
                     "and %.2f context switches per datagram%s\n",
                     rate, t.pass ? "pass" : "FAIL", static_cast<unsigned long long>(t.written),
                     static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.wrong), t.drops,
                     t.cpu_us_per_datagram, t.switches_per_datagram, t.sender_limited ? " (sender limited)" : "");
        if (t.pass) {
            lo = rate;
            // A faster trial would test the sender rather than the proxy, so the search ends here.
            if (t.sender_limited) {
                r.sender_limited = true;
                break;
            }
        } else {
            hi = rate;
        }
        if (hi == 0) {
            // From 20000 with a ceiling of 100000 the trials go 20000, 40000, 80000, 100000, then
            // stop if the last passes too.
            rate = lo * 2;
            if (rate > ceiling) {
                if (lo >= ceiling) break;
                rate = ceiling;
            }
        } else if (lo == 0) {
            rate = hi / 2;
        } else {
            // Within 6 %: the figure is as close as one run's noise lets it be.
            if (hi / lo < 1.06) break;
            // The geometric mean halves the bracket as a ratio: 40000 and 80000 give about 56569.
            // A ratio of 2 falls below 1.06 after four such trials.
            rate = std::sqrt(lo * hi);
        }
    }
    r.rate = lo;
    r.first_fail = hi;
    return r;
}

}  // namespace e2e
