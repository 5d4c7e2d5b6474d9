// --config: the peer, the ports and the options from a file of shell-style KEY=value lines, as the
// service's instances have them (/etc/midi-osc-proxy/<instance>.conf). The file is parsed, never
// run by a shell: no value is expanded, and what a shell would expand ($, `) is refused rather
// than taken differently from how a shell would take it.
//
//   PEER_HOST=127.0.0.1        # required
//   PEER_PORT=9000             # required
//   LOCAL_PORT=9001
//   IN='USB, keys'             # IN2 .. IN4, OUT .. OUT4 for the further ports
//   TIMETAGS=yes               # ANY_SENDER, POLL, TIMETAGS, QUIET, TIMESTAMPS, WAIT: yes or no
//
// Values may be bare (a backslash takes the next character as it is), in single quotes (as they
// are) or in double quotes (\" and \\ inside); a # after blanks begins a comment. A key unknown or
// given twice, a line that is no KEY=value, a port or address that is none, and a missing peer are
// each reported in one line naming the file and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The exit status for a configuration that cannot be used (sysexits' EX_CONFIG): the unit does
// not restart an instance that ends with it, since the same file would fail again.
inline constexpr int kConfigErrorStatus = 78;

inline constexpr std::size_t kMaxConfigArguments = 96;
inline constexpr std::size_t kConfigTextSize = 8192;

// The file turned into command-line arguments: the options first, then the host and the ports.
struct config_arguments_t {
    char* arguments[kMaxConfigArguments];
    std::size_t count = 0;
    char text[kConfigTextSize];  // the arguments' characters
    std::size_t used = 0;
};

// Parses text, the contents of the file called file_name (for the messages). 0, or -1 after
// printing one line "ERROR: <file>:<line>: ..." (or "ERROR: <file>: ..." for what is missing).
int32_t parse_config(std::string_view file_name, std::string_view text, config_arguments_t* parsed);

// Reads the file and parses it; -1 also after saying why it cannot be read.
int32_t read_config_file(const char* path, config_arguments_t* parsed);
