#include <gtest/gtest.h>

#include <string>

#include "own_clients.h"

namespace {

struct name_case {
    const char* name;
    std::string base;
    std::string suffix;
    std::string expected;
};

class own_client_name_test : public ::testing::TestWithParam<name_case> {};

TEST_P(own_client_name_test, KeepsTheSuffixWholeAndCutsTheBase) {
    char name[kClientNameSize];
    own_client_name(name, GetParam().base, GetParam().suffix);
    EXPECT_EQ(std::string(name), GetParam().expected);
    EXPECT_LE(std::string(name).size(), kClientNameSize - 1);
}

const std::string k63(63, 'n');
const std::string k60(60, 'n');
// 61 bytes, then a two-byte character (e-acute) that a cut at 63 - 6 would split.
const std::string kAccented = std::string(56, 'n') + "\xC3\xA9" + "xyz";

INSTANTIATE_TEST_SUITE_P(
    Names, own_client_name_test,
    ::testing::Values(name_case{"Short", "midi-osc-proxy", " watch", "midi-osc-proxy watch"},
                      name_case{"LongestBaseLosesItsEnd", k63, " watch", std::string(57, 'n') + " watch"},
                      name_case{"LongestBaseAnotherSuffix", k63, " wake-up", std::string(55, 'n') + " wake-up"},
                      name_case{"JustFits", std::string(57, 'n'), " watch", std::string(57, 'n') + " watch"},
                      name_case{"OneOver", std::string(58, 'n'), " inputs", std::string(56, 'n') + " inputs"},
                      name_case{"NoSuffix", k63, "", k63},
                      name_case{"NoCharacterSplit", kAccented, " watch", std::string(56, 'n') + " watch"},
                      name_case{"CharacterKeptWhole", std::string(55, 'n') + "\xC3\xA9" + "xyz", " watch",
                                std::string(55, 'n') + "\xC3\xA9" + " watch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every client of the proxy's own keeps a name of its own beside the virtual ports' client, which
// carries the whole name: with the longest name the suffixes still tell them apart.
TEST(OwnClientNames, StayDistinctWithTheLongestVirtualName) {
    std::string names[4] = {k63};
    const char* suffixes[3] = {" watch", " wake-up", " inputs"};
    for (int i = 0; i < 3; ++i) {
        char name[kClientNameSize];
        own_client_name(name, k63, suffixes[i]);
        names[i + 1] = name;
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) EXPECT_NE(names[i], names[j]) << i << " " << j;
    }
}

}  // namespace
