// Helpers shared by the codec's tests: a packet builder and a recording address tree.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "kavrel_osc.h"

namespace osc_test {

using Bytes = std::vector<uint8_t>;

// Builds a datagram with the codec's own writers, or byte by byte for malformed input.
class Packet {
public:
    Packet& s(const char* text) { return put(std::strlen(text) + 4, [&](uint8_t* p) { return KAVREL_OSC_PutString(p, text); }); }
    Packet& i(int32_t v) { return put(4, [&](uint8_t* p) { return KAVREL_OSC_PutInt(p, v); }); }
    Packet& f(float v) { return put(4, [&](uint8_t* p) { return KAVREL_OSC_PutFloat(p, v); }); }
    Packet& d(double v) { return put(8, [&](uint8_t* p) { return KAVREL_OSC_PutDouble(p, v); }); }
    Packet& h(int64_t v) { return put(8, [&](uint8_t* p) { return KAVREL_OSC_PutLongLong(p, v); }); }
    Packet& word(uint32_t v) { return put(4, [&](uint8_t* p) { return KAVREL_OSC_PutWord(p, v); }); }
    Packet& c(char v) { return put(4, [&](uint8_t* p) { return KAVREL_OSC_PutChar(p, v); }); }
    Packet& t(osc_timetag_t v) { return put(8, [&](uint8_t* p) { return KAVREL_OSC_PutTimetag(p, v); }); }
    Packet& m(uint8_t status, uint8_t d1, uint8_t d2) {
        return put(4, [&](uint8_t* p) { return KAVREL_OSC_PutMIDI(p, kavrel_midi_word(status, d1, d2)); });
    }
    Packet& b(const Bytes& data) {
        return put(data.size() + 8, [&](uint8_t* p) {
            return KAVREL_OSC_PutBlob(p, data.data(), static_cast<uint32_t>(data.size()));
        });
    }
    Packet& raw(std::initializer_list<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    Packet& raw(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A bundle element: its size word, then the element.
    Packet& element(const Packet& message) { return word(static_cast<uint32_t>(message.size())).raw(message.bytes()); }
    Packet& bundle_header(osc_timetag_t timetag) { return s("#bundle").t(timetag); }

    const Bytes& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    const uint8_t* data() const { return bytes_.data(); }

private:
    template <typename Writer>
    Packet& put(size_t room, Writer write) {
        const size_t old = bytes_.size();
        bytes_.resize(old + room);
        uint8_t* end = write(bytes_.data() + old);
        bytes_.resize(static_cast<size_t>(end - bytes_.data()));
        return *this;
    }
    Bytes bytes_;
};

// One call of a method, copied out of the record while it was valid.
struct Call {
    uint32_t method_arg = 0;
    std::vector<std::string> path_parts;
    std::string original_path;
    osc_timetag_t timetag{};
    std::string types;
    std::vector<const uint8_t*> arg_ptr;  // into the test's own packet, which outlives the call
};

inline std::vector<Call> g_calls;

inline int32_t record_call(osc_method_args_t* args, uint32_t method_arg) {
    Call call;
    call.method_arg = method_arg;
    for (int i = 0; i < args->num_path_parts; ++i) call.path_parts.emplace_back(args->path_part[i]);
    call.original_path = args->original_path;
    call.timetag = args->timetag;
    call.types.assign(args->arg_type, args->num_args);
    call.arg_ptr.assign(args->arg_ptr, args->arg_ptr + args->num_args);
    g_calls.push_back(std::move(call));
    return 0;
}

// A tree that records every call: /a, /b/c (method_arg 0x10 | 0x02) and /b/* (0x10 | 0x04).
inline constexpr osc_tree_node_t kRecordB[] = {
    {"c", nullptr, record_call, 0x02},
    {"*", nullptr, record_call, 0x04},
    {nullptr, nullptr, nullptr, 0},
};
inline constexpr osc_tree_node_t kRecordRoot[] = {
    {"a", nullptr, record_call, 0x01},
    {"b", kRecordB, nullptr, 0x10},
    {nullptr, nullptr, nullptr, 0},
};

inline int32_t parse(const Packet& packet, const osc_tree_node_t* root = kRecordRoot) {
    g_calls.clear();
    return KAVREL_OSC_ParsePacket(packet.data(), static_cast<uint32_t>(packet.size()), root);
}

}  // namespace osc_test
