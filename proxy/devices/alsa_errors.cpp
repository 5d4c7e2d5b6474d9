/*
 * Installs a process-wide callback that sorts libasound's reports by the name of the failing
 * function, with one atomic flag as the only state kept between calls.
 */
#include "alsa_errors.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "settings.h"

namespace {

constexpr std::size_t kMessageSize = 256;

std::atomic<bool> missing_sequencer_said{false};

// libasound names the function that failed; opening the sequencer's device is this one.
bool opening_the_sequencer(const char* function) {
    return function != nullptr && std::strcmp(function, "snd_seq_hw_open") == 0;
}

void on_libasound_error(const char*, int, const char* function, int error, const char* format, ...) {
    if (opening_the_sequencer(function)) {
        // exchange sets the flag and returns its old value in one step, so if several threads fail
        // together only one prints.
        if (missing_sequencer_said.exchange(true)) return;
        std::fprintf(stderr, "%s: there is no ALSA sequencer to use here (/dev/snd/seq: %s)\n", client_name,
                     std::strerror(error));
        return;
    }
    char message[kMessageSize];
    va_list arguments;
    va_start(arguments, format);
    // A longer text is cut to 255 characters and still ends in a null.
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    // With code 0 there is no reason to append, so the text stands alone.
    if (error != 0) {
        std::fprintf(stderr, "%s: libasound: %s (%s)\n", client_name, message, snd_strerror(error));
    } else {
        std::fprintf(stderr, "%s: libasound: %s\n", client_name, message);
    }
}

}  // namespace

void take_libasound_errors() { snd_lib_error_set_handler(on_libasound_error); }
