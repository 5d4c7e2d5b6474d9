/*
 * Reads a file of KEY=value lines and turns it into command-line arguments. read_config_file loads
 * the whole file, parse_config hands it line by line to parse_line, which stores checked values in
 * values_t, and after the last line make_arguments writes the arguments out in the order of kKeys.
 * The first error stops the work: fail prints one line on standard output and its -1 is passed up.
 * File contents and values sit in static buffers, so calls must not overlap; the result lives in
 * the caller's config_arguments_t.
 */
#include "config_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The kind picks the test in check_value, and flag also tells make_arguments to write the option
// without a value. host, device and text share one test, that they are not empty.
enum class value_kind : uint8_t { host, port, address, device, text, flag };

// Several keys may share an option: IN to IN4 all become --in, and their order in kKeys gives
// their order as arguments. after must name a key of this same table, because make_arguments uses
// find_key's result as an index untested.
struct key_row_t {
    const char* key;
    value_kind kind;
    const char* option;  // the command-line option it stands for; null for the host and ports
    const char* after;   // a key that must be given before this one may be (IN before IN2), or null
};

// In the order the arguments are made: the options, then the host and the ports.
constexpr key_row_t kKeys[] = {
    {"IN", value_kind::device, "--in", nullptr},
    {"IN2", value_kind::device, "--in", "IN"},
    {"IN3", value_kind::device, "--in", "IN2"},
    {"IN4", value_kind::device, "--in", "IN3"},
    {"OUT", value_kind::device, "--out", nullptr},
    {"OUT2", value_kind::device, "--out", "OUT"},
    {"OUT3", value_kind::device, "--out", "OUT2"},
    {"OUT4", value_kind::device, "--out", "OUT3"},
    {"BIND", value_kind::address, "--bind", nullptr},
    {"ANY_SENDER", value_kind::flag, "--any-sender", nullptr},
    {"POLL", value_kind::flag, "--poll", nullptr},
    {"TIMETAGS", value_kind::flag, "--timetags", nullptr},
    {"QUIET", value_kind::flag, "--quiet", nullptr},
    {"TIMESTAMPS", value_kind::flag, "--timestamps", nullptr},
    {"WAIT", value_kind::flag, "--wait", nullptr},
    {"VIRTUAL", value_kind::flag, "--virtual", nullptr},
    {"VIRTUAL_NAME", value_kind::text, "--virtual-name", nullptr},
    {"REPLY_TO_SENDER", value_kind::flag, "--reply-to-sender", nullptr},
    {"REPLY_PORT", value_kind::port, "--reply-port", nullptr},
    {"ANNOUNCE", value_kind::flag, "--announce", nullptr},
    {"ANNOUNCE_NAME", value_kind::text, "--announce-name", nullptr},
    {"PEER_HOST", value_kind::host, nullptr, nullptr},
    {"PEER_PORT", value_kind::port, nullptr, nullptr},
    {"LOCAL_PORT", value_kind::port, nullptr, nullptr},
};
constexpr std::size_t kKeyCount = std::size(kKeys);
// Shown after an unknown key. It is written by hand and nothing compares it with kKeys, so a key
// added there must be added here.
constexpr const char* kKeyList =
    "PEER_HOST, PEER_PORT, LOCAL_PORT, BIND, IN, IN2, IN3, IN4, OUT, OUT2, OUT3, OUT4, ANY_SENDER, POLL, TIMETAGS, "
    "QUIET, TIMESTAMPS, WAIT, VIRTUAL, VIRTUAL_NAME, REPLY_TO_SENDER, REPLY_PORT, ANNOUNCE, ANNOUNCE_NAME";

constexpr std::size_t kMaxValueSize = 512;
constexpr std::size_t kMaxFileSize = 64 * 1024;

// One value per key, as the file gives it, and the line it stood on (0: not given).
struct values_t {
    char text[kKeyCount][kMaxValueSize];
    uint32_t line[kKeyCount];
};

// Where an error is: the file and the line, for the one line that reports it.
struct place_t {
    std::string_view file;
    uint32_t line;
};

[[gnu::format(printf, 2, 3)]] int32_t fail(const place_t& place, const char* format, ...) {
    std::printf("ERROR: %.*s", static_cast<int>(place.file.size()), place.file.data());
    if (place.line != 0) std::printf(":%u", place.line);
    std::printf(": ");
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    return -1;
}

// The carriage return counts as a blank, so in a file with CRLF line ends it ends an unquoted
// value instead of joining it.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

constexpr bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

constexpr bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

constexpr bool expands(char c) { return c == '$' || c == '`'; }

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

int32_t find_key(std::string_view key) {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        if (key == kKeys[i].key) return static_cast<int32_t>(i);
    }
    return -1;
}

// The value as a shell without expansions would read it, up to the first unquoted blank; the rest
// of the line is left in *rest. 0, or -1 after the error line.
struct value_reader_t {
    char* out;
    std::size_t size = 0;
    // Refuses once 511 characters are held, which keeps a place for the zero that read_value
    // writes at the end.
    bool put(char c) {
        if (size + 1 >= kMaxValueSize) return false;
        out[size++] = c;
        return true;
    }
};

