/*
 * Turns the text of a settings file into the argument list that a command line would give.
 * read_config_file loads the bytes and hands them to parse_config, which sends each line through
 * parse_line: the key is looked up, the value unquoted into a free entry and checked by its kind.
 * After the last line make_arguments walks the keys in their fixed order and copies the stored
 * texts into the caller's config_arguments_t. Errors are printed by fail, whose -1 travels up
 * through the callers, so the first one ends the parsing. Entries and file contents lie in static
 * buffers, so two calls must not overlap.
 */
#include "config_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "midi_filter.h"
#include "options.h"

namespace {

// The keys that are no option: the host and the ports, which follow the options as the command
// line's positional arguments.
struct positional_key_t {
    std::string_view key;
    value_kind kind;
};

// The order here is the order in which make_arguments appends them, and kPeerHost and kPeerPort
// below are indexes into it, so they have to change together.
constexpr positional_key_t kPositional[] = {
    {"PEER_HOST", value_kind::text},
    {"PEER_PORT", value_kind::port},
    {"LOCAL_PORT", value_kind::port},
};
constexpr std::size_t kPeerHost = 0;
constexpr std::size_t kPeerPort = 1;

// Counts the terminating zero, so a value has at most 511 characters.
constexpr std::size_t kMaxValueSize = 512;
constexpr std::size_t kMaxFileSize = 64 * 1024;
// An option with a value takes two arguments, so the entries can fit here and still be too many
// for the argument list; 50 such lines would need 100 of its 96 places. keep checks for that.
constexpr std::size_t kMaxEntries = kMaxConfigArguments;

// A key the file may hold: an option's (the n-th of a numbered one), or a positional one.
struct config_key_t {
    const option_row_t* option;  // null for a positional key
    std::size_t positional;      // its place in kPositional, for a positional key
    uint32_t number;             // 1 for IN, 2 for IN2 ...
    // Compares all three fields, so a key built by hand must set the unused ones as for_each_key
    // does: positional 0 for an option, number 1 for a positional key.
    bool operator==(const config_key_t&) const = default;
};

value_kind kind_of(const config_key_t& key) {
    return key.option != nullptr ? key.option->kind : kPositional[key.positional].kind;
}

// The key's name as the file writes it: IN2 for the second IN.
struct key_name_t {
    // A longer name would be cut to 39 characters, and find_key would then match the cut form.
    char text[40];
};

key_name_t name_of(const config_key_t& key) {
    key_name_t name{};
    const std::string_view base = key.option != nullptr ? key.option->config_key : kPositional[key.positional].key;
    const int length = static_cast<int>(base.size());
    // The first of a numbered option goes without its number: IN, IN2, IN3. IN1 is therefore an
    // unknown key.
    if (key.number > 1) {
        std::snprintf(name.text, sizeof name.text, "%.*s%u", length, base.data(), key.number);
    } else {
        std::snprintf(name.text, sizeof name.text, "%.*s", length, base.data());
    }
    return name;
}

// Every key, the positional ones first, then the options' in their table's order.
template <typename Visit>
void for_each_key(Visit visit) {
    for (std::size_t i = 0; i < std::size(kPositional); ++i) visit(config_key_t{nullptr, i, 1});
    for (const option_row_t& row : option_rows()) {
        if (row.config_key.empty()) continue;
        // A numbered option with a config_count of 4 yields four keys, numbers 1 to 4; the other
        // forms yield one.
        const uint32_t count = row.form == key_form::numbered ? row.config_count : 1;
        for (uint32_t number = 1; number <= count; ++number) visit(config_key_t{&row, 0, number});
    }
}

// Joins the key names for the unknown-key message at the first call and returns the same static
// text afterwards.
const char* key_list() {
    static char list[1024];
    if (list[0] != '\0') return list;
    std::size_t used = 0;
    for_each_key([&](const config_key_t& key) {
        const int written =
            std::snprintf(list + used, sizeof list - used, "%s%s", used == 0 ? "" : ", ", name_of(key).text);
        // snprintf returns the length it wanted, not what it wrote, so the sum is capped at 1023.
        // With used at 1020 and 10 more characters wanted, used becomes 1023, which leaves one
        // byte for the terminating zero and keeps the remaining size from wrapping below zero.
        used = std::min(sizeof list - 1, used + static_cast<std::size_t>(written));
    });
    return list;
}

bool find_key(std::string_view name, config_key_t* found) {
    bool known = false;
    for_each_key([&](const config_key_t& key) {
        // The walk cannot be broken off, so after a match the remaining keys are passed over here.
        if (known || name != name_of(key).text) return;
        *found = key;
        known = true;
    });
    return known;
}

// One KEY=value line as the file gives it.
struct entry_t {
    config_key_t key;
    char text[kMaxValueSize];
    uint32_t line;
};

// The file's lines in its order.
struct values_t {
    entry_t entries[kMaxEntries];
    std::size_t count;
};

// Returns the first entry of the key in file order, or null; the later ones of a repeated key are
// not reached this way.
const entry_t* find_entry(const values_t& values, const config_key_t& key) {
    for (std::size_t i = 0; i < values.count; ++i) {
        if (values.entries[i].key == key) return &values.entries[i];
    }
    return nullptr;
}

// Where an error is: the file and the line, for the one line that reports it.
struct place_t {
    std::string_view file;
    // 0 stands for the file as a whole; fail then leaves the number out.
    uint32_t line;
};

// Returns -1 in every case, so a caller can report and give up in one statement. The attribute
// lets the compiler check the arguments against the format.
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

// The carriage return counts as a blank so that a file with CRLF line ends reads the same: it ends
// the value instead of becoming part of it.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

constexpr bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

constexpr bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

constexpr bool expands(char c) { return c == '$' || c == '`'; }

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

// The value as a shell without expansions would read it, up to the first unquoted blank; the rest
// of the line is left in *rest. 0, or -1 after the error line.
struct value_reader_t {
    // Must point to kMaxValueSize bytes.
    char* out;
    std::size_t size = 0;
    bool put(char c) {
        // Keeps the last byte for the zero that read_value writes: at size 510 a character still
        // fits, at 511 it is refused.
        if (size + 1 >= kMaxValueSize) return false;
        out[size++] = c;
        return true;
    }
};

// Expects *rest to begin with the opening quote and leaves it just behind the closing one; the
// characters between are appended to what the value holds already.
int32_t read_quoted(const place_t& place, char quote, std::string_view* rest, value_reader_t* value) {
    std::string_view& text = *rest;
    text.remove_prefix(1);
    while (!text.empty() && text.front() != quote) {
        char c = text.front();
        if (quote == '"' && expands(c)) return fail(place, "'%c' would be expanded by a shell - use single quotes", c);
        // Within double quotes a backslash is dropped before a double quote or another backslash;
        // before other characters it stays, so a\tb keeps its four characters.
        if (quote == '"' && c == '\\' && text.size() > 1 && (text[1] == '"' || text[1] == '\\')) {
            text.remove_prefix(1);
            c = text.front();
        }
        if (!value->put(c)) return fail(place, "the value is longer than %zu characters", kMaxValueSize - 1);
        text.remove_prefix(1);
    }
    // The lines are split before they get here, so a quoted value cannot run on to the next line.
    if (text.empty()) return fail(place, "the %s quote is not closed", quote == '"' ? "double" : "single");
    text.remove_prefix(1);
    return 0;
}

// Joins quoted and bare pieces until an unquoted blank: a'b c'd gives ab cd. A # inside the word
// is part of the value.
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
    // Five digits at most keep the value at 99999 or below, so the sum cannot overflow. Leading
    // zeros are allowed, as in 00080.
    if (length == 0 || length > 5) return false;
    int32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return value >= 1 && value <= 65535;
}

