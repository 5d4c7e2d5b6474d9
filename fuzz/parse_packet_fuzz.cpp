// libFuzzer target: any datagram through the parser, a small tree with wildcard and leaf nodes,
// and a method that prints the trace and reads every recorded argument, so that ASan sees every
// byte the codec lets a method touch.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kavrel_osc.h"

namespace {

volatile uint64_t g_sink;

uint64_t read_argument(char tag, const uint8_t* p) {
    switch (tag) {
        case 'i': return static_cast<uint32_t>(KAVREL_OSC_GetInt(p));
        case 'f': return static_cast<uint64_t>(KAVREL_OSC_GetFloat(p) != 0.0f);
        case 'r': return KAVREL_OSC_GetWord(p);
        case 'c': return static_cast<uint8_t>(KAVREL_OSC_GetChar(p));
        case 'm': return KAVREL_OSC_GetMIDI(p).status;
        case 'h': return static_cast<uint64_t>(KAVREL_OSC_GetLongLong(p));
        case 'd': return static_cast<uint64_t>(KAVREL_OSC_GetDouble(p) != 0.0);
        case 't': return KAVREL_OSC_GetTimetag(p).fraction;
        case 's':
        case 'S': return std::strlen(KAVREL_OSC_GetString(p));
        case 'b': {
            const uint32_t n = KAVREL_OSC_GetBlobLength(p);
            const uint8_t* data = KAVREL_OSC_GetBlobData(p);
            uint64_t sum = 0;
            for (uint32_t i = 0; i < n; ++i) sum += data[i];
            return sum;
        }
        default: return 0;
    }
}

int32_t method(osc_method_args_t* args, uint32_t method_arg) {
    KAVREL_OSC_SendDebugMessage(args, method_arg);
    uint64_t sum = method_arg;
    for (int i = 0; i < args->num_args; ++i) sum += read_argument(args->arg_type[i], args->arg_ptr[i]);
    for (int i = 0; i < args->num_path_parts; ++i) sum += std::strlen(args->path_part[i]);
    g_sink = sum + std::strlen(args->original_path);
    return 0;
}

constexpr osc_tree_node_t kLeaves[] = {
    {"note", nullptr, method, 0x90},
    {"c?", nullptr, method, 0xB0},
    {"*", nullptr, method, 0x01},
    {nullptr, nullptr, nullptr, 0},
};
extern const osc_tree_node_t kRoot[];
constexpr osc_tree_node_t kDeep[] = {
    {"deep", kRoot, nullptr, 0x100},  // loops back to the root: the depth limit must hold
    {"*", kLeaves, nullptr, 0x200},
    {nullptr, nullptr, nullptr, 0},
};
constexpr osc_tree_node_t kRoot[] = {
    {"midi", nullptr, method, 0},
    {"1", kLeaves, nullptr, 0},
    {"m*", kDeep, nullptr, 0x10},
    {"*", kLeaves, nullptr, 0x20},
    {nullptr, nullptr, nullptr, 0},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The trace is part of what is fuzzed, but nobody needs to read it.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t status = KAVREL_OSC_ParsePacket(data, static_cast<uint32_t>(size), kRoot);
    if (status > 0 || status < -4) __builtin_trap();  // only the documented codes
    return 0;
}
