/*
 * Checks how configuration text turns into command-line arguments, and what is printed when it
 * cannot. Two tables of cases drive this: one pairs bad text with its exact error, the other pairs
 * good text with its exact argument list. Both go through parse(), which hands the text over in
 * memory and returns the status, the captured output and a copy of the arguments. The two tests at
 * the end call read_config_file instead, with a path that does not exist and with a temporary
 * file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config_file.h"
#include "proxy_test_support.h"

namespace {

using proxy_test::traced;

// Passed to parse_config beside the text, as the name to show in messages. The expected errors in
// the table spell this path out again, so the two must change together.
constexpr const char* kFile = "/etc/midi-osc-proxy/stage.conf";
constexpr const char* kPeer = "PEER_HOST=127.0.0.1\nPEER_PORT=9000\n";
// The key list as the unknown-key error prints it. It is compared as a whole, order and separators
// included, so adding or moving a key in the parser means changing it here too.
constexpr const char* kKeys =
    "PEER_HOST, PEER_PORT, LOCAL_PORT, IN, IN2, IN3, IN4, OUT, OUT2, OUT3, OUT4, ANY_SENDER, BIND, POLL, TIMETAGS, "
    "QUIET, TIMESTAMPS, VIRTUAL, VIRTUAL_NAME, WAIT, REPLY_TO_SENDER, REPLY_PORT, ANNOUNCE, ANNOUNCE_NAME, MAP, MAP_ONLY, "
    "LEARN, LEARN_CHANNEL, PEER, PEER_TIMEOUT, MULTICAST_IF, MULTICAST_TTL, JOIN, DROP, DROP_IN, DROP_OUT, CHANNELS, "
    "CHANNELS_IN, CHANNELS_OUT, COALESCE, COALESCE_OUT";

struct parsed_t {
    int32_t status;
    // What was printed during the call, newlines included; a successful parse is expected to leave
    // it empty.
    std::string printed;
    // Filled only when the status is 0. These are strings of their own, so they outlast the next
    // parse, which writes to the same static object.
    std::vector<std::string> arguments;
};

parsed_t parse(const std::string& text) {
    // One object serves all calls in the process, so a case may start with what an earlier one
    // left there. The tests compare whole lists, so a leftover argument would show as a mismatch.
    static config_arguments_t arguments;
    parsed_t parsed{};
    parsed.status = traced(parsed.printed, [&] { return parse_config(kFile, text, &arguments); });
    // Copies the first count entries. After a failure the list stays empty, and nothing is read
    // from an object that may be half filled.
    if (parsed.status == 0) parsed.arguments.assign(arguments.arguments, arguments.arguments + arguments.count);
    return parsed;
}

// googletest accepts only letters, digits and underscores in a parameter's name, so other
// characters become '_': "port with a sign" gives port_with_a_sign. Names within one table must
// still differ after this.
std::string gtest_name(std::string_view text) {
    std::string name;
    // The cast matters because isalnum is undefined for a negative char other than EOF.
    for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return name;
}

// A file that cannot be used: one line naming the file and the line, and nothing made of it.
struct bad_case {
    const char* name;
    std::string text;
    std::string error;  // the whole line printed
};

// googletest finds this overload through the argument's namespace and prints the case's name in
// reports, instead of the raw bytes of the struct.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class BadConfig : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadConfig, IsReportedInOneLineNamingTheFileAndTheLine) {
    const parsed_t parsed = parse(GetParam().text);
    EXPECT_EQ(parsed.status, -1);
    // Equality with the whole output, not a search in it, so a second error line would fail the
    // case as well. The table leaves out the final newline, which is added here.
    EXPECT_EQ(parsed.printed, GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadConfig,
    ::testing::Values(
        bad_case{"unknown key", std::string(kPeer) + "PORT=9001\n",
                 std::string("ERROR: /etc/midi-osc-proxy/stage.conf:3: unknown key 'PORT' - the keys are ") + kKeys},
        bad_case{"key in lower case", "peer_host=h\n",
                 std::string("ERROR: /etc/midi-osc-proxy/stage.conf:1: unknown key 'peer_host' - the keys are ") +
                     kKeys},
        bad_case{"no peer host", "# the peer\nPEER_PORT=9000\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf: no PEER_HOST= line - the peer's host and port are needed"},
        bad_case{"no peer port", "PEER_HOST=h\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf: no PEER_PORT= line - the peer's host and port are needed"},
        bad_case{"empty file", "",
                 "ERROR: /etc/midi-osc-proxy/stage.conf: no PEER_HOST= line - the peer's host and port are needed"},
        bad_case{"empty peer host", "PEER_HOST=\nPEER_PORT=9000\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:1: PEER_HOST is empty"},
        bad_case{"port that is a word", "PEER_HOST=h\nPEER_PORT=abc\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:2: PEER_PORT 'abc' is not a port number - give a whole "
                 "number from 1 to 65535"},
        bad_case{"port out of range", std::string(kPeer) + "\n\nLOCAL_PORT=70000\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:5: LOCAL_PORT '70000' is not a port number - give a whole "
                 "number from 1 to 65535"},
        bad_case{"port with a sign", "PEER_HOST=h\nPEER_PORT=+9000\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:2: PEER_PORT '+9000' is not a port number - give a whole "
                 "number from 1 to 65535"},
        bad_case{"port zero", "PEER_HOST=h\nPEER_PORT=0\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:2: PEER_PORT '0' is not a port number - give a whole "
                 "number from 1 to 65535"},
        bad_case{"bind that is no address", std::string(kPeer) + "BIND=localhost\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: BIND 'localhost' is not an IPv4 or IPv6 address (such as "
                 "127.0.0.1 or ::1)"},
        bad_case{"reply port out of range", std::string(kPeer) + "REPLY_PORT=65536\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: REPLY_PORT '65536' is not a port number - give a whole "
                 "number from 1 to 65535"},
        bad_case{"empty client name", std::string(kPeer) + "VIRTUAL_NAME=\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: VIRTUAL_NAME is empty"},
        bad_case{"no equals sign", "PEER_HOST 127.0.0.1\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:1: not a KEY=value line (no blanks around the =)"},
        bad_case{"blanks around the equals sign", "PEER_HOST = 127.0.0.1\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:1: not a KEY=value line (no blanks around the =)"},
        bad_case{"key given twice", std::string(kPeer) + "QUIET=yes\nQUIET=no\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:4: QUIET is given twice (first on line 3)"},
        bad_case{"flag neither yes nor no", std::string(kPeer) + "TIMETAGS=maybe\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: TIMETAGS 'maybe' is neither yes nor no"},
        bad_case{"two words unquoted", std::string(kPeer) + "IN=usb keys\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: more than one word after IN= - quote a value that holds "
                 "blanks"},
        bad_case{"quote not closed", std::string(kPeer) + "IN='usb keys\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: the single quote is not closed"},
        bad_case{"double quote not closed", std::string(kPeer) + "IN=\"usb keys\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: the double quote is not closed"},
        bad_case{"a variable", std::string(kPeer) + "IN=$DEVICE\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: '$' would be expanded by a shell - use single quotes"},
        bad_case{"a command in double quotes", std::string(kPeer) + "OUT=\"`id`\"\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: '`' would be expanded by a shell - use single quotes"},
        bad_case{"a continued line", std::string(kPeer) + "OUT=synth\\\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: a backslash ends the line - continued lines are not "
                 "read"},
        bad_case{"empty device", std::string(kPeer) + "OUT=\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: OUT is empty"},
        bad_case{"second port without the first", std::string(kPeer) + "OUT=synth\nIN2=pads\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:4: IN2 without IN - the ports are numbered from 1 up"},
        bad_case{"value too long", std::string(kPeer) + "OUT=" + std::string(600, 'x') + "\n",
                 "ERROR: /etc/midi-osc-proxy/stage.conf:3: the value is longer than 511 characters"}),
    [](const auto& info) { return gtest_name(info.param.name); });

// A file that can be used: the arguments it stands for, options first, then host and ports.
struct good_case {
    const char* name;
    std::string text;
    // The exact list in its exact order, which follows the option and not the file: OUT2=drums
    // comes first in one text, yet drums is expected after synth, the value of OUT.
    std::vector<std::string> arguments;
};

void PrintTo(const good_case& c, std::ostream* os) { *os << c.name; }

class GoodConfig : public ::testing::TestWithParam<good_case> {};

TEST_P(GoodConfig, BecomesTheArgumentsOfTheCommandLine) {
    const parsed_t parsed = parse(GetParam().text);
    // Streams the captured error into the failure report, which shows why a text meant to be good
    // was refused.
    EXPECT_EQ(parsed.status, 0) << parsed.printed;
    EXPECT_EQ(parsed.printed, "");
    EXPECT_EQ(parsed.arguments, GetParam().arguments);
}

// A flag set to no, false or 0 adds no argument, so that case yields just the host and port. A
// local port comes last, as in "h 9000 9001". Quoted pieces join the word they touch, so a'b c'"d"
// becomes the single argument "ab cd", while inside single quotes a backslash and an n stay two
// characters.
INSTANTIATE_TEST_SUITE_P(
    Files, GoodConfig,
    ::testing::Values(
        good_case{"the peer only", kPeer, {"127.0.0.1", "9000"}},
        good_case{"comments, blanks and carriage returns",
                  "# a bridge\n\n   PEER_HOST=stage.local   # the desk\r\n\tPEER_PORT=9000\r\n#IN=keys\n",
                  {"stage.local", "9000"}},
        good_case{"every key, the ports in their order",
                  "OUT2=drums\nIN='USB, keys'\nOUT=synth\nLOCAL_PORT=9001\nBIND=127.0.0.1\nIN2=pads\nPEER_PORT=9000\n"
                  "PEER_HOST=h\nANY_SENDER=yes\nPOLL=true\nTIMETAGS=1\nQUIET=yes\nTIMESTAMPS=yes\nWAIT=yes\n"
                  "IN3=wind\nIN4=brass\nOUT3=lights\nOUT4=fog\n",
                  {"--in", "USB, keys", "--in", "pads", "--in", "wind", "--in", "brass", "--out", "synth", "--out",
                   "drums", "--out", "lights", "--out", "fog", "--any-sender", "--bind", "127.0.0.1", "--poll",
                   "--timetags", "--quiet", "--timestamps", "--wait", "h", "9000", "9001"}},
        good_case{"the ports of its own, the reply and the announcement",
                  std::string(kPeer) + "VIRTUAL=yes\nVIRTUAL_NAME='stage bridge'\nREPLY_TO_SENDER=yes\n"
                                       "REPLY_PORT=9002\nANNOUNCE=yes\nANNOUNCE_NAME=desk\nBIND=::1\n",
                  {"--bind", "::1", "--virtual", "--virtual-name", "stage bridge", "--reply-to-sender", "--reply-port",
                   "9002", "--announce", "--announce-name", "desk", "127.0.0.1", "9000"}},
        good_case{"several peers, each PEER line one more in the file's order, and multicast",
                  std::string(kPeer) + "PEER=10.0.0.7:9000\nJOIN=239.1.2.3\nPEER='[::1]:9002'\nMULTICAST_TTL=4\n"
                                       "PEER=239.1.2.3:9000\nMULTICAST_IF=eth0\nPEER_TIMEOUT=30\n",
                  {"--peer", "10.0.0.7:9000", "--peer", "[::1]:9002", "--peer", "239.1.2.3:9000", "--peer-timeout",
                   "30", "--multicast-if", "eth0", "--multicast-ttl", "4", "--join", "239.1.2.3", "127.0.0.1", "9000"}},
        good_case{"flags that say no", std::string(kPeer) + "QUIET=no\nWAIT=false\nPOLL=0\n", {"127.0.0.1", "9000"}},
        good_case{"quotes as a shell takes them",
                  std::string(kPeer) + "IN=\"say \\\"hi\\\" \\\\ there\"\nOUT='$5 `x` \\n'\n",
                  {"--in", "say \"hi\" \\ there", "--out", "$5 `x` \\n", "127.0.0.1", "9000"}},
        good_case{"a backslash and quotes joined to a word", std::string(kPeer) + "IN=usb\\ keys\nOUT=a'b c'\"d\"\n",
                  {"--in", "usb keys", "--out", "ab cd", "127.0.0.1", "9000"}},
        good_case{"a number for a device", std::string(kPeer) + "OUT=5\n", {"--out", "5", "127.0.0.1", "9000"}}),
    [](const auto& info) { return gtest_name(info.param.name); });

// The path's directory is meant not to exist, so opening fails and the system's own text for that
// error must end the line.
TEST(ConfigFile, AFileThatCannotBeReadIsNamedWithTheReason) {
    config_arguments_t arguments;
    std::string printed;
    EXPECT_EQ(traced(printed, [&] { return read_config_file("/nonexistent/stage.conf", &arguments); }), -1);
    EXPECT_EQ(printed, "ERROR: /nonexistent/stage.conf: cannot be read - No such file or directory\n");
}

TEST(ConfigFile, IsReadFromItsFile) {
    // A writable array, because mkstemp replaces the X's in place; afterwards it holds the name of
    // the file created.
    char path[] = "/tmp/config-file-test-XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    const std::string text = std::string(kPeer) + "OUT=synth\nBOGUS=1\n";
    ASSERT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The descriptor is done with here; read_config_file gets the path and not the descriptor.
    close(descriptor);
    config_arguments_t arguments;
    std::string printed;
    EXPECT_EQ(traced(printed, [&] { return read_config_file(path, &arguments); }), -1);
    // Removed before the last check. The expectation above does not end the test when it fails, so
    // this line is still reached, and path keeps the name for the comparison below.
    unlink(path);
    EXPECT_EQ(printed, std::string("ERROR: ") + path + ":4: unknown key 'BOGUS' - the keys are " + kKeys + "\n");
}

}  // namespace