// Accepts these exact lower-case words; anything else gives -1 and leaves *flag as it was.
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
    // The initialiser zeroes the whole array, which gives the copied address its terminating zero,
    // since string_view::copy adds none.
    char bare[INET6_ADDRSTRLEN] = "";
    const std::string_view text(value);
    // Cuts the zone off, as inet_pton does not take one: fe80::1%eth0 is tested as fe80::1. The
    // zone itself is not looked at.
    const std::string_view address = text.substr(0, text.find('%'));
    if (address.size() >= sizeof bare) return false;
    address.copy(bare, address.size());
    in6_addr v6{};
    return inet_pton(AF_INET6, bare, &v6) == 1;
}

// The parsers run here for their verdict: bits and ms are dropped, and the text itself becomes the
// argument. bad is the piece of the list that the message names.
int32_t check_filter_value(const place_t& place, const key_name_t& name, value_kind kind, const char* value) {
    std::string_view bad;
    uint16_t bits = 0;
    uint32_t ms = 0;
    if (kind == value_kind::kinds && parse_kind_list(value, &bits, &bad) < 0) {
        return fail(place, "%s '%.*s' is no kind of MIDI message - give a comma-separated list of %s", name.text,
                    static_cast<int>(bad.size()), bad.data(), kKindListWords);
    }
    if (kind == value_kind::channels && parse_channel_list(value, &bits, &bad) < 0) {
        return fail(place, "%s '%.*s' is no channel - give channels 1 to 16 and ranges of them, as 1-4,10", name.text,
                    static_cast<int>(bad.size()), bad.data());
    }
    if (kind == value_kind::milliseconds && parse_coalesce_ms(value, &ms) < 0) {
        return fail(place, "%s '%s' is no time - give the milliseconds, 1 to %u", name.text, value, kMaxCoalesceMs);
    }
    return 0;
}

