// What the map costs per message against the built-in namespace, on the proxy's own handlers with
// the bench's stand-in for PortMidi (e2e_double.cpp: a write costs a few loads and stores):
//
//   osc/builtin/1/cc           /1/cc ,ii 7 100 through the built-in tree, no map
//   osc/map100/builtin/1/cc    the same behind a map of 100 rules that none takes (the fall-through)
//   osc/map100/exact           /page/fader50 ,f 0.5, a rule of the map's exact addresses
//   osc/map100/capture         /grid7/60 ,f 1.0, a rule with a capture
//   midi/builtin/midi1         one B0 07 40 to the peer as /midi1 (a UDP send on loopback), no map
//   midi/map100/mapped         the same CC through the map, sent as /page/fader7 ,f
//   midi/map100/lookup         the map's lookup of that CC alone, no send
//
// --quiet's path (no trace lines): the trace costs both ways the same. scripts/bench-smoke runs it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kavrel_osc.h"
#include "map_current.h"
#include "mapped.h"
#include "namespace.h"
#include "osc_sender.h"
#include "osc_socket.h"
#include "portmidi_api.h"
#include "settings.h"
#include "midi_port_testing.h"

namespace {

// 60 exact addresses and 40 with a capture: a tablet's pages of faders and pad grids.
std::string map_of_100_rules() {
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "/page/fader" + std::to_string(i) + " f <-> cc 1 " + std::to_string(i) + "\n";
    for (int i = 1; i <= 40; ++i) text += "/grid" + std::to_string(i) + "/{n} f <-> note " + std::to_string(i % 16 + 1) + " {n}\n";
    return text;
}

std::vector<uint8_t> message(const char* address, const char* tags, std::vector<uint32_t> words) {
    std::vector<uint8_t> packet(512);
    uint8_t* p = KAVREL_OSC_PutString(packet.data(), address);
    p = KAVREL_OSC_PutString(p, tags);
    for (const uint32_t w : words) p = KAVREL_OSC_PutWord(p, w);
    packet.resize(static_cast<std::size_t>(p - packet.data()));
    return packet;
}

uint32_t float_word(float f) { return std::bit_cast<uint32_t>(f); }

void use_map(bool wanted) {
    if (!wanted) {
        publish_map(nullptr);
        use_map_dispatch(false);
        return;
    }
    map_error_t error{};
    publish_map(parse_map("bench.map", map_of_100_rules(), &error));
    use_map_dispatch(true);
}

void dispatch(benchmark::State& state, const std::vector<uint8_t>& packet, bool map) {
    use_map(map);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), dispatch_root()));
    }
    use_map(false);
}

void BM_OscBuiltin(benchmark::State& state) { dispatch(state, message("/1/cc", ",ii", {7, 100}), false); }
void BM_OscMapFallThrough(benchmark::State& state) { dispatch(state, message("/1/cc", ",ii", {7, 100}), true); }
void BM_OscMapExact(benchmark::State& state) {
    dispatch(state, message("/page/fader50", ",f", {float_word(0.5f)}), true);
}
void BM_OscMapCapture(benchmark::State& state) { dispatch(state, message("/grid7/60", ",f", {float_word(1.0f)}), true); }

// A peer socket the sends go to, emptied between rounds so that none is dropped for room.
struct peer_t {
    int fd = -1;
    peer_t() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        osc_server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        remote_address_info = address;
    }
    void drain() const {
        uint8_t buffer[2048];
        while (recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    ~peer_t() {
        close(fd);
        close(osc_server_socket);
        osc_server_socket = -1;
    }
};

void send_cc(benchmark::State& state, bool map) {
    const peer_t peer;
    use_map(map);
    const midi_event_word_t word = kavrel_midi_word(0xB0, 7, 64);
    uint32_t sent = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OSC_SERVER_SendMIDIEvents(0, &word, 1));
        if (++sent % 256 == 0) {
            state.PauseTiming();
            peer.drain();
            state.ResumeTiming();
        }
    }
    use_map(false);
}

void BM_MidiBuiltin(benchmark::State& state) { send_cc(state, false); }
void BM_MidiMapped(benchmark::State& state) { send_cc(state, true); }

void ignore(void*, const map_osc_message_t& message) { benchmark::DoNotOptimize(&message); }

void BM_MidiLookup(benchmark::State& state) {
    map_error_t error{};
    const auto set = parse_map("bench.map", map_of_100_rules(), &error);
    for (auto _ : state) benchmark::DoNotOptimize(map_midi_message(*set, 0xB0, 7, 64, ignore, nullptr));
}

BENCHMARK(BM_OscBuiltin)->Name("osc/builtin/1/cc");
BENCHMARK(BM_OscMapFallThrough)->Name("osc/map100/builtin/1/cc");
BENCHMARK(BM_OscMapExact)->Name("osc/map100/exact");
BENCHMARK(BM_OscMapCapture)->Name("osc/map100/capture");
BENCHMARK(BM_MidiBuiltin)->Name("midi/builtin/midi1");
BENCHMARK(BM_MidiMapped)->Name("midi/map100/mapped");
BENCHMARK(BM_MidiLookup)->Name("midi/map100/lookup");

}  // namespace

int main(int argc, char** argv) {
    trace_enabled = false;
    Pm_Initialize();
    PortMidiStream* stream = nullptr;
    if (Pm_OpenOutput(&stream, 1, nullptr, 0, nullptr, nullptr, 0) != pmNoError) {
        std::fprintf(stderr, "map_bench: the stand-in's output did not open\n");
        return 1;
    }
    midi_out = portmidi_port(stream);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Pm_Close(stream);
    return 0;
}
