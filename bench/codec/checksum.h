// The work every benchmark handler does, whichever decoder called it: fold the handler's identity
// and every argument value into one running checksum. The same values in the same order give the
// same checksum, so three decoders that agree on it have decoded and dispatched the same thing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace bench {

// Which leaf of the namespace a message reached.
//   /midi, /midi1 .. /midi4         kMidi | port (0 .. 4)
//   /mcmpp/<kind>/<anything>        kMcmpp | kind (0 .. 5, order of kMcmppKinds)
//   /<1..16>/<event>                kChannel | channel << 4 | event (0 .. 5, order of kChannelEvents)
inline constexpr uint32_t kMidi = 0x100;
inline constexpr uint32_t kMcmpp = 0x200;
inline constexpr uint32_t kChannel = 0x1000;

inline constexpr const char* kMcmppKinds[6] = {"key", "polypressure", "cc", "programchange",
                                              "aftertouch", "pitch"};
inline constexpr const char* kChannelEvents[6] = {"note", "polypressure", "cc", "programchange",
                                                 "aftertouch", "pitchbend"};

// One global accumulator: the codec's methods get no user pointer, so all three use a global.
inline uint64_t g_checksum = 0;
inline uint64_t g_calls = 0;

inline void mix(uint64_t v) { g_checksum = (g_checksum ^ v) * 0x100000001b3ull; }

inline void begin_message(uint32_t id) {
    ++g_calls;
    mix(0x9e3779b97f4a7c15ull ^ id);
}

// Each argument: its type tag, then its value.
inline void arg_int(int32_t v) { mix('i'); mix(static_cast<uint32_t>(v)); }
inline void arg_float(float v) { mix('f'); mix(std::bit_cast<uint32_t>(v)); }
inline void arg_long(int64_t v) { mix('h'); mix(static_cast<uint64_t>(v)); }
inline void arg_double(double v) { mix('d'); mix(std::bit_cast<uint64_t>(v)); }
inline void arg_char(unsigned char v) { mix('c'); mix(v); }
// MIDI: status, data1, data2 (the fourth byte is not part of the value for the proxy).
inline void arg_midi(uint8_t status, uint8_t data1, uint8_t data2) {
    mix('m');
    mix(status | (uint32_t{data1} << 8) | (uint32_t{data2} << 16));
}
inline void arg_string(const char* s) {
    mix('s');
    size_t n = 0;
    for (; s[n] != '\0'; ++n) mix(static_cast<unsigned char>(s[n]));
    mix(n);
}
// A blob: its size and its first and last bytes, so the handler's work stays constant-time and a
// 512-byte SysEx measures the decoder, not the checksum.
inline void arg_blob(const uint8_t* data, uint32_t size) {
    mix('b');
    mix(size);
    if (size != 0) {
        mix(data[0]);
        mix(data[size - 1]);
    }
}

}  // namespace bench