// Tests the unquoted text against its key's kind and changes nothing; flag_set later relies on
// this check having passed.
int32_t check_value(const place_t& place, const config_key_t& key, const char* value) {
    bool flag = false;
    const key_name_t name = name_of(key);
    switch (kind_of(key)) {
        case value_kind::port:
            if (!is_port(value)) {
                return fail(place, "%s '%s' is not a port number - give a whole number from 1 to 65535", name.text,
                            value);
            }
            return 0;
        case value_kind::address:
            if (!is_address(value)) {
                return fail(place, "%s '%s' is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)", name.text,
                            value);
            }
            return 0;
        case value_kind::flag:
            if (read_flag(value, &flag) < 0) return fail(place, "%s '%s' is neither yes nor no", name.text, value);
            return 0;
        case value_kind::text:
            // Both KEY= and KEY='' arrive here as an empty text.
            if (value[0] == '\0') return fail(place, "%s is empty", name.text);
            return 0;
        case value_kind::kinds:
        case value_kind::channels:
        case value_kind::milliseconds: return check_filter_value(place, name, kind_of(key), value);
    }
    return 0;
}

int32_t parse_line(const place_t& place, std::string_view line, values_t* values) {
    std::string_view rest = skip_blanks(line);
    if (rest.empty() || rest.front() == '#') return 0;
    std::size_t key_end = 0;
    while (key_end < rest.size() && is_key_char(rest[key_end])) ++key_end;
    // The = must follow the key at once: IN = x stops at the blank, and 2IN=x fails on its first
    // character.
    if (key_end == 0 || !is_key_start(rest.front()) || key_end == rest.size() || rest[key_end] != '=') {
        return fail(place, "not a KEY=value line (no blanks around the =)");
    }
    const std::string_view name = rest.substr(0, key_end);
    config_key_t key{};
    if (!find_key(name, &key)) {
        return fail(place, "unknown key '%.*s' - the keys are %s", static_cast<int>(name.size()), name.data(),
                    key_list());
    }
    // A key of the repeated form may come back on later lines, each adding an entry of its own.
    const bool repeats = key.option != nullptr && key.option->form == key_form::repeated;
    if (const entry_t* first = find_entry(*values, key); first != nullptr && !repeats) {
        return fail(place, "%s is given twice (first on line %u)", name_of(key).text, first->line);
    }
    if (values->count == kMaxEntries) return fail(place, "more than %zu keys - the file is too long", kMaxEntries);
    // The value is read straight into the next free place, which counts as taken once count is
    // raised at the end; a line that fails before that leaves no entry.
    entry_t& entry = values->entries[values->count];
    rest.remove_prefix(key_end + 1);
    value_reader_t value{entry.text};
    if (read_value(place, &rest, &value) < 0) return -1;
    rest = skip_blanks(rest);
    // read_value stopped at a blank or at the end, so a # here follows a blank and starts a
    // comment. IN=USB keys leaves keys and is refused.
    if (!rest.empty() && rest.front() != '#') {
        return fail(place, "more than one word after %s= - quote a value that holds blanks", name_of(key).text);
    }
    if (check_value(place, key, entry.text) < 0) return -1;
    entry.key = key;
    entry.line = place.line;
    ++values->count;
    return 0;
}

// Copies the text with its zero behind the earlier ones and points the next argument at it. The
// pointers lead into *parsed itself, so a copy of the struct would still point into the original.
// Null, with nothing changed, when the places or the characters run out.
char* keep(config_arguments_t* parsed, const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    if (parsed->count == kMaxConfigArguments || parsed->used + length > sizeof parsed->text) return nullptr;
    char* kept = parsed->text + parsed->used;
    std::memcpy(kept, text, length);
    parsed->used += length;
    parsed->arguments[parsed->count++] = kept;
    return kept;
}

