#include "kavrel_osc.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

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

// Appends as much of `piece` as fits before the text's last byte; returns the new length.
size_t append_cut(char (&text)[kPathTextSize], size_t used, std::string_view piece) {
    const size_t taken = std::min(piece.size(), kPathTextSize - 1 - used);
    std::memcpy(text + used, piece.data(), taken);
    return used + taken;
}

// "/name0/name1/..." from the matched nodes, cut short rather than overflow. Built once per
// traced message: copied, not printed.
void build_path_text(const osc_method_args_t* args, char (&text)[kPathTextSize]) {
    size_t used = 0;
    const int parts = args->num_path_parts < KAVREL_OSC_MAX_PATH_PARTS ? args->num_path_parts
                                                                      : KAVREL_OSC_MAX_PATH_PARTS;
    for (int i = 0; i < parts && used + 1 < kPathTextSize; ++i) {
        used = append_cut(text, used, "/");
        used = append_cut(text, used, args->path_part[i]);
    }
    text[used] = '\0';
}

// The trace's text, gathered a line at a time and handed to the sink whenever the buffer fills
// and at the end: numbers are put digit by digit, fixed words from tables, no printf.
class text_writer {
public:
    explicit text_writer(const osc_text_sink_t& sink) : sink_(sink) {}
    ~text_writer() { flush(); }
    text_writer(const text_writer&) = delete;
    text_writer& operator=(const text_writer&) = delete;

