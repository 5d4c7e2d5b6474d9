/*
 * Checks how the proxy turns its arguments into settings and settles which MIDI device each option
 * means. The first part feeds words to read_command_line and compares the resulting
 * command_line_t, including slot order, implied options and rejected lines. The middle part walks
 * the parser's address trees and compares them with the address rows of the help, in both
 * directions for received addresses. The last part runs device lookup on the PortMidi double,
 * which each test must reset and initialize first, since the device numbers come from what it
 * offers. Most tests are tables of cases, and messages are compared by capturing stdout or stderr
 * around the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string_view>
#include <string>
#include <vector>

#include "command_line.h"
#include "device_choice.h"
#include "proxy_test_support.h"

namespace {

using ::testing::HasSubstr;

// A gtest name for a case: its index and its text, anything but letters and digits as '_'.
std::string case_name(std::size_t index, std::string_view text) {
    // The index keeps names unique where texts differ only in punctuation, as gtest requires. The
    // text " 7" at index 5 becomes "5__7", and the empty text at index 11 still gets a name,
    // "11_".
    std::string name = std::to_string(index) + "_";
    // isalnum is undefined for negative values, which a plain char may hold, hence the cast. The
    // conditional is evaluated before the append, so exactly one character is added for each one
    // read.
    for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// --- device options: number or name --------------------------------------------------------

struct device_option_case {
    const char* text;
    // Compared only in rows whose name is false; rows taken as a name carry -1 here, the value the
    // test expects for them anyway.
    int32_t number;  // when it is read as a number
    bool name;       // when it is taken as a part of a name
};

// gtest finds PrintTo by argument-dependent lookup and uses it in failure messages instead of
// dumping the struct's bytes. The quotes make an empty text or an outer space visible.
void PrintTo(const device_option_case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DeviceOption : public ::testing::TestWithParam<device_option_case> {};

TEST_P(DeviceOption, IsANumberOnlyWhenTheWholeTextIsOne) {
    const device_option_case& c = GetParam();
    const device_option_t option = read_device_option(c.text);
    if (c.name) {
        // Both sides are char pointers, so this compares addresses: the option must point at the
        // caller's own text and not at a copy. That text therefore has to outlive the option.
        EXPECT_EQ(option.name, c.text);
        EXPECT_EQ(option.number, -1);
    } else {
        // The null name is what tells the two readings apart. The text "-1" gives number -1 just
        // as a name does, and only the name field shows that it was read as a number.
        EXPECT_EQ(option.name, nullptr);
        EXPECT_EQ(option.number, c.number);
    }
}

// The rows mark the border between number and name: a leading space, a sign or leading zeros still
// make a number (" 7", "+3" and "007" give 3 or 7), while one leftover character makes a name ("7
// ", "2x", "0-1"). A sign alone and the empty text are names too.
INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceOption,
    ::testing::Values(device_option_case{"2", 2, false}, device_option_case{"0", 0, false},
                      device_option_case{"-1", -1, false}, device_option_case{"-5", -5, false},
                      device_option_case{"+3", 3, false}, device_option_case{" 7", 7, false},
                      device_option_case{"007", 7, false}, device_option_case{"0-1", -1, true},
                      device_option_case{"2x", -1, true}, device_option_case{"7 ", -1, true},
                      device_option_case{"-", -1, true}, device_option_case{"", -1, true},
                      device_option_case{"synth", -1, true}, device_option_case{"VirMIDI 0-1", -1, true}),
    [](const auto& info) { return case_name(info.index, info.param.text); });

struct contains_case {
    const char* text;
    const char* part;
    bool contained;
};

void PrintTo(const contains_case& c, std::ostream* os) { *os << '"' << c.text << "\" / \"" << c.part << '"'; }

class ContainsIgnoringCase : public ::testing::TestWithParam<contains_case> {};

TEST_P(ContainsIgnoringCase, FindsThePartAnywhereInAnyCase) {
    const contains_case& c = GetParam();
    EXPECT_EQ(contains_ignoring_case(c.text, c.part), c.contained) << c.text << " / " << c.part;
}

// Two rows set rules that a plain substring search would not suggest: an empty part is contained
// in nothing, and the part is not trimmed, so "Keys In " with its last space is not found in a
// text that ends at "In".
INSTANTIATE_TEST_SUITE_P(
    Texts, ContainsIgnoringCase,
    ::testing::Values(contains_case{"Double, Keys In", "keys", true}, contains_case{"Double, Keys In", "KEYS IN", true},
                      contains_case{"Double, Keys In", "Double, Keys In", true},
                      contains_case{"Double, Keys In", "s In", true}, contains_case{"Double, Keys In", "Keys In ", false},
                      contains_case{"Double, Keys In", "pads", false}, contains_case{"Double, Keys In", "", false},
                      contains_case{"", "a", false}, contains_case{"ALSA: VirMIDI 0-1", "0-1", true}),
    [](const auto& info) { return case_name(info.index, info.param.part); });

// --- the command line ------------------------------------------------------------------------

// getopt_long permutes the arguments, so each case gets its own copy.
struct arguments_t {
    explicit arguments_t(std::vector<std::string> words) : text(std::move(words)) {
        // getopt_long starts reading at argv[1], so the program name must fill slot 0 or the first
        // word would be skipped. It has to be inserted before the pointers are taken, because the
        // insertion moves the strings. The words {"h", "9000"} give argc 3 and four pointers.
        text.insert(text.begin(), "midi-osc-proxy");
        for (std::string& word : text) pointers.push_back(word.data());
        // argv ends in a null pointer by convention, and argc leaves it out because it counts text
        // and not pointers.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    std::vector<std::string> text;
    // These point into the strings of text, so text must not change size once they are taken. A
    // copy of the struct would still point into the original's strings, which is why each test
    // builds its own in place.
    std::vector<char*> pointers;
};

struct command_line_case {
    const char* name;
    std::vector<std::string> words;
    command_t command;
    // With -1 here and a null in_name, the row expects a slot for which no device was given; the
    // out pair works the same way.
    int32_t in_number;
    const char* in_name;
    int32_t out_number;
    const char* out_name;
    bool any_sender;
    bool quiet;
    std::vector<std::string> positional;
};

void PrintTo(const command_line_case& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<command_line_case> {};

TEST_P(CommandLine, ReadsEveryOptionWhereverItStands) {
    const command_line_case& c = GetParam();
    arguments_t arguments(c.words);
    command_line_t command_line;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(read_command_line(arguments.argc(), arguments.pointers.data(), &command_line), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(command_line.command, c.command);
    // Slot 0 is read even when the row gives no device, so the row "nothing" also checks that an
    // unused slot holds -1 and a null name.
    EXPECT_EQ(command_line.ins.options[0].number, c.in_number);
    EXPECT_EQ(command_line.outs.options[0].number, c.out_number);
    // EXPECT_STREQ compares the characters and accepts null: two nulls are equal, and null differs
    // from every string, the empty one included. A name missing where one is expected therefore
    // fails without a crash.
    EXPECT_STREQ(command_line.ins.options[0].name, c.in_name);
    EXPECT_STREQ(command_line.outs.options[0].name, c.out_name);
    EXPECT_EQ(command_line.any_sender, c.any_sender);
    EXPECT_EQ(command_line.quiet, c.quiet);
    // Copied into strings so that the lists are compared by content and order. Options standing
    // between the positional words must leave no gap: "h --any-sender 9000 -q" gives h, 9000.
    std::vector<std::string> positional(command_line.positional.begin(), command_line.positional.end());
    EXPECT_EQ(positional, c.positional);
}

// When several commands are given, rank decides and not position: help wins over version, and
// version over list, wherever they stand. The rows also cover each way to attach a value
// ("--in=keys", "--in 2", "-o 3", "-oLights Out"), and surplus positional words, which are kept
// here without an error.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLine,
    ::testing::Values(
        command_line_case{"nothing", {}, command_t::run, -1, nullptr, -1, nullptr, false, false, {}},
        command_line_case{"numbers",
                          {"h", "9000", "--in", "2", "-o", "3"},
                          command_t::run, 2, nullptr, 3, nullptr, false, false, {"h", "9000"}},
        command_line_case{"names",
                          {"--in=keys", "-oLights Out", "h", "9000", "9001", "extra"},
                          command_t::run, -1, "keys", -1, "Lights Out", false, false, {"h", "9000", "9001", "extra"}},
        command_line_case{"flags",
                          {"h", "--any-sender", "9000", "-q"},
                          command_t::run, -1, nullptr, -1, nullptr, true, true, {"h", "9000"}},
        command_line_case{"quiet long", {"--quiet"}, command_t::run, -1, nullptr, -1, nullptr, false, true, {}},
        command_line_case{"the first --in is port 1",
                          {"--in", "keys", "--in", "0"},
                          command_t::run, -1, "keys", -1, nullptr, false, false, {}},
        command_line_case{"list", {"-l"}, command_t::list, -1, nullptr, -1, nullptr, false, false, {}},
        command_line_case{"list with a host", {"h", "9000", "--list"}, command_t::list, -1, nullptr, -1, nullptr,
                          false, false, {"h", "9000"}},
        command_line_case{"version", {"-V"}, command_t::version, -1, nullptr, -1, nullptr, false, false, {}},
        command_line_case{"version over list", {"--list", "--version"}, command_t::version, -1, nullptr, -1,
                          nullptr, false, false, {}},
        command_line_case{"help over version and list", {"-l", "-V", "h", "-h"}, command_t::help, -1, nullptr, -1,
                          nullptr, false, false, {"h"}},
        command_line_case{"help long", {"--help"}, command_t::help, -1, nullptr, -1, nullptr, false, false, {}}),
    [](const auto& info) { return case_name(info.index, info.param.name); });

TEST(CommandLinePoll, TheInputIsPolledOnlyWhenAsked) {
    struct poll_case {
        std::vector<std::string> words;
        bool poll;
    };
    // getopt_long keeps its place in global variables, so the second and third rounds succeed only
    // if read_command_line starts its scan afresh on each call.
    for (const poll_case& c : std::vector<poll_case>{{{"h", "9000"}, false},
                                                     {{"--poll", "h", "9000"}, true},
                                                     {{"h", "--poll", "9000", "-q"}, true}}) {
        arguments_t arguments(c.words);
        command_line_t command_line;
        ASSERT_EQ(read_command_line(arguments.argc(), arguments.pointers.data(), &command_line), 0);
        EXPECT_EQ(command_line.poll, c.poll) << c.words[0];
        std::vector<std::string> positional(command_line.positional.begin(), command_line.positional.end());
        // The same two words are expected in each round, which shows that --poll takes no value:
        // otherwise "--poll h 9000" would swallow the h.
        EXPECT_EQ(positional, (std::vector<std::string>{"h", "9000"}));
        EXPECT_EQ(command_line.command, command_t::run);
    }
}

struct network_case {
    const char* name;
    std::vector<std::string> words;
    bool reply_to_sender;
    // Expected as text, not as a number; null means that no port was given.
    const char* reply_port;
    bool announce;
    const char* announce_name;
    bool ipv4;
    bool ipv6;
};

void PrintTo(const network_case& c, std::ostream* os) { *os << c.name; }

class NetworkOptions : public ::testing::TestWithParam<network_case> {};

TEST_P(NetworkOptions, AreReadWhereverTheyStandAndImplyWhatTheyNeed) {
    const network_case& c = GetParam();
    arguments_t arguments(c.words);
    command_line_t command_line;
    ASSERT_EQ(read_command_line(arguments.argc(), arguments.pointers.data(), &command_line), 0);
    EXPECT_EQ(command_line.reply_to_sender, c.reply_to_sender);
    EXPECT_STREQ(command_line.reply_port, c.reply_port);
    EXPECT_EQ(command_line.announce, c.announce);
    EXPECT_STREQ(command_line.announce_name, c.announce_name);
    // The two family flags are independent at this stage, so "-46", two short options in one word,
    // sets both and reading still returns 0.
    EXPECT_EQ(command_line.ipv4, c.ipv4);
    EXPECT_EQ(command_line.ipv6, c.ipv6);
    std::vector<std::string> positional(command_line.positional.begin(), command_line.positional.end());
    EXPECT_EQ(positional, (std::vector<std::string>{"h", "9000"}));
}

// An option that carries a detail switches on what it belongs to: --reply-port sets
// reply_to_sender and --announce-name sets announce, without the plain option being given. The
// reverse does not hold, so --announce alone leaves the name null.
INSTANTIATE_TEST_SUITE_P(
    Lines, NetworkOptions,
    ::testing::Values(
        network_case{"none", {"h", "9000"}, false, nullptr, false, nullptr, false, false},
        network_case{"reply", {"h", "--reply-to-sender", "9000"}, true, nullptr, false, nullptr, false, false},
        network_case{"reply port implies reply", {"--reply-port", "9100", "h", "9000"}, true, "9100", false, nullptr,
                     false, false},
        network_case{"announce", {"h", "9000", "--announce"}, false, nullptr, true, nullptr, false, false},
        network_case{"name implies announce", {"h", "9000", "--announce-name=stage left"}, false, nullptr, true,
                     "stage left", false, false},
        network_case{"ipv4", {"-4", "h", "9000"}, false, nullptr, false, nullptr, true, false},
        network_case{"ipv6 long", {"h", "9000", "--ipv6"}, false, nullptr, false, nullptr, false, true},
        network_case{"both families, refused later", {"h", "-46", "9000"}, false, nullptr, false, nullptr, true,
                     true}),
    [](const auto& info) { return case_name(info.index, info.param.name); });

TEST(CommandLineErrors, AnOptionGetoptLongRejectsIsAnError) {
    // In order: an unknown long option, a value missing after a long and after a short option, an
    // unknown short option, a bad option after --help, and a value for an option that takes none.
    // The fifth shows that asking for help does not excuse an error later in the line.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"h", "9000", "--bogus"}, {"h", "9000", "--in"}, {"-o"}, {"-x"}, {"--help", "--bogus"}, {"--list=1"}}) {
        arguments_t arguments(words);
        command_line_t command_line;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_command_line(arguments.argc(), arguments.pointers.data(), &command_line), -1) << words.back();
        // getopt_long begins its messages with argv[0], so this prefix is the name that
        // arguments_t puts in front of the words.
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("midi-osc-proxy: "));
    }
}

TEST(CommandLineDevices, EachInAndOutIsAPortInTheOrderGiven) {
    arguments_t arguments({"h", "9000", "--out", "synth", "-i", "0", "--in=pads", "-o", "3", "-i", "drums",
                           "--in", "7"});
    command_line_t command_line;
    ASSERT_EQ(read_command_line(arguments.argc(), arguments.pointers.data(), &command_line), 0);
    // The counts are asserted before the slots are read, as a wrong count would make the checks
    // below meaningless. Inputs and outputs fill their own lists: the interleaved line gives
    // inputs 0, pads, drums, 7 and outputs synth, 3.
    ASSERT_EQ(command_line.ins.count, 4u);
    ASSERT_EQ(command_line.outs.count, 2u);
    EXPECT_EQ(command_line.ins.options[0].number, 0);
    EXPECT_STREQ(command_line.ins.options[1].name, "pads");
    EXPECT_STREQ(command_line.ins.options[2].name, "drums");
    EXPECT_EQ(command_line.ins.options[3].number, 7);
    EXPECT_STREQ(command_line.outs.options[0].name, "synth");
    EXPECT_EQ(command_line.outs.options[1].number, 3);
    // The first of each is port 1.
    EXPECT_EQ(command_line.ins.options[0].number, 0);
    EXPECT_STREQ(command_line.outs.options[0].name, "synth");
}

TEST(CommandLineDevices, AFifthOfADirectionIsAnError) {
    for (const char* option : {"--in", "--out"}) {
        std::vector<std::string> words = {"h", "9000"};
        // Adds five option and device pairs, one more than a direction holds. The devices all
        // differ, so only their count can be the reason for the refusal.
        for (const char* device : {"0", "1", "2", "3", "4"}) words.insert(words.end(), {option, device});
        arguments_t arguments(words);
        command_line_t command_line;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(read_command_line(arguments.argc(), arguments.pointers.data(), &command_line), -1) << option;
        // This message goes to stdout, unlike those of getopt_long, and it names the option in its
        // long form.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  std::string("ERROR: ") + option + " may be given at most 4 times, once for each port\n");
    }
}

// --- the help's addresses against the namespace ----------------------------------------------

bool has_pattern(std::span<const address_row_t> rows, const std::string& part) {
    for (const address_row_t& row : rows) {
        // The part may stand anywhere in a pattern, so one row can list several addresses and
        // still answer for each of them.
        if (std::string(row.pattern).find(part) != std::string::npos) return true;
    }
    return false;
}

TEST(HelpAddresses, NameEveryAddressOfTheNamespace) {
    const std::span<const address_row_t> rows = received_addresses();
    // The trees are arrays without a length; a node with a null name ends each one.
    for (const osc_tree_node_t* node = parse_event; node->name != nullptr; ++node) {
        EXPECT_TRUE(has_pattern(rows, std::string("/<ch>/") + node->name)) << node->name;
    }
    for (const osc_tree_node_t* node = parse_mcmpp; node->name != nullptr; ++node) {
        // The closing slash ends the name, so a longer name that merely begins with this one does
        // not count as a match.
        EXPECT_TRUE(has_pattern(rows, std::string("/mcmpp/") + node->name + "/")) << node->name;
    }
    for (const osc_tree_node_t* node = parse_root; node->name != nullptr; ++node) {
        if (node->subtree != nullptr) continue;  // the channels and /mcmpp, seen above
        EXPECT_TRUE(has_pattern(rows, std::string("/") + node->name)) << node->name;
    }
    EXPECT_TRUE(has_pattern(sent_addresses(), "/midi1"));
}

TEST(HelpAddresses, AddressOnlyWhatTheNamespaceHas) {
    // Every row names a root element of the namespace, and nothing else in its first element.
    for (const address_row_t& row : received_addresses()) {
        const std::string pattern = row.pattern;
        // Cuts out the first element: in "/mcmpp/x" the search from position 1 stops at 6, and 6 -
        // 1 gives the five characters "mcmpp". Without a separator the length becomes huge, and
        // substr then takes everything to the end.
        const std::string first = pattern.substr(1, pattern.find_first_of("/, ", 1) - 1);
        // The channel is written as a placeholder in the help, so it cannot equal a node's name
        // and is accepted up front.
        bool known = first == "<ch>";
        for (const osc_tree_node_t* node = parse_root; node->name != nullptr; ++node) known |= first == node->name;
        EXPECT_TRUE(known) << pattern;
    }
}

// --- choosing a device on the double ----------------------------------------------------------

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first so that PortMidi starts on the double's full set of devices, not on
        // what an earlier test offered. TearDown resets again for the same reason.
        pm_double::reset();
        Pm_Initialize();
    }
    void TearDown() override { pm_double::reset(); }
};

struct find_case {
    midi_direction direction;
    const char* part;
    int32_t device;  // -1: none, kGivenWrong: several, with the reason printed
    const char* printed;
};

void PrintTo(const find_case& c, std::ostream* os) { *os << '"' << c.part << '"'; }

// The parameter comes from WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base beside the one from Devices.
class FindDevice : public Devices, public ::testing::WithParamInterface<find_case> {};

TEST_P(FindDevice, TakesTheOneDeviceOfItsDirectionThatMatches) {
    const find_case& c = GetParam();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(find_device(c.direction, c.part), c.device);
    // Taking the captured text also ends the capture. A device found must print nothing, so the
    // rows that succeed expect an empty string.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
}

// Only devices of the asked direction count: "keys" fits an input, yet as an output it gives -1
// and a list of outputs alone. "out" fits devices 1 and 3 and gives kGivenWrong. Both "double,
// pads" and "Double: Pads" find device 2, so a name matches with a comma or a colon after its
// first part.
INSTANTIATE_TEST_SUITE_P(
    Names, FindDevice,
    ::testing::Values(
        find_case{midi_direction::input, "keys", 0, ""}, find_case{midi_direction::input, "PADS IN", 2, ""},
        find_case{midi_direction::input, "double, pads", 2, ""},
        find_case{midi_direction::input, "Double: Pads", 2, ""},
        find_case{midi_direction::output, "synth", 1, ""}, find_case{midi_direction::output, "Double: Lights", 3, ""},
        find_case{midi_direction::output, "double, lights out", 3, ""},
        find_case{midi_direction::output, "out",
                  kGivenWrong,
                  "ERROR: more than one MIDI output device matches 'out' - give more of the name, or the number:\n"
                  "[ 1] Double: Synth Out (default output)\n"
                  "[ 3] Double: Lights Out (output)\n"},
        find_case{midi_direction::input, "double",
                  kGivenWrong,
                  "ERROR: more than one MIDI input device matches 'double' - give more of the name, or the number:\n"
                  "[ 0] Double, Keys In (default input)\n"
                  "[ 2] Double, Pads In (input)\n"},
        find_case{midi_direction::output, "keys",
                  -1,
                  "ERROR: no MIDI output device matches 'keys' - the output devices are:\n"
                  "[ 1] Double: Synth Out (default output)\n"
                  "[ 3] Double: Lights Out (output)\n"},
        find_case{midi_direction::input, "",
                  -1,
                  "ERROR: no MIDI input device matches '' - the input devices are:\n"
                  "[ 0] Double, Keys In (default input)\n"
                  "[ 2] Double, Pads In (input)\n"}),
    [](const auto& info) { return case_name(info.index, info.param.part); });

TEST_F(Devices, WithoutADeviceOfTheDirectionNothingMatchesAndNothingIsAskedFor) {
    pm_double::offer_devices({0, 2});  // inputs only
    const std::string no_output =
        "ERROR: there is no MIDI output device - check that the interface is connected and its driver loaded "
        "(--list shows what PortMidi finds)\n";
    // An arbitrary start value: finding 77 again below proves that the failing calls leave the
    // result untouched.
    int32_t device = 77;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(find_device(midi_direction::output, "out"), -1);
    EXPECT_EQ(device_from_option(midi_direction::output, device_option_t{}, &device), -1);
    EXPECT_EQ(device_from_option(midi_direction::output, device_option_t{-3, nullptr}, &device), -1);
    // Each of the three calls prints the message once, whether the device was sought by name, left
    // open, or given as a negative number.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), no_output + no_output + no_output);
    EXPECT_EQ(device, 77);
    // A number is not checked here: opening the device is the check.
    EXPECT_EQ(device_from_option(midi_direction::output, device_option_t{5, nullptr}, &device), 0);
    EXPECT_EQ(device, 5);
    // Inputs exist but none was chosen, so the result is 1, distinct from 0 for a settled device
    // and -1 for an error.
    EXPECT_EQ(device_from_option(midi_direction::input, device_option_t{}, &device), 1);
}

TEST_F(Devices, ADeviceGivenTwiceInOneDirectionIsNamed) {
    const int32_t distinct[] = {0, 2};
    const int32_t twice[] = {2, 0, 2};
    const int32_t unknown[] = {9, 9};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(check_distinct(midi_direction::input, distinct), 0);
    // The two 2s are not neighbours, so each entry has to be compared with more than the one
    // before it.
    EXPECT_EQ(check_distinct(midi_direction::input, twice), -1);
    // first(2) leaves {2, 0}, which has no repeat, so the call succeeds and prints nothing.
    EXPECT_EQ(check_distinct(midi_direction::output, std::span<const int32_t>(twice).first(2)), 0);
    // There is no device 9, so the message can give only the number, without a name in quotes. The
    // repeat is still an error.
    EXPECT_EQ(check_distinct(midi_direction::output, unknown), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ERROR: the MIDI input device [2] 'Double, Pads In' is given twice - each port needs a device of its "
              "own\n"
              "ERROR: the MIDI output device [9] is given twice - each port needs a device of its own\n");
}

TEST_F(Devices, ListingAllShowsBothListsOrSaysThereIsNone) {
    ::testing::internal::CaptureStdout();
    list_all_devices();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[ 0] Double, Keys In (default input)\n"
              "[ 2] Double, Pads In (input)\n"
              "[ 1] Double: Synth Out (default output)\n"
              "[ 3] Double: Lights Out (output)\n");
    // Numbers follow the order offered, so Lights Out becomes 0 and Pads In 1. The listing still
    // puts inputs before outputs, which is why 1 is printed first.
    pm_double::offer_devices({3, 2});
    ::testing::internal::CaptureStdout();
    list_all_devices();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ 1] Double, Pads In (input)\n[ 0] Double: Lights Out (output)\n");
    pm_double::offer_devices({});
    ::testing::internal::CaptureStdout();
    list_all_devices();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "No MIDI devices found - check that the interface is connected and its driver loaded\n");
}

}  // namespace