// Expects the opening quote at the front of *rest and leaves *rest after the closing one. Single
// quotes keep each character as it is; in double quotes a backslash escapes only a quote or
// another backslash, so "a\"b" gives a"b while "a\b" keeps its backslash.
int32_t read_quoted(const place_t& place, char quote, std::string_view* rest, value_reader_t* value) {
    std::string_view& text = *rest;
    text.remove_prefix(1);
    while (!text.empty() && text.front() != quote) {
        char c = text.front();
        if (quote == '"' && expands(c)) return fail(place, "'%c' would be expanded by a shell - use single quotes", c);
        if (quote == '"' && c == '\\' && text.size() > 1 && (text[1] == '"' || text[1] == '\\')) {
            text.remove_prefix(1);
            c = text.front();
        }
        if (!value->put(c)) return fail(place, "the value is longer than %zu characters", kMaxValueSize - 1);
        text.remove_prefix(1);
    }
    if (text.empty()) return fail(place, "the %s quote is not closed", quote == '"' ? "double" : "single");
    text.remove_prefix(1);
    return 0;
}

// A quoted part joins what touches it, so a'b c'd gives "ab cd". Outside quotes a backslash takes
// the next character as it is, even a blank or a $, and a # within the word belongs to the value.
int32_t read_value(const place_t& place, std::string_view* rest, value_reader_t* value) {
    std::string_view& text = *rest;
    while (!text.empty() && !is_blank(text.front())) {
        const char c = text.front();
        if (c == '\'' || c == '"') {
            if (read_quoted(place, c, rest, value) < 0) return -1;
            continue;
        }
        if (expands(c)) return fail(place, "'%c' would be expanded by a shell - use single quotes", c);
        if (c == '\\') {
            text.remove_prefix(1);
            if (text.empty()) return fail(place, "a backslash ends the line - continued lines are not read");
        }
        if (!value->put(text.front())) return fail(place, "the value is longer than %zu characters", kMaxValueSize - 1);
        text.remove_prefix(1);
    }
    value->out[value->size] = '\0';
    return 0;
}

// A whole number from 1 to 65535, nothing else, as the port arguments are.
bool is_port(const char* text) {
    const std::size_t length = std::strlen(text);
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow; 65536 is left for
    // the range test to refuse. Leading zeros pass: 00080 is 80.
    if (length == 0 || length > 5) return false;
    int32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return value >= 1 && value <= 65535;
}

// The spellings are exact, so Yes or on is refused. On -1 *flag is left as it was.
int32_t read_flag(const char* text, bool* flag) {
    for (const char* yes : {"yes", "true", "1"}) {
        if (std::strcmp(text, yes) == 0) {
            *flag = true;
            return 0;
        }
    }
    for (const char* no : {"no", "false", "0"}) {
        if (std::strcmp(text, no) == 0) {
            *flag = false;
            return 0;
        }
    }
    return -1;
}

// A flag's value, checked already: whether it says yes.
bool flag_set(const char* text) {
    bool flag = false;
    return read_flag(text, &flag) == 0 && flag;
}

// What --bind takes: an IPv4 address, or an IPv6 one with an optional zone ("fe80::1%eth0").
bool is_address(const char* value) {
    in_addr v4{};
    if (inet_pton(AF_INET, value, &v4) == 1) return true;
    char bare[INET6_ADDRSTRLEN] = "";
    const std::string_view text(value);
    const std::string_view address = text.substr(0, text.find('%'));
    // inet_pton takes no zone, so "fe80::1%eth0" is tested as "fe80::1". copy adds no ending zero;
    // the array starts zeroed, and this size test makes sure that one is left.
    if (address.size() >= sizeof bare) return false;
    address.copy(bare, address.size());
    in6_addr v6{};
    return inet_pton(AF_INET6, bare, &v6) == 1;
}

int32_t check_value(const place_t& place, const key_row_t& row, const char* value) {
    bool flag = false;
    switch (row.kind) {
        case value_kind::port:
            if (!is_port(value)) {
                return fail(place, "%s '%s' is not a port number - give a whole number from 1 to 65535", row.key, value);
            }
            return 0;
        case value_kind::address:
            if (!is_address(value)) {
                return fail(place, "%s '%s' is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)", row.key,
                            value);
            }
            return 0;
        case value_kind::flag:
            if (read_flag(value, &flag) < 0) return fail(place, "%s '%s' is neither yes nor no", row.key, value);
            return 0;
        case value_kind::host:
        case value_kind::device:
        case value_kind::text:
            if (value[0] == '\0') return fail(place, "%s is empty", row.key);
            return 0;
    }
    return 0;
}

