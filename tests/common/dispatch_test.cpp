// The address tree: element matching, method arguments, path parts and depth.
#include <gtest/gtest.h>

#include "kavrel_osc.h"
#include "kavrel_osc_internal.h"
#include "osc_test_support.h"

namespace {

using osc_test::g_calls;
using osc_test::Packet;
using osc_test::parse;
using osc_test::record_call;

// One received element against one node name. Both sides may hold the wildcards ? and *, so the
// cases come in pairs with the pattern on either side.
struct MatchCase {
    const char* name;
    const char* element;  // as received, possibly followed by "/..."
    const char* pattern;  // the node's name
    bool matches;
};

// GoogleTest finds this overload through the argument's namespace and shows the case's name in a
// failure; without it the struct would be dumped as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class ElementRules : public testing::TestWithParam<MatchCase> {};

TEST_P(ElementRules, MatchOneElementAgainstOneName) {
    const MatchCase& c = GetParam();
    // The entry with the null name ends the table, so exactly one node can match and the number of
    // recorded calls is the answer.
    const osc_tree_node_t table[] = {{c.pattern, nullptr, record_call, 0}, {nullptr, nullptr, nullptr, 0}};
    osc_method_args_t args{};
    args.original_path = c.element;
    g_calls.clear();
    // The status is 0 for a mismatch too: an address that matches no node is not an error, so only
    // the recorded calls tell the two outcomes apart.
    EXPECT_EQ(KAVREL_OSC_SearchPath(c.element, &args, 0, table), 0);
    EXPECT_EQ(g_calls.size(), c.matches ? 1u : 0u);
}

// A ? stands for exactly one character: "nte" against "n?te" uses up the t on the ?, then compares
// e with t and fails. A star helps only once it is reached: "mx*" already fails at x against i. An
// element ends at the slash, so "/x" begins with an empty one, which a star does not take. The
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Tree, ElementRules,
    testing::Values(MatchCase{"Exact", "note", "note", true},
                    MatchCase{"ElementTooShort", "not", "note", false},
                    MatchCase{"ElementTooLong", "notes", "note", false},
                    MatchCase{"CaseSensitive", "nOte", "note", false},
                    MatchCase{"QuestionInElement", "n?te", "note", true},
                    MatchCase{"QuestionInName", "note", "n?te", true},
                    MatchCase{"QuestionIsExactlyOneChar", "nte", "n?te", false},
                    MatchCase{"StarNameTakesANumber", "60", "*", true},
                    MatchCase{"StarElementTakesAnyName", "*", "midi1", true},
                    MatchCase{"StarSuffixElement", "mi*", "midi4", true},
                    MatchCase{"StarSuffixName", "midi4", "mi*", true},
                    MatchCase{"StarAfterMismatchDoesNotSave", "mx*", "midi", false},
                    MatchCase{"EndsAtSlash", "note/more", "note", true},
                    MatchCase{"EmptyElementMatchesNoStar", "", "*", false},
                    MatchCase{"EmptyElementBeforeSlash", "/x", "*", false},
                    MatchCase{"EmptyMatchesEmpty", "", "", true}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// The extra bit marks calls that went through this method: "both" with argument 0x02 is recorded
// as 0x1002, which no direct use of record_call in these tables gives.
int32_t record_depth_one(osc_method_args_t* args, uint32_t arg) { return record_call(args, arg | 0x1000); }

constexpr osc_tree_node_t kLeafBeside[] = {{"x", nullptr, record_call, 0}, {nullptr, nullptr, nullptr, 0}};
// The order of the entries matters to the tests below, which expect the calls in table order. The
// star comes last and matches whatever one of the other names has matched as well.
constexpr osc_tree_node_t kMixedRoot[] = {
    {"midi", nullptr, record_call, 0x01},
    {"both", kLeafBeside, record_depth_one, 0x02},  // a method beside a subtree wins
    {"*", nullptr, record_call, 0x04},
    {nullptr, nullptr, nullptr, 0},
};

TEST(Tree, LeafIgnoresTheRestOfTheAddress) {
    ASSERT_EQ(parse(Packet().s("/midi/anything/else").s(","), kMixedRoot), 0);
    ASSERT_EQ(g_calls.size(), 2u);  // "midi", then "*"
    EXPECT_EQ(g_calls[0].method_arg, 0x01u);
    EXPECT_EQ(g_calls[1].method_arg, 0x04u);
}

// The search does not go down into kLeafBeside even though "x" would match there: the two calls
// are "both" and the star node, and the path parts stop at "both".
TEST(Tree, MethodBesideASubtreeWins) {
    ASSERT_EQ(parse(Packet().s("/both/x").s(","), kMixedRoot), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].method_arg, 0x1002u);  // through record_depth_one, not the subtree's "x"
    EXPECT_EQ(g_calls[0].path_parts, std::vector<std::string>{"both"});
}

TEST(Tree, StarElementReachesEveryMatchingNodeInTableOrder) {
    ASSERT_EQ(parse(Packet().s("/*").s(","), kMixedRoot), 0);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].method_arg, 0x01u);
    EXPECT_EQ(g_calls[1].method_arg, 0x1002u);
    EXPECT_EQ(g_calls[2].method_arg, 0x04u);
}

