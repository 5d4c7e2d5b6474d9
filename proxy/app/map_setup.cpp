/*
 * Builds the set of rules from a file at start, replaces it when the file is read again, and
 * extends it when a rule is learned. Each path parses a complete new set before publishing it, so
 * a file that does not parse leaves the set in use as it was. setup_map has to run first: it
 * stores the path and the channel the other two work with, and registers them as callbacks. A set
 * keeps the text it was parsed from, and learning builds on that text rather than reading the file
 * again.
 */
#include "map_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config_file.h"
#include "map_current.h"
#include "mapped.h"
#include "receive_loop.h"
#include "service.h"
#include "midi_port.h"
#include "totals.h"
#include "trace.h"

namespace {

// The file the map is read from (--map, or --learn's when --map is not given). Main thread only.
const char* map_path = nullptr;
const char* learn_path = nullptr;
int32_t learn_channel = 1;
// Addresses --learn could not give a rule to, said once.
std::unordered_set<std::string> not_learned;

// Whoever reads the inputs takes the map while it holds the streams lock: once the main thread
// has held it after the swap, no read can still hold the set replaced, which is freed here.
void put_in_use(std::unique_ptr<map_set_t> next) {
    // Declared before the lock and so destroyed after it: the old set is freed once the streams
    // lock has been released.
    std::unique_ptr<map_set_t> replaced = publish_map(std::move(next));
    const lock_holder streams(midi_streams_mutex);
}

// Equal text settles it even for a file that does not exist yet. Otherwise device and inode
// decide, so a link or another spelling of the path counts as the same file; a path that stat
// fails on counts as different.
bool same_file(const char* a, const char* b) {
    if (std::strcmp(a, b) == 0) return true;
    struct stat first {};
    struct stat second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Only ENOENT means absent. A file that is there but cannot be examined counts as existing, so
// setup_map goes on to load it instead of starting with an empty map.
bool file_exists(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 || errno != ENOENT;
}

// Null keeps the default channel. The number must reach the end of the text: "10x" stops at the x
// and is refused, as are 0 and 17.
int read_learn_channel(const char* text) {
    if (text == nullptr) return 0;
    int value = 0;
    const char* const end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || stop != end || value < 1 || value > 16) {
        std::printf("ERROR: --learn-channel '%s' is not a MIDI channel - give a whole number from 1 to 16\n", text);
        return 1;
    }
    learn_channel = value;
    return 0;
}

// A service's reload without a map: said, and the proxy goes on.
void no_map_to_reload() {
    report_line("SIGHUP: no map in use (--map) - nothing to read again\n");
    trace_flush();
}

}  // namespace

int setup_map(const map_options_t& options) {
    if (options.map == nullptr && options.learn == nullptr) {
        if (options.map_only) {
            std::printf("ERROR: --map-only needs a map - give --map FILE or --learn FILE\n");
            return 1;
        }
        if (options.learn_channel != nullptr) {
            std::printf("ERROR: --learn-channel needs --learn FILE\n");
            return 1;
        }
        // Under the service manager a reload must not end the proxy; in a terminal a hang-up still does.
        if (stdout_is_journal()) hold_reload_signal(no_map_to_reload);
        return 0;
    }
    if (read_learn_channel(options.learn_channel) != 0) return 1;
    if (options.map != nullptr && options.learn != nullptr && !same_file(options.map, options.learn)) {
        std::printf("ERROR: --learn '%s' is not the --map file '%s' - learn into the map in use, or give no --map\n",
                    options.learn, options.map);
        return 1;
    }
    map_path = options.map != nullptr ? options.map : options.learn;
    learn_path = options.learn;
    map_error_t error{};
    std::unique_ptr<map_set_t> set;
    // A file named by --learn alone may be missing: the map then starts from empty text, and the
    // first rule learned creates the file.
    if (options.map == nullptr && !file_exists(map_path)) {
        set = parse_map(map_path, "", &error);
    } else {
        set = load_map_file(map_path, &error);
    }
    if (set == nullptr) {
        std::printf("%s\n", map_error_text(map_path, error).c_str());
        return kConfigErrorStatus;
    }
    std::printf("Map %s: %zu rules%s%s\n", map_path, set->rules.size(), options.map_only ? ", nothing else" : "",
                learn_path != nullptr ? ", learning new addresses" : "");
    put_in_use(std::move(set));
    map_only = options.map_only;
    totals_show_map = true;
    use_map_dispatch(true);
    if (learn_path != nullptr) set_map_learner(learn_map_rule);
    // Comes last, when map_path is set and a map is in use for reload_map to replace.
    hold_reload_signal(reload_map);
    return 0;
}

void reload_map() {
    map_error_t error{};
    std::unique_ptr<map_set_t> next = load_map_file(map_path, &error);
    if (next == nullptr) {
        const map_set_t* const in_use = current_map();
        report_line("%s - the map in use stays (%zu rules)\n", map_error_text(map_path, error).c_str(),
                    in_use != nullptr ? in_use->rules.size() : 0);
        trace_flush();
        return;
    }
    const std::size_t rules = next->rules.size();
    put_in_use(std::move(next));
    // An address refused before may be refused again under the new rules, and is then worth one
    // more line.
    not_learned.clear();
    report_line("Map %s read again: %zu rules\n", map_path, rules);
    trace_flush();
}

// The result says whether the rule is in use, not whether it was saved: a failed write is reported
// and the rule still takes effect.
bool learn_map_rule(const char* address, std::string_view types) {
    const map_set_t* const in_use = current_map();
    if (in_use == nullptr || learn_path == nullptr) return false;
    const std::string line = map_learned_line(in_use, address, types, learn_channel);
    if (line.empty()) {
        // The size is tested first, so the set stops growing at 1024 addresses; new ones after
        // that are refused without a line.
        if (not_learned.size() < 1024 && not_learned.insert(address).second) {
            trace_received("[MAP] No rule can be learned for ", address, " - its address or its controllers do not fit\n");
        }
        return false;
    }
    std::string text = in_use->text;
    // Without this newline the rule would be glued to an unfinished last line. The same break goes
    // into the file below, to keep text and file in step.
    const bool ends_open = !text.empty() && text.back() != '\n';
    if (ends_open) text += '\n';
    text += line;
    text += '\n';
    map_error_t error{};
    std::unique_ptr<map_set_t> next = parse_map(map_path, text, &error);
    // Parsed before the file is opened, so a line that does not parse is never appended.
    if (next == nullptr) return false;
    std::FILE* const file = std::fopen(learn_path, "a");
    // Output is buffered, so a full disk may show only when fclose flushes; both results count.
    bool written = file != nullptr && std::fprintf(file, "%s%s\n", ends_open ? "\n" : "", line.c_str()) > 0;
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) {
        report_line("ERROR: %s: cannot add the rule learned (%s) - it holds for this run only\n", learn_path,
                    std::strerror(errno));
    }
    // Has to precede put_in_use, which frees the set in_use points to. The line number is read
    // here too, because next is moved away.
    carry_map_state(*in_use, *next);
    const uint32_t line_number = next->rules.back().line;
    put_in_use(std::move(next));
    report_line("[MAP] Learned %s:%u: %s\n", map_path, line_number, line.c_str());
    return true;
}