// The line number is stored last, after check_value, so a line[] other than 0 means that the text
// beside it is complete and tested. make_arguments and flag_set rely on that.
int32_t parse_line(const place_t& place, std::string_view line, values_t* values) {
    std::string_view rest = skip_blanks(line);
    if (rest.empty() || rest.front() == '#') return 0;
    std::size_t key_end = 0;
    while (key_end < rest.size() && is_key_char(rest[key_end])) ++key_end;
    // 9A=1 fails on its first character, "IN =x" on the blank, a bare IN for want of the =. in=x
    // passes here and is refused below as an unknown key, since find_key minds case.
    if (key_end == 0 || !is_key_start(rest.front()) || key_end == rest.size() || rest[key_end] != '=') {
        return fail(place, "not a KEY=value line (no blanks around the =)");
    }
    const std::string_view key = rest.substr(0, key_end);
    const int32_t index = find_key(key);
    if (index < 0) {
        return fail(place, "unknown key '%.*s' - the keys are %s", static_cast<int>(key.size()), key.data(), kKeyList);
    }
    const auto i = static_cast<std::size_t>(index);
    if (values->line[i] != 0) return fail(place, "%s is given twice (first on line %u)", kKeys[i].key, values->line[i]);
    rest.remove_prefix(key_end + 1);
    value_reader_t value{values->text[i]};
    if (read_value(place, &rest, &value) < 0) return -1;
    rest = skip_blanks(rest);
    // Only blanks or a # comment may follow the value: IN=USB MIDI stops here, at MIDI.
    if (!rest.empty() && rest.front() != '#') {
        return fail(place, "more than one word after %s= - quote a value that holds blanks", kKeys[i].key);
    }
    if (check_value(place, kKeys[i], values->text[i]) < 0) return -1;
    values->line[i] = place.line;
    return 0;
}

// Copies text with its zero into parsed->text and adds a pointer to the copy. These pointers lead
// into *parsed itself, so a plain copy of the struct would still point at the first one's text.
// Null when the slots or the bytes run out.
char* keep(config_arguments_t* parsed, const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    if (parsed->count == kMaxConfigArguments || parsed->used + length > sizeof parsed->text) return nullptr;
    char* kept = parsed->text + parsed->used;
    std::memcpy(kept, text, length);
    parsed->used += length;
    parsed->arguments[parsed->count++] = kept;
    return kept;
}

// Walks the table, so the file's order has no effect: with OUT=b above IN=a the result is still
// --in a --out b.
int32_t make_arguments(const place_t& file, const values_t& values, config_arguments_t* parsed) {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        const key_row_t& row = kKeys[i];
        if (values.line[i] == 0) continue;
        // Testing only the key just before covers the whole chain: IN3 without IN2 stops at IN3,
        // IN2 without IN at IN2.
        if (row.after != nullptr && values.line[static_cast<std::size_t>(find_key(row.after))] == 0) {
            return fail({file.file, values.line[i]}, "%s without %s - the ports are numbered from 1 up", row.key,
                        row.after);
        }
        if (row.kind == value_kind::flag && !flag_set(values.text[i])) continue;
        const bool kept = (row.option == nullptr || keep(parsed, row.option) != nullptr) &&
                          (row.kind == value_kind::flag || keep(parsed, values.text[i]) != nullptr);
        if (!kept) return fail(file, "too many values to hold");
    }
    return 0;
}

}  // namespace

int32_t parse_config(std::string_view file_name, std::string_view text, config_arguments_t* parsed) {
    static values_t values;
    // values is static, so without this the lines of an earlier call would make its keys look
    // given twice.
    values = {};
    *parsed = {};
    uint32_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack its newline. find then gives npos, and npos + 1 wraps to 0, which
        // would remove nothing and keep the loop running for ever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (parse_line({file_name, ++number}, line, &values) < 0) return -1;
    }
    const place_t file{file_name, 0};
    for (const char* required : {"PEER_HOST", "PEER_PORT"}) {
        if (values.line[static_cast<std::size_t>(find_key(required))] == 0) {
            return fail(file, "no %s= line - the peer's host and port are needed", required);
        }
    }
    return make_arguments(file, values, parsed);
}

int32_t read_config_file(const char* path, config_arguments_t* parsed) {
    // One byte above the limit: a file of 65536 bytes still fits, while a larger one fills the
    // array and is recognised by that.
    static char contents[kMaxFileSize + 1];
    const place_t file{path, 0};
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return fail(file, "cannot be read - %s", std::strerror(errno));
    std::size_t size = 0;
    for (ssize_t got; (got = read(descriptor, contents + size, sizeof contents - size)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close may change errno, so the reason is kept first.
            const int reason = errno;
            close(descriptor);
            return fail(file, "cannot be read - %s", std::strerror(reason));
        }
        size += static_cast<std::size_t>(got);
        if (size == sizeof contents) break;
    }
    close(descriptor);
    if (size > kMaxFileSize) return fail(file, "is larger than %zu bytes", kMaxFileSize);
    // The values become C strings, so a zero byte would cut one short unnoticed.
    if (std::memchr(contents, '\0', size) != nullptr) return fail(file, "holds a zero byte - it is no text file");
    return parse_config(path, {contents, size}, parsed);
}
