#include "kavrel_osc.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "kavrel_osc_internal.h"

namespace {

constexpr uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Offset just past a string of `len` characters starting at `offset`: its NUL, then its pad.
constexpr uint64_t after_string(uint64_t offset, uint64_t len) { return (offset + len + 4u) & ~uint64_t{3}; }

uint64_t get_u64(const uint8_t* p) {
    return (uint64_t{KAVREL_OSC_GetWord(p)} << 32) | KAVREL_OSC_GetWord(p + 4);
}

uint8_t* put_u64(uint8_t* p, uint64_t value) {
    p = KAVREL_OSC_PutWord(p, static_cast<uint32_t>(value >> 32));
    return KAVREL_OSC_PutWord(p, static_cast<uint32_t>(value));
}

// Bytes of argument data a fixed-size type tag carries; -1 for tags of variable size (s, S, b)
// and for tags the codec does not know.
constexpr int fixed_size(char tag) {
    switch (tag) {
        case 'F': case 'I': case 'N': case 'T': case '[': case ']':
            return 0;
        case 'c': case 'f': case 'i': case 'm': case 'r':
            return 4;
        case 'd': case 'h': case 't':
            return 8;
        default:
            return -1;
    }
}

constexpr bool known_tag(char tag) {
    return fixed_size(tag) >= 0 || tag == 's' || tag == 'S' || tag == 'b';
}

// Offset just past the argument with `tag` at `offset`, or 0 when its data does not fit inside
// the `length` bytes of the message (0 can never be a real end: the address comes first).
// A blob's declared size is compared with what remains before its pad is added, so a size near
// 0xFFFFFFFF cannot wrap around.
uint64_t argument_end(const uint8_t* element, uint32_t length, uint64_t offset, char tag) {
    const uint64_t remaining = length - offset;
    if (const int size = fixed_size(tag); size >= 0) {
        return remaining >= static_cast<uint64_t>(size) ? offset + size : 0;
    }
    if (tag == 'b') {
        if (remaining < 4) return 0;
        const uint32_t size = KAVREL_OSC_GetBlobLength(element + offset);
        if (size > remaining - 4) return 0;
        return offset + 4 + ((uint64_t{size} + 3) & ~uint64_t{3});
    }
    // 's' or 'S': a non-empty, terminated string
    const uint32_t len = my_strnlen(element + offset, static_cast<uint32_t>(remaining));
    if (len == 0 || len == remaining) return 0;
    return after_string(offset, len);
}

// Element rules: E (the received element, ended by "/" or NUL) against N (a node's name).
bool element_matches(const char* e, const char* n) {
    for (;;) {
        if (*e == '\0' || *e == '/') return *n == '\0';
        if (*e == '*' || *n == '*') return true;
        if (*n == '\0') return false;
        if (*e != *n && *e != '?' && *n != '?') return false;
        ++e;
        ++n;
    }
}

// The element of the address still to match, measured once per table rather than once per row.
struct element_t {
    char first;        // its first character, NUL for an empty element
    bool has_wildcard;
    const char* rest;  // the address after the element and its "/"; the empty text at the end
};

element_t measure_element(const char* path) {
    element_t e{*path == '/' ? '\0' : *path, false, path};
    const char* p = path;
    for (; *p != '\0' && *p != '/'; ++p) e.has_wildcard |= *p == '*' || *p == '?';
    e.rest = *p == '/' ? p + 1 : p;
    return e;
}

// True for "*" and "?"; also for a few other punctuation characters ('+', '.', ':', ';', '>'),
// which costs nothing but a full comparison: one test instead of two in the loop below.
constexpr bool may_be_wildcard(char c) { return (c | 0x15) == 0x3F; }
static_assert(may_be_wildcard('*') && may_be_wildcard('?') && !may_be_wildcard('m') && !may_be_wildcard('1'));

// The first row from `node` on that may match the element, or the table's end. Most rows differ
// from a plain element in their first character already, so only those that do not, and names
// that may start with a wildcard, need the element rules.
const osc_tree_node_t* next_candidate(const osc_tree_node_t* node, const element_t& e) {
    if (e.has_wildcard) return node;
    for (; node->name != nullptr; ++node) {
        const char n0 = node->name[0];
        if (n0 == e.first || may_be_wildcard(n0)) break;
    }
    return node;
}

// Conversion for the trace: truncation toward zero, but NaN and values outside the 32-bit range
// give the most negative 32-bit integer instead of undefined behaviour.
int32_t checked_int32(double value) {
    if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
    return INT32_MIN;
}

int32_t thousandths(float value) { return checked_int32(value * 1000.0f) % 1000; }
int32_t thousandths(double value) { return checked_int32(value * 1000.0) % 1000; }

constexpr size_t kPathTextSize = 128;

// "/name0/name1/..." from the matched nodes, cut short rather than overflow.
void build_path_text(const osc_method_args_t* args, char (&text)[kPathTextSize]) {
    size_t used = 0;
    text[0] = '\0';
    const int parts = args->num_path_parts < KAVREL_OSC_MAX_PATH_PARTS ? args->num_path_parts
                                                                      : KAVREL_OSC_MAX_PATH_PARTS;
    for (int i = 0; i < parts && used + 1 < kPathTextSize; ++i) {
        const int n = std::snprintf(text + used, kPathTextSize - used, "/%s", args->path_part[i]);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}

void print_argument(std::FILE* out, const char* path, int index, char tag, const uint8_t* p) {
    switch (tag) {
        case 'i':
            std::fprintf(out, "[%s] %d: %d (int32)\n", path, index, KAVREL_OSC_GetInt(p));
            break;
        case 'f': {
            const float v = KAVREL_OSC_GetFloat(p);
            std::fprintf(out, "[%s] %d: %d.%03d (float32)\n", path, index, checked_int32(v), thousandths(v));
            break;
        }
        case 's':
        case 'S':
            std::fprintf(out, "[%s] %d: '", path, index);
            KAVREL_OSC_PrintEscaped(out, KAVREL_OSC_GetString(p));
            std::fputs("'\n", out);
            break;
        case 'b':
            std::fprintf(out, "[%s] %d: blob with length %u\n", path, index, KAVREL_OSC_GetBlobLength(p));
            break;
        case 'h':
            std::fprintf(out, "[%s] %d: 0x%08x%08x (int64)\n", path, index, KAVREL_OSC_GetWord(p),
                         KAVREL_OSC_GetWord(p + 4));
            break;
        case 't': {
            const osc_timetag_t t = KAVREL_OSC_GetTimetag(p);
            std::fprintf(out, "[%s] %d: seconds %u fraction %u\n", path, index, t.seconds, t.fraction);
            break;
        }
        case 'd': {
            const double v = KAVREL_OSC_GetDouble(p);
            std::fprintf(out, "[%s] %d: %d.%03d (float64)\n", path, index, checked_int32(v), thousandths(v));
            break;
        }
        case 'c': {
            const char c = KAVREL_OSC_GetChar(p);
            std::fprintf(out, "[%s] %d: char ", path, index);
            KAVREL_OSC_PrintEscaped(out, &c, 1);
            std::fputc('\n', out);
            break;
        }
        case 'r':
            std::fprintf(out, "[%s] %d: %08X (RGBA color)\n", path, index, KAVREL_OSC_GetWord(p));
            break;
        case 'm': {
            const midi_event_word_t m = KAVREL_OSC_GetMIDI(p);
            std::fprintf(out, "[%s] %d: %02X %02X %02X (MIDI)\n", path, index, unsigned{m.status},
                         unsigned{m.data1}, unsigned{m.data2});
            break;
        }
        case 'T': std::fprintf(out, "[%s] %d: TRUE\n", path, index); break;
        case 'F': std::fprintf(out, "[%s] %d: FALSE\n", path, index); break;
        case 'N': std::fprintf(out, "[%s] %d: NIL\n", path, index); break;
        case 'I': std::fprintf(out, "[%s] %d: Infinitum\n", path, index); break;
        case '[': std::fprintf(out, "[%s] %d: [ (beginning of array)\n", path, index); break;
        case ']': std::fprintf(out, "[%s] %d: ] (end of array)\n", path, index); break;
        default:
            std::fprintf(out, "[%s] %d: unknown arg type '", path, index);
            KAVREL_OSC_PrintEscaped(out, &tag, 1);
            std::fputs("'\n", out);
            break;
    }
}

}  // namespace

// --- values -----------------------------------------------------------------------------------

int32_t KAVREL_OSC_Init(uint32_t mode) { return mode == 0 ? 0 : -1; }

uint32_t KAVREL_OSC_GetWord(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint8_t* KAVREL_OSC_PutWord(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    return p + 4;
}

osc_timetag_t KAVREL_OSC_GetTimetag(const uint8_t* p) {
    return {KAVREL_OSC_GetWord(p), KAVREL_OSC_GetWord(p + 4)};
}

uint8_t* KAVREL_OSC_PutTimetag(uint8_t* p, osc_timetag_t value) {
    return KAVREL_OSC_PutWord(KAVREL_OSC_PutWord(p, value.seconds), value.fraction);
}

int32_t KAVREL_OSC_GetInt(const uint8_t* p) { return static_cast<int32_t>(KAVREL_OSC_GetWord(p)); }

uint8_t* KAVREL_OSC_PutInt(uint8_t* p, int32_t value) {
    return KAVREL_OSC_PutWord(p, static_cast<uint32_t>(value));
}

float KAVREL_OSC_GetFloat(const uint8_t* p) { return std::bit_cast<float>(KAVREL_OSC_GetWord(p)); }

uint8_t* KAVREL_OSC_PutFloat(uint8_t* p, float value) {
    return KAVREL_OSC_PutWord(p, std::bit_cast<uint32_t>(value));
}

const char* KAVREL_OSC_GetString(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

uint8_t* KAVREL_OSC_PutString(uint8_t* p, const char* text) {
    uint8_t* const start = p;
    while (*text != '\0') *p++ = static_cast<uint8_t>(*text++);
    *p++ = 0;
    while ((p - start) % 4 != 0) *p++ = 0;
    return p;
}

uint32_t KAVREL_OSC_GetBlobLength(const uint8_t* p) { return KAVREL_OSC_GetWord(p); }

const uint8_t* KAVREL_OSC_GetBlobData(const uint8_t* p) { return p + 4; }

uint8_t* KAVREL_OSC_PutBlob(uint8_t* p, const uint8_t* data, uint32_t count) {
    p = KAVREL_OSC_PutWord(p, count);
    if (count != 0) std::memcpy(p, data, count);
    std::memset(p + count, 0, pad4(count) - count);
    return p + pad4(count);
}

int64_t KAVREL_OSC_GetLongLong(const uint8_t* p) { return static_cast<int64_t>(get_u64(p)); }

uint8_t* KAVREL_OSC_PutLongLong(uint8_t* p, int64_t value) {
    return put_u64(p, static_cast<uint64_t>(value));
}

double KAVREL_OSC_GetDouble(const uint8_t* p) { return std::bit_cast<double>(get_u64(p)); }

uint8_t* KAVREL_OSC_PutDouble(uint8_t* p, double value) {
    return put_u64(p, std::bit_cast<uint64_t>(value));
}

char KAVREL_OSC_GetChar(const uint8_t* p) { return static_cast<char>(p[3]); }

uint8_t* KAVREL_OSC_PutChar(uint8_t* p, char value) {
    return KAVREL_OSC_PutInt(p, static_cast<int32_t>(static_cast<signed char>(value)));
}

midi_event_word_t KAVREL_OSC_GetMIDI(const uint8_t* p) { return kavrel_midi_word(p[0], p[1], p[2]); }

uint8_t* KAVREL_OSC_PutMIDI(uint8_t* p, midi_event_word_t value) {
    p[0] = static_cast<uint8_t>(value.status);
    p[1] = static_cast<uint8_t>(value.data1);
    p[2] = static_cast<uint8_t>(value.data2);
    p[3] = 0;
    return p + 4;
}

uint32_t my_strnlen(const uint8_t* text, uint32_t maximum) {
    uint32_t n = 0;
    // Eight bytes at a time while all eight lie inside the buffer: addresses and type tags are
    // short, so this is most of the parser's scanning.
    for (; maximum - n >= 8; n += 8) {
        uint64_t v;
        std::memcpy(&v, text + n, sizeof v);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        const uint64_t zero_bytes = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
        if (zero_bytes != 0) return n + static_cast<uint32_t>(std::countr_zero(zero_bytes) / 8);
    }
    while (n < maximum && text[n] != 0) ++n;
    return n;
}

// --- parsing and dispatch ---------------------------------------------------------------------

int32_t KAVREL_OSC_SearchPath(const char* path, osc_method_args_t* args, uint32_t method_arg,
                              const osc_tree_node_t* table) {
    if (args->num_path_parts >= KAVREL_OSC_MAX_PATH_PARTS) return KAVREL_OSC_ERR_TOO_DEEP;
    const element_t element = measure_element(path);
    for (const osc_tree_node_t* node = next_candidate(table, element); node->name != nullptr;
         node = next_candidate(node + 1, element)) {
        if (!element_matches(path, node->name)) continue;
        const uint8_t depth = args->num_path_parts;
        args->path_part[depth] = node->name;
        args->num_path_parts = static_cast<uint8_t>(depth + 1);
        const uint32_t combined = method_arg | node->method_arg;
        if (node->method != nullptr) {
            node->method(args, combined);
        } else if (node->subtree != nullptr) {
            const int32_t status = KAVREL_OSC_SearchPath(element.rest, args, combined, node->subtree);
            if (status < 0) return status;
        }
        args->num_path_parts = depth;
    }
    return KAVREL_OSC_OK;
}

int32_t KAVREL_OSC_SearchElement(const uint8_t* element, uint32_t length, osc_method_args_t* args,
                                 const osc_tree_node_t* root) {
    if (length == 0) return KAVREL_OSC_OK;
    if (element[0] == ',') return KAVREL_OSC_ERR_NO_ADDRESS;

    const uint32_t address_len = my_strnlen(element, length);
    if (address_len <= 1 || address_len == length || element[0] != '/') return KAVREL_OSC_ERR_MESSAGE;
    args->original_path = reinterpret_cast<const char*>(element);

    const uint64_t tags_offset = after_string(0, address_len);
    if (tags_offset >= length) return KAVREL_OSC_ERR_MESSAGE;
    const uint8_t* const tags = element + tags_offset;
    const uint32_t tags_room = length - static_cast<uint32_t>(tags_offset);
    const uint32_t tags_len = my_strnlen(tags, tags_room);
    if (tags_len == 0 || tags_len == tags_room || tags[0] != ',') return KAVREL_OSC_ERR_MESSAGE;

    const uint32_t to_scan = tags_len - 1 < KAVREL_OSC_MAX_ARGS ? tags_len - 1 : KAVREL_OSC_MAX_ARGS;
    uint64_t offset = after_string(tags_offset, tags_len);
    args->num_args = 0;
    for (uint32_t i = 0; i < to_scan; ++i) {
        if (offset > length) return KAVREL_OSC_ERR_MESSAGE;
        const char tag = static_cast<char>(tags[1 + i]);
        if (!known_tag(tag)) break;
        const uint64_t end = argument_end(element, length, offset, tag);
        if (end == 0) return KAVREL_OSC_ERR_MESSAGE;
        args->arg_type[args->num_args] = tag;
        args->arg_ptr[args->num_args] = element + offset;
        ++args->num_args;
        offset = end;
    }

    args->num_path_parts = 0;
    return KAVREL_OSC_SearchPath(args->original_path + 1, args, 0, root);
}

int32_t KAVREL_OSC_ParsePacket(const uint8_t* packet, uint32_t length, const osc_tree_node_t* root) {
    static constexpr uint8_t kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
    // Only the counts need a value: the arrays are read no further than the counts say.
    osc_method_args_t args;
    args.num_path_parts = 0;
    args.num_args = 0;
    args.original_path = nullptr;

    // A packet shorter than 8 bytes that is a prefix of "#bundle" counts as a (too short) bundle.
    const uint32_t compared = length < 8 ? length : 8;
    const bool bundle = length == 0 || (packet[0] == '#' && std::equal(packet, packet + compared, kBundleTag));
    if (!bundle) {
        args.timetag = {0, 1};
        const int32_t status = KAVREL_OSC_SearchElement(packet, length, &args, root);
        return status < 0 ? status : KAVREL_OSC_OK;
    }

    if (length < 16) return KAVREL_OSC_ERR_BUNDLE;
    args.timetag = KAVREL_OSC_GetTimetag(packet + 8);
    uint32_t position = 16;
    while (length - position >= 4) {
        const uint32_t size = KAVREL_OSC_GetWord(packet + position);
        position += 4;
        if (size > length - position) return KAVREL_OSC_ERR_BUNDLE;
        if (size != 0) {
            const int32_t status = KAVREL_OSC_SearchElement(packet + position, size, &args, root);
            if (status < 0) return status;
        }
        position += size;
    }
    return KAVREL_OSC_OK;
}

// --- trace ------------------------------------------------------------------------------------

int32_t KAVREL_OSC_PrintDebugMessage(std::FILE* out, const osc_method_args_t* args, uint32_t method_arg) {
    char path[kPathTextSize];
    build_path_text(args, path);
    // A line with received text takes several calls; the stream's lock keeps another thread's
    // lines from landing inside it (and keeps the message's lines together).
    flockfile(out);
    std::fprintf(out, "[%s] timetag %d.%d (%d args), Method Arg: 0x%08x\n", path,
                 static_cast<int32_t>(args->timetag.seconds), static_cast<int32_t>(args->timetag.fraction),
                 args->num_args, method_arg);
    const int count = args->num_args < KAVREL_OSC_MAX_ARGS ? args->num_args : KAVREL_OSC_MAX_ARGS;
    for (int i = 0; i < count; ++i) print_argument(out, path, i, args->arg_type[i], args->arg_ptr[i]);
    funlockfile(out);
    return 0;
}

int32_t KAVREL_OSC_PrintEscaped(std::FILE* out, const char* text, size_t length) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const auto* const bytes = reinterpret_cast<const uint8_t*>(text);
    size_t printed = 0;
    size_t i = 0;
    while (i < length) {
        size_t run = i;
        while (run < length && KAVREL_OSC_PrintsAsIs(bytes[run])) ++run;
        if (run > i) {
            if (std::fwrite(text + i, 1, run - i, out) != run - i) return -1;
            printed += run - i;
            i = run;
            continue;
        }
        const uint8_t byte = bytes[i++];
        const char escape[4] = {'\\', byte == '\\' ? '\\' : 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
        const size_t size = byte == '\\' ? 2 : 4;
        if (std::fwrite(escape, 1, size, out) != size) return -1;
        printed += size;
    }
    return static_cast<int32_t>(printed);
}

int32_t KAVREL_OSC_PrintEscaped(std::FILE* out, const char* text) {
    return KAVREL_OSC_PrintEscaped(out, text, std::strlen(text));
}

int32_t KAVREL_OSC_SendDebugMessage(const osc_method_args_t* args, uint32_t method_arg) {
    return KAVREL_OSC_PrintDebugMessage(stdout, args, method_arg);
}
