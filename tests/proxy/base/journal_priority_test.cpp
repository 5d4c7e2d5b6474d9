/*
 * Checks that a line of the proxy's output gets the right systemd journal prefix from its wording:
 * "<3>" for errors, "<4>" for warnings, and an empty prefix for the rest. Several cases carry an
 * error word further along the line, as in a device's name, which must not raise the priority.
 */
#include <gtest/gtest.h>

#include <string>

#include "trace.h"

namespace {

struct priority_case {
    const char* name;
    const char* line;
    const char* prefix;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const priority_case& c, std::ostream* os) { *os << c.name; }

class JournalPriority : public ::testing::TestWithParam<priority_case> {};

// STREQ compares the text; EXPECT_EQ would compare the pointers.
TEST_P(JournalPriority, FollowsWhatTheLineSays) { EXPECT_STREQ(journal_priority(GetParam().line), GetParam().prefix); }

INSTANTIATE_TEST_SUITE_P(
    Lines, JournalPriority,
    ::testing::Values(
        priority_case{"error", "ERROR: couldn't resolve host 'nowhere'\n", "<3>"},
        priority_case{"config error", "ERROR: /etc/midi-osc-proxy/stage.conf:3: unknown key 'X' - ...\n", "<3>"},
        priority_case{"reason after an error", "Reason: Address already in use\n", "<3>"},
        priority_case{"PortMidi error text", "PortMidi: `Invalid device ID'", "<3>"},
        priority_case{"PortMidi 2 error text", "PortMidi: Invalid device ID", "<3>"},
        priority_case{"device gone", "MIDI OUT 'ALSA: synth' is gone - waiting for it to come back\n", "<4>"},
        priority_case{"second device gone", "MIDI IN 2 'ALSA: pads' is gone - waiting for it to come back\n", "<4>"},
        priority_case{"invalid datagram", "Invalid OSC packet, status -2\n", "<4>"},
        priority_case{"device back", "MIDI OUT 'ALSA: synth' is back.\n", ""},
        priority_case{"awaited", "MIDI OUT 'synth' is not there - waiting for it\n", ""},
        priority_case{"trace", "[MIDI_OUT] 90 3C 64\n", ""},
        priority_case{"error word later in a line", "[/1/note] ERROR\n", ""},
        priority_case{"a device named ERROR", "MIDI OUT 'ALSA: ERROR' opened.\n", ""},
        priority_case{"empty", "", ""}),
    [](const auto& info) {
        // Test names can't hold spaces, so "config error" becomes "config_error". Other
        // punctuation isn't replaced and must stay out of the names.
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c) name += *c == ' ' ? '_' : *c;
        return name;
    });

}  // namespace
