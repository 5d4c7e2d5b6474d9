/*
 * Checks the option table from option_rows() against the code that reads and prints it: the
 * command line reader, the config file parser and the help. Two suites run once per row, so a new
 * row is tested without a change here; good_value supplies an argument by the row's kind and
 * read_words hands the words to the reader. The plain tests then look at the table as a whole, for
 * duplicates and for rows whose fields contradict each other.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "command_line.h"
#include "config_file.h"
#include "options.h"
#include "proxy_test_support.h"

namespace {

using proxy_test::traced;

std::string long_form(const option_row_t& row) { return std::string("--") + row.long_name; }

// A value --config's check takes for the row's kind.
std::string good_value(value_kind kind) {
    switch (kind) {
        case value_kind::flag: return "yes";
        case value_kind::port: return "9002";
        case value_kind::address: return "127.0.0.1";
        case value_kind::text: return "stage";
        case value_kind::kinds: return "clock,active-sensing";
        case value_kind::channels: return "1-4,10";
        case value_kind::milliseconds: return "20";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new kind has no value here.
    return "";
}

// The command line as main reads it: the program's name first, each word its own copy.
int32_t read_words(std::vector<std::string> words, command_line_t* command_line) {
    words.insert(words.begin(), "midi-osc-proxy");
    std::vector<char*> pointers;
    // The pointers are taken by reference and only after the insert above, which may move the
    // strings. They hold until this call ends, and the callers then look only at how many
    // positionals were read.
    for (std::string& word : words) pointers.push_back(word.data());
    // main's argv ends in a null pointer too; the count passed on is that of the words, without
    // it.
    pointers.push_back(nullptr);
    return read_command_line(static_cast<int>(words.size()), pointers.data(), command_line);
}

// GoogleTest takes only letters, digits and underscores in a test's name, so a long name like
// "a-b" becomes "a_b". The cast is needed because isalnum is undefined for negative char values.
std::string row_name(const option_row_t& row) {
    std::string name;
    for (const char c : std::string(row.long_name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace

// Stands outside the unnamed namespace so that GoogleTest finds it by the argument's type and
// shows a failing row as its long option.
void PrintTo(const option_row_t& row, std::ostream* os) { *os << long_form(row); }

namespace {

std::vector<option_row_t> rows_with_a_key() {
    std::vector<option_row_t> rows;
    for (const option_row_t& row : option_rows()) {
        if (!row.config_key.empty()) rows.push_back(row);
    }
    return rows;
}

class OptionRow : public ::testing::TestWithParam<option_row_t> {};
class ConfigKey : public ::testing::TestWithParam<option_row_t> {};

// What the file's key stands for is the option itself: the same arguments, read the same way.
TEST_P(ConfigKey, BecomesTheOption) {
    const option_row_t& row = GetParam();
    const std::string value = good_value(row.kind);
    const std::string text = "PEER_HOST=h\nPEER_PORT=9000\n" + std::string(row.config_key) + "=" + value + "\n";
    // One object serves all rows run in a process, so the comparison below also fails if arguments
    // of an earlier row are left in it.
    static config_arguments_t parsed;
    std::string printed;
    ASSERT_EQ(traced(printed, [&] { return parse_config("stage.conf", text, &parsed); }), 0) << printed;
    // A port row's "KEY=9002" must give the long option, "9002", "h", "9000"; a flag's "KEY=yes"
    // gives the long option alone before "h" and "9000".
    std::vector<std::string> expected{long_form(row)};
    if (row.argument != nullptr) expected.push_back(value);
    expected.insert(expected.end(), {"h", "9000"});
    EXPECT_EQ(std::vector<std::string>(parsed.arguments, parsed.arguments + parsed.count), expected);
    command_line_t command_line;
    EXPECT_EQ(read_words(expected, &command_line), 0);
    EXPECT_EQ(command_line.positional.size(), 2u);
}

// The option is taken in both its forms, with its argument where it has one.
TEST_P(OptionRow, IsReadInItsLongAndShortForm) {
    const option_row_t& row = GetParam();
    std::vector<std::vector<std::string>> forms{{long_form(row)}};
    if (row.short_name != 0) forms.push_back({std::string("-") + row.short_name});
    for (std::vector<std::string> words : forms) {
        if (row.argument != nullptr) words.push_back(good_value(row.kind));
        command_line_t command_line;
        std::string printed;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(traced(printed, [&] { return read_words(words, &command_line); }), 0) << words[0] << printed;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << words[0];
        if (row.argument == nullptr) {
            words.push_back("surplus");
            // Cleared because the first reading has already filled it, and the count below must
            // come from the second alone.
            command_line = {};
            ASSERT_EQ(read_words(words, &command_line), 0);
            // A flag takes no argument: the next word stays the command line's own.
            EXPECT_EQ(command_line.positional.size(), 1u) << words[0];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OptionRow, ::testing::ValuesIn(option_rows().begin(), option_rows().end()),
                         [](const auto& info) { return row_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Table, ConfigKey, ::testing::ValuesIn(rows_with_a_key()),
                         [](const auto& info) { return row_name(info.param); });

TEST(OptionTable, NoTwoRowsShareALongNameALetterOrAKey) {
    std::set<std::string> long_names;
    std::set<char> letters;
    std::set<std::string> keys;
    // insert().second is false for a value already in the set. A short name of 0 or an empty key
    // means the row has none, so many rows may share those.
    for (const option_row_t& row : option_rows()) {
        EXPECT_TRUE(long_names.insert(row.long_name).second) << row.long_name;
        if (row.short_name != 0) {
            EXPECT_TRUE(letters.insert(row.short_name).second) << row.short_name;
        }
        if (!row.config_key.empty()) {
            EXPECT_TRUE(keys.insert(std::string(row.config_key)).second) << row.long_name;
        }
        // Both sides must agree: the tests above append a value by the argument field but choose
        // it by the kind.
        EXPECT_EQ(row.argument == nullptr, row.kind == value_kind::flag) << row.long_name;
        EXPECT_NE(row.take, nullptr) << row.long_name;
    }
}

TEST(OptionTable, TheHelpShowsEveryRowWithItsText) {
    std::string printed;
    traced(printed, [] {
        print_help("midi-osc-proxy");
        return 0;
    });
    for (const option_row_t& row : option_rows()) {
        EXPECT_NE(printed.find(long_form(row)), std::string::npos) << row.long_name;
        EXPECT_NE(printed.find(row.help), std::string::npos) << row.long_name;
    }
}

}  // namespace
