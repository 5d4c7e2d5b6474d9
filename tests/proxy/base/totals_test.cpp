/*
 * Checks the one-line summary of the global counters, both as format_totals builds it and as
 * print_totals writes it to standard output. The tests store values straight into the shared
 * totals and compare the resulting text, so the fixture resets them on both sides of a test.
 * Printing is checked with the trace off and with time stamps on, using the formatted line as the
 * reference.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "proxy_test_support.h"
#include "totals_testing.h"
#include "totals_report.h"
#include "trace.h"

namespace {

using namespace proxy_test;
using namespace osc_packets;

// Every total set to a value of its own, so that a field printed in another's place shows.
void set_distinct_totals() {
    // The values run from 1 to 11 in the order the line names them. input_losses is not among them
    // and keeps its value.
    uint64_t value = 1;
    for (total_t* total : {&totals.datagrams_received, &totals.datagrams_ignored, &totals.datagrams_invalid,
                           &totals.messages_played, &totals.sysex_played, &totals.messages_forwarded,
                           &totals.sysex_forwarded, &totals.messages_dropped, &totals.sysex_dropped,
                           &totals.writes_failed, &totals.sends_failed}) {
        total->store(value++);
    }
}

// A length below the buffer size shows that the text was not cut short, so callers can compare it
// whole.
std::string formatted_totals() {
    char text[kTotalsTextSize];
    const int length = format_totals(text);
    EXPECT_GT(length, 0);
    EXPECT_LT(static_cast<size_t>(length), sizeof text);
    return text;
}

class TotalsLine : public ::testing::Test {
protected:
    void SetUp() override { reset_totals(); }
    // The trace switches are globals as well; left changed, they would alter what later tests
    // print.
    void TearDown() override {
        reset_totals();
        trace_enabled = true;
        trace_timestamps = false;
    }
};

TEST_F(TotalsLine, NamesEveryTotalInItsPlace) {
    set_distinct_totals();
    EXPECT_EQ(formatted_totals(),
              "Totals: received 1 datagrams (ignored 2, invalid 3); played 4 MIDI messages, 5 SysEx; "
              "forwarded 6 MIDI messages, 7 SysEx; dropped 8 messages, 9 SysEx; failed 10 writes, 11 sends\n");
}

TEST_F(TotalsLine, HoldsTheLargestTotalsWhole) {
    set_distinct_totals();
    totals.datagrams_received.store(UINT64_MAX);
    totals.sends_failed.store(UINT64_MAX);
    // Ten totals here and the two above make twelve, each of 20 digits, so the numbers alone take
    // 240 characters of kTotalsTextSize.
    for (total_t* total : {&totals.datagrams_ignored, &totals.datagrams_invalid, &totals.messages_played,
                           &totals.sysex_played, &totals.messages_forwarded, &totals.sysex_forwarded,
                           &totals.messages_dropped, &totals.sysex_dropped, &totals.writes_failed,
                           &totals.input_losses}) {
        total->store(UINT64_MAX);
    }
    const std::string line = formatted_totals();
    EXPECT_EQ(count_of(line, "18446744073709551615"), 12) << line;
    EXPECT_THAT(line, ::testing::EndsWith("18446744073709551615 sends; input lost 18446744073709551615 times\n"));
}

struct losses_case {
    const char* name;
    uint64_t losses;
    const char* end;
};

class TotalsLosses : public TotalsLine, public ::testing::WithParamInterface<losses_case> {};

TEST_P(TotalsLosses, AreSaidOnlyOnceInputWasLost) {
    totals.input_losses.store(GetParam().losses);
    EXPECT_THAT(formatted_totals(), ::testing::EndsWith(GetParam().end));
}

// Zero losses leave the phrase out altogether, 1 gives the singular "time" and 3 the plural.
INSTANTIATE_TEST_SUITE_P(Counts, TotalsLosses,
                         ::testing::Values(losses_case{"None", 0, "failed 0 writes, 0 sends\n"},
                                           losses_case{"Once", 1, "failed 0 writes, 0 sends; input lost 1 time\n"},
                                           losses_case{"Often", 3, "0 sends; input lost 3 times\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TotalsLine, IsPrintedWithTheTraceOff) {
    trace_enabled = false;
    totals.messages_played.store(3);
    ::testing::internal::CaptureStdout();
    print_totals();
    // The line comes out exactly as formatted: turning the trace off neither drops it nor adds a
    // stamp.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), formatted_totals());
}

TEST_F(TotalsLine, CarriesATimeStampWhenTheTraceDoes) {
    trace_timestamps = true;
    ::testing::internal::CaptureStdout();
    print_totals();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9][0-9] Totals: .*"));
    // kStampSize counts the final null, so the stamp itself is kStampSize - 1 = 13 characters, its
    // trailing space included, and the bare line starts right after it.
    EXPECT_EQ(out.substr(kStampSize - 1), formatted_totals());
}

}  // namespace
