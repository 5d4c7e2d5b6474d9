// Builds OSC packets for tests, independently of the codec under test: every value is written
// byte by byte here.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace osc_packets {

using bytes_t = std::vector<uint8_t>;

struct arg_t {
    char tag;
    bytes_t data;
};

inline void put_word(bytes_t& out, uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
}

inline void put_padded_string(bytes_t& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    while (out.size() % 4 != 0) out.push_back(0);
}

inline arg_t i32(int32_t v) {
    arg_t a{'i', {}};
    put_word(a.data, static_cast<uint32_t>(v));
    return a;
}

inline arg_t f32(float v) {
    arg_t a{'f', {}};
    put_word(a.data, std::bit_cast<uint32_t>(v));
    return a;
}

inline arg_t str(const std::string& text) {
    arg_t a{'s', {}};
    put_padded_string(a.data, text);
    return a;
}

inline arg_t blob(const bytes_t& data) {
    arg_t a{'b', {}};
    // Room for all of it first: growing the vector while copying into it makes g++ 12 warn
    // (-Wstringop-overread) where it inlines this with a short constant blob.
    a.data.reserve(4 + data.size() + 3);
    put_word(a.data, static_cast<uint32_t>(data.size()));
    a.data.insert(a.data.end(), data.begin(), data.end());
    while (a.data.size() % 4 != 0) a.data.push_back(0);
    return a;
}

inline arg_t midi(uint8_t status, uint8_t data1, uint8_t data2, uint8_t byte3 = 0) {
    return arg_t{'m', {status, data1, data2, byte3}};
}

// A tag without data: T, F, N, I.
inline arg_t flag(char tag) { return arg_t{tag, {}}; }

inline bytes_t message(const std::string& address, std::initializer_list<arg_t> args = {}) {
    bytes_t out;
    put_padded_string(out, address);
    std::string tags = ",";
    for (const arg_t& a : args) tags += a.tag;
    put_padded_string(out, tags);
    for (const arg_t& a : args) out.insert(out.end(), a.data.begin(), a.data.end());
    return out;
}

inline bytes_t bundle(std::initializer_list<bytes_t> elements, uint32_t seconds = 0, uint32_t fraction = 1) {
    bytes_t out;
    put_padded_string(out, "#bundle");
    put_word(out, seconds);
    put_word(out, fraction);
    for (const bytes_t& e : elements) {
        put_word(out, static_cast<uint32_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

inline uint32_t word_at(const bytes_t& b, size_t offset) {
    return uint32_t{b[offset]} << 24 | uint32_t{b[offset + 1]} << 16 | uint32_t{b[offset + 2]} << 8 |
           b[offset + 3];
}

}  // namespace osc_packets