// The two recorded arguments share 0x10 and differ in the low digit, so each match adds its own
// bits to what the branch gave, and the first match leaves nothing behind in the second.
TEST(Tree, MethodArgumentsCombineAndPathPartsNameTheNodes) {
    ASSERT_EQ(parse(Packet().s("/b/c").s(",")), 0);
    ASSERT_EQ(g_calls.size(), 2u);  // "c" and "*" both match c
    EXPECT_EQ(g_calls[0].method_arg, 0x12u);
    EXPECT_EQ(g_calls[0].path_parts, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(g_calls[1].method_arg, 0x14u);
    // The part is the name of the node, "*", not the element "c" that was received.
    EXPECT_EQ(g_calls[1].path_parts, (std::vector<std::string>{"b", "*"}));
}

TEST(Tree, BranchMatchedByTheLastElementCallsNothing) {
    EXPECT_EQ(parse(Packet().s("/b").s(",")), 0);
    EXPECT_TRUE(g_calls.empty());
}

// The caller's args outlives the search, so each part added on the way down has to be taken off
// again. Two matches below one branch would otherwise leave a count above 0 for the next search.
TEST(Tree, PathPartsAreRestoredAfterASearch) {
    osc_method_args_t args{};
    args.original_path = "/b/c";
    g_calls.clear();
    // The search takes the address without its leading slash, unlike parse and
    // KAVREL_OSC_WouldDispatch.
    EXPECT_EQ(KAVREL_OSC_SearchPath("b/c", &args, 0, osc_test::kRecordRoot), 0);
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(args.num_path_parts, 0);
}

// A chain of nine branches, each named "n", ending in a leaf; kChain[0] is the deepest.
struct Chain {
    // Each row is a table of its own: column 0 is the node, and column 1 stays zeroed by the
    // constructor, so its null name ends the table.
    osc_tree_node_t levels[10][2];
    constexpr Chain() : levels{} {
        levels[0][0] = {"n", nullptr, record_call, 0};
        // The rows point into this same object, so a copy of a Chain would still lead into the
        // original's tables.
        for (int i = 1; i < 10; ++i) levels[i][0] = {"n", levels[i - 1], nullptr, 0};
    }
};
const Chain kChain;

TEST(Tree, NineLevelsAreTooDeep) {
    // Eight levels are fine: /n/n/n/n/n/n/n/n reaches the leaf below seven branches.
    EXPECT_EQ(parse(Packet().s("/n/n/n/n/n/n/n/n").s(","), kChain.levels[7]), 0);
    EXPECT_EQ(g_calls.size(), 1u);
    // A ninth level fails the whole dispatch with -4.
    EXPECT_EQ(parse(Packet().s("/n/n/n/n/n/n/n/n/n").s(","), kChain.levels[8]), -4);
    // The call recorded by the first packet must be gone by now, so this relies on parse emptying
    // g_calls before it dispatches.
    EXPECT_TRUE(g_calls.empty());
}

// A failure deep in one subtree stops the search: later nodes of the upper table are not tried.
constexpr osc_tree_node_t kDeepThenLeaf[] = {
    {"n", kChain.levels[8], nullptr, 0},
    {"*", nullptr, record_call, 0},
    {nullptr, nullptr, nullptr, 0},
};

// The star node is a leaf and would take the first "n" whatever follows it, so an empty record
// shows that the error ended the search before that node was tried.
TEST(Tree, TooDeepStopsTheRemainingNodes) {
    EXPECT_EQ(parse(Packet().s("/n/n/n/n/n/n/n/n/n/n").s(","), kDeepThenLeaf), -4);
    EXPECT_TRUE(g_calls.empty());
}

// Whether an address would reach a method, without calling one.
struct WouldDispatchCase {
    const char* name;
    const char* address;
    const osc_tree_node_t* root;
    bool reaches;
};

class WouldDispatch : public testing::TestWithParam<WouldDispatchCase> {};

// The record is cleared by hand because nothing here goes through parse; a call left over from an
// earlier test would fail the last check.
TEST_P(WouldDispatch, TellsWhetherAMethodWouldBeCalledAndCallsNone) {
    g_calls.clear();
    EXPECT_EQ(KAVREL_OSC_WouldDispatch(GetParam().address, GetParam().root), GetParam().reaches);
    EXPECT_TRUE(g_calls.empty());
}

// The answers have to agree with what a dispatch does: a branch without a method reaches nothing,
// and nine levels, which fail with -4 when parsed, count as not reached. "midi" without its slash
// is refused although both "midi" and the star node would match the bare name.
INSTANTIATE_TEST_SUITE_P(
    Addresses, WouldDispatch,
    testing::Values(WouldDispatchCase{"Leaf", "/midi", kMixedRoot, true},
                    WouldDispatchCase{"LeafWithMoreElements", "/midi/anything", kMixedRoot, true},
                    WouldDispatchCase{"StarName", "/whatever", kMixedRoot, true},
                    WouldDispatchCase{"TwoLevels", "/b/c", osc_test::kRecordRoot, true},
                    WouldDispatchCase{"BranchOnly", "/b", osc_test::kRecordRoot, false},
                    WouldDispatchCase{"NoSuchName", "/zz/c", osc_test::kRecordRoot, false},
                    WouldDispatchCase{"NoLeadingSlash", "midi", kMixedRoot, false},
                    WouldDispatchCase{"EightLevels", "/n/n/n/n/n/n/n/n", kChain.levels[7], true},
                    WouldDispatchCase{"NineLevels", "/n/n/n/n/n/n/n/n/n", kChain.levels[8], false}),
    [](const testing::TestParamInfo<WouldDispatchCase>& info) { return std::string(info.param.name); });

}  // namespace