// One line's option (and its value) as command-line arguments; a flag that says no gives none.
bool keep_option(config_arguments_t* parsed, const entry_t& entry) {
    const option_row_t& row = *entry.key.option;
    if (row.kind == value_kind::flag) {
        if (!flag_set(entry.text)) return true;
    }
    char option[64];
    std::snprintf(option, sizeof option, "--%s", row.long_name);
    // A flag takes one argument, the other kinds two, the value staying a single argument even
    // with blanks in it. keep copies the text, so the local buffer may go.
    return keep(parsed, option) != nullptr && (row.kind == value_kind::flag || keep(parsed, entry.text) != nullptr);
}

int32_t make_arguments(const place_t& file, const values_t& values, config_arguments_t* parsed) {
    // The lambda cannot return from make_arguments, so an error is kept here and the keys after it
    // are passed over.
    int32_t status = 0;
    // The options in their table's order (the numbered ones in their numbers', a repeated one in the
    // file's), then the host and the ports.
    for_each_key([&](const config_key_t& key) {
        // The positional keys come first in the walk but last in the arguments, so they are left
        // to the loop below.
        if (status < 0 || key.option == nullptr) return;
        // Refuses a gap: with IN and IN3 alone, IN3 finds no IN2. The arguments do not carry the
        // number, so a gap would silently move the port to another place.
        if (key.number > 1 && find_entry(values, key) != nullptr &&
            find_entry(values, {key.option, 0, key.number - 1}) == nullptr) {
            status = fail({file.file, find_entry(values, key)->line}, "%s without %s - the ports are numbered from 1 up",
                          name_of(key).text, name_of({key.option, 0, key.number - 1}).text);
            return;
        }
        // Goes on after a match, so a repeated key gives its option once for each of its lines.
        for (std::size_t i = 0; i < values.count && status == 0; ++i) {
            if (values.entries[i].key == key && !keep_option(parsed, values.entries[i])) {
                status = fail(file, "too many values to hold");
            }
        }
    });
    for (std::size_t i = 0; i < std::size(kPositional) && status == 0; ++i) {
        // A missing LOCAL_PORT is left out; being the last, it shifts no other argument.
        const entry_t* entry = find_entry(values, {nullptr, i, 1});
        if (entry != nullptr && keep(parsed, entry->text) == nullptr) status = fail(file, "too many values to hold");
    }
    return status;
}

}  // namespace

int32_t parse_config(std::string_view file_name, std::string_view text, config_arguments_t* parsed) {
    static values_t values;
    // The static table still holds the entries of the previous call, so it has to be emptied
    // first.
    values = {};
    *parsed = {};
    uint32_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a final newline end is npos, and substr then takes all that remains.
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (parse_line({file_name, ++number}, line, &values) < 0) return -1;
    }
    const place_t file{file_name, 0};
    // Looked for after the last line because the keys may come in any order.
    for (const std::size_t required : {kPeerHost, kPeerPort}) {
        if (find_entry(values, {nullptr, required, 1}) == nullptr) {
            return fail(file, "no %.*s= line - the peer's host and port are needed",
                        static_cast<int>(kPositional[required].key.size()), kPositional[required].key.data());
        }
    }
    return make_arguments(file, values, parsed);
}

int32_t read_config_file(const char* path, config_arguments_t* parsed) {
    // One byte more than allowed, so that a file over the limit shows: 65536 bytes pass, while
    // 65537 fill the buffer and are refused.
    static char contents[kMaxFileSize + 1];
    const place_t file{path, 0};
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return fail(file, "cannot be read - %s", std::strerror(errno));
    std::size_t size = 0;
    for (ssize_t got; (got = read(descriptor, contents + size, sizeof contents - size)) != 0;) {
        // A signal interrupted the read before any byte came; the loop condition reads again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first because close may change errno.
            const int reason = errno;
            close(descriptor);
            return fail(file, "cannot be read - %s", std::strerror(reason));
        }
        size += static_cast<std::size_t>(got);
        if (size == sizeof contents) break;
    }
    close(descriptor);
    if (size > kMaxFileSize) return fail(file, "is larger than %zu bytes", kMaxFileSize);
    // Values are handled as C strings, which a zero byte would cut short without a word.
    if (std::memchr(contents, '\0', size) != nullptr) return fail(file, "holds a zero byte - it is no text file");
    return parse_config(path, {contents, size}, parsed);
}