    void put(std::string_view text) {
        while (!text.empty()) {
            if (used_ == sizeof text_) flush();
            const size_t piece = std::min(text.size(), sizeof text_ - used_);
            std::memcpy(text_ + used_, text.data(), piece);
            used_ += piece;
            text.remove_prefix(piece);
        }
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    void put_decimal(int64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        put(std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    // printf's "%03d": at least three characters, the sign among them, zeros after it.
    void put_three_digits(int32_t value) {
        const int64_t magnitude = value < 0 ? -int64_t{value} : value;
        if (value < 0) put('-');
        for (int64_t width = value < 0 ? 10 : 100; width > magnitude && width > 1; width /= 10) put('0');
        put_decimal(magnitude);
    }
    // "%0<digits>x" / "%0<digits>X".
    void put_hex(uint32_t value, int digits, bool upper) {
        const char* const table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char text[8];
        for (int i = digits - 1; i >= 0; --i) {
            text[i] = table[value & 0x0F];
            value >>= 4;
        }
        put(std::string_view(text, static_cast<size_t>(digits)));
    }
    void put_escaped(std::string_view text) {
        static constexpr char kHexDigits[] = "0123456789abcdef";
        size_t i = 0;
        while (i < text.size()) {
            size_t run = i;
            while (run < text.size() && KAVREL_OSC_PrintsAsIs(static_cast<uint8_t>(text[run]))) ++run;
            put(text.substr(i, run - i));
            if (run == text.size()) return;
            const auto byte = static_cast<uint8_t>(text[run]);
            const char escape[4] = {'\\', byte == '\\' ? '\\' : 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
            put(std::string_view(escape, byte == '\\' ? 2 : 4));
            i = run + 1;
        }
    }
    void flush() {
        if (used_ != 0) sink_.write(sink_.context, text_, used_);
        used_ = 0;
    }

private:
    const osc_text_sink_t& sink_;
    size_t used_ = 0;
    char text_[512];
};

// The arguments that print as one fixed word.
struct fixed_word_t {
    char tag;
    std::string_view text;
};
constexpr fixed_word_t kFixedWords[] = {
    {'T', "TRUE"}, {'F', "FALSE"}, {'N', "NIL"}, {'I', "Infinitum"},
    {'[', "[ (beginning of array)"}, {']', "] (end of array)"},
};

void put_real(text_writer& out, int32_t whole, int32_t thousandths_part, std::string_view kind) {
    out.put_decimal(whole);
    out.put('.');
    out.put_three_digits(thousandths_part);
    out.put(kind);
}

void put_argument_value(text_writer& out, char tag, const uint8_t* p) {
    for (const fixed_word_t& word : kFixedWords) {
        if (word.tag == tag) {
            out.put(word.text);
            return;
        }
    }
    switch (tag) {
        case 'i':
            out.put_decimal(KAVREL_OSC_GetInt(p));
            out.put(" (int32)");
            return;
        case 'f': {
            const float v = KAVREL_OSC_GetFloat(p);
            put_real(out, checked_int32(v), thousandths(v), " (float32)");
            return;
        }
        case 's':
        case 'S':
            out.put('\'');
            out.put_escaped(KAVREL_OSC_GetString(p));
            out.put('\'');
            return;
        case 'b':
            out.put("blob with length ");
            out.put_decimal(KAVREL_OSC_GetBlobLength(p));
            return;
        case 'h':
            out.put("0x");
            out.put_hex(KAVREL_OSC_GetWord(p), 8, false);
            out.put_hex(KAVREL_OSC_GetWord(p + 4), 8, false);
            out.put(" (int64)");
            return;
        case 't': {
            const osc_timetag_t t = KAVREL_OSC_GetTimetag(p);
            out.put("seconds ");
            out.put_decimal(t.seconds);
            out.put(" fraction ");
            out.put_decimal(t.fraction);
            return;
        }
        case 'd': {
            const double v = KAVREL_OSC_GetDouble(p);
            put_real(out, checked_int32(v), thousandths(v), " (float64)");
            return;
        }
        case 'c': {
            const char c = KAVREL_OSC_GetChar(p);
            out.put("char ");
            out.put_escaped(std::string_view(&c, 1));
            return;
        }
        case 'r':
            out.put_hex(KAVREL_OSC_GetWord(p), 8, true);
            out.put(" (RGBA color)");
            return;
        case 'm': {
            const midi_event_word_t m = KAVREL_OSC_GetMIDI(p);
            out.put_hex(m.status, 2, true);
            out.put(' ');
            out.put_hex(m.data1, 2, true);
            out.put(' ');
            out.put_hex(m.data2, 2, true);
            out.put(" (MIDI)");
            return;
        }
        default:
            out.put("unknown arg type '");
            out.put_escaped(std::string_view(&tag, 1));
            out.put('\'');
            return;
    }
}

void put_argument(text_writer& out, std::string_view path, int index, char tag, const uint8_t* p) {
    out.put('[');
    out.put(path);
    out.put("] ");
    out.put_decimal(index);
    out.put(": ");
    put_argument_value(out, tag, p);
    out.put('\n');
}

void write_to_file(void* file, const char* text, size_t length) {
    std::fwrite(text, 1, length, static_cast<std::FILE*>(file));
}

// A stream that keeps count of what reached it, and whether all of it did.
struct counted_file_t {
    std::FILE* file;
    size_t printed;
    bool failed;
};

void write_counted(void* context, const char* text, size_t length) {
    auto& to = *static_cast<counted_file_t*>(context);
    if (to.failed) return;
    to.failed = std::fwrite(text, 1, length, to.file) != length;
    to.printed += length;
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

int32_t KAVREL_OSC_DispatchFrom(osc_method_args_t* args, const osc_tree_node_t* root) {
    const uint8_t depth = args->num_path_parts;
    const char* parts[KAVREL_OSC_MAX_PATH_PARTS];
    std::copy_n(args->path_part, depth, parts);
    args->num_path_parts = 0;
    const int32_t status = KAVREL_OSC_SearchPath(args->original_path + 1, args, 0, root);
    args->num_path_parts = depth;
    std::copy_n(parts, depth, args->path_part);
    return status < 0 ? status : KAVREL_OSC_OK;
}

namespace {

bool reaches_a_method(const char* path, const osc_tree_node_t* table, uint32_t depth) {
    if (depth >= KAVREL_OSC_MAX_PATH_PARTS) return false;
    const element_t element = measure_element(path);
    for (const osc_tree_node_t* node = next_candidate(table, element); node->name != nullptr;
         node = next_candidate(node + 1, element)) {
        if (!element_matches(path, node->name)) continue;
        if (node->method != nullptr) return true;
        if (node->subtree != nullptr && reaches_a_method(element.rest, node->subtree, depth + 1)) return true;
    }
    return false;
}

}  // namespace

bool KAVREL_OSC_WouldDispatch(const char* address, const osc_tree_node_t* root) {
    return address != nullptr && address[0] == '/' && reaches_a_method(address + 1, root, 0);
}

// --- trace ------------------------------------------------------------------------------------

int32_t KAVREL_OSC_FormatDebugMessage(const osc_text_sink_t& sink, const osc_method_args_t* args,
                                      uint32_t method_arg) {
    char path_text[kPathTextSize];
    build_path_text(args, path_text);
    const std::string_view path(path_text);
    text_writer out(sink);
    out.put('[');
    out.put(path);
    out.put("] timetag ");
    out.put_decimal(static_cast<int32_t>(args->timetag.seconds));
    out.put('.');
    out.put_decimal(static_cast<int32_t>(args->timetag.fraction));
    out.put(" (");
    out.put_decimal(args->num_args);
    out.put(" args), Method Arg: 0x");
    out.put_hex(method_arg, 8, false);
    out.put('\n');
    const int count = args->num_args < KAVREL_OSC_MAX_ARGS ? args->num_args : KAVREL_OSC_MAX_ARGS;
    for (int i = 0; i < count; ++i) put_argument(out, path, i, args->arg_type[i], args->arg_ptr[i]);
    return 0;
}

void KAVREL_OSC_FormatEscaped(const osc_text_sink_t& sink, const char* text, size_t length) {
    text_writer out(sink);
    out.put_escaped(std::string_view(text, length));
}

int32_t KAVREL_OSC_PrintDebugMessage(std::FILE* out, const osc_method_args_t* args, uint32_t method_arg) {
    // A message's text may reach the stream in several pieces; the stream's lock keeps another
    // thread's lines from landing inside it (and keeps the message's lines together).
    flockfile(out);
    KAVREL_OSC_FormatDebugMessage({write_to_file, out}, args, method_arg);
    funlockfile(out);
    return 0;
}

int32_t KAVREL_OSC_PrintEscaped(std::FILE* out, const char* text, size_t length) {
    counted_file_t counted{out, 0, false};
    KAVREL_OSC_FormatEscaped({write_counted, &counted}, text, length);
    return counted.failed ? -1 : static_cast<int32_t>(counted.printed);
}

int32_t KAVREL_OSC_PrintEscaped(std::FILE* out, const char* text) {
    return KAVREL_OSC_PrintEscaped(out, text, std::strlen(text));
}

int32_t KAVREL_OSC_SendDebugMessage(const osc_method_args_t* args, uint32_t method_arg) {
    return KAVREL_OSC_PrintDebugMessage(stdout, args, method_arg);
}
