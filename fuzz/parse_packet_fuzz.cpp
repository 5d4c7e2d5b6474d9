// libFuzzer target: any datagram through the parser, a small tree with wildcard and leaf nodes,
// and a method that prints the trace and reads every recorded argument, so that ASan sees every
// byte the codec lets a method touch.
//
// The trace is checked as it is printed: whatever the datagram holds, it is printable ASCII and
// the lines' own newlines, and every line is one the trace makes (the decoded message's lines
// start with "[/", the received address as the proxy prints it with "Original Path: /"). A
// control byte from the datagram reaching a terminal, or a line forged by a received newline,
// stops the fuzzer.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kavrel_osc.h"

namespace {

volatile uint64_t g_sink;

// The first bytes of the line being printed, and how long it is so far.
struct trace_check_t {
    char start[16];
    size_t length;
};
trace_check_t g_check;
std::FILE* g_trace = nullptr;

constexpr std::string_view kLinePrefixes[] = {"[/", "Original Path: /"};

std::string_view line_start() {
    return {g_check.start, g_check.length < sizeof g_check.start ? g_check.length : sizeof g_check.start};
}

// True when the line so far begins with a prefix, or (while it is shorter) with part of one.
bool may_be_ours(std::string_view line, bool ended) {
    for (const std::string_view prefix : kLinePrefixes) {
        if (line.size() >= prefix.size() ? line.substr(0, prefix.size()) == prefix
                                         : !ended && prefix.substr(0, line.size()) == line) {
            return true;
        }
    }
    return false;
}

ssize_t check_trace(void*, const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!may_be_ours(line_start(), true)) __builtin_trap();  // an empty or forged line
            g_check.length = 0;
            continue;
        }
        if (c < 0x20 || c > 0x7E) __builtin_trap();  // a control byte, DEL or a byte above 7F
        if (g_check.length < sizeof g_check.start) g_check.start[g_check.length] = c;
        ++g_check.length;
        if (!may_be_ours(line_start(), false)) __builtin_trap();
    }
    return static_cast<ssize_t>(size);
}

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
    KAVREL_OSC_PrintDebugMessage(g_trace, args, method_arg);
    std::fputs("Original Path: ", g_trace);
    KAVREL_OSC_PrintEscaped(g_trace, args->original_path);
    std::fputc('\n', g_trace);
    std::fflush(g_trace);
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
    // The trace is part of what is fuzzed: it goes to the check, not to a terminal.
    cookie_io_functions_t functions{};
    functions.write = check_trace;
    g_trace = fopencookie(nullptr, "w", functions);
    return g_trace == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_check.length = 0;
    const int32_t status = KAVREL_OSC_ParsePacket(data, static_cast<uint32_t>(size), kRoot);
    if (status > 0 || status < -4) __builtin_trap();  // only the documented codes
    if (g_check.length != 0) __builtin_trap();   // every line ends with its newline
    return 0;
}
