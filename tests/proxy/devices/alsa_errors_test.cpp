// libasound's errors through the proxy's handler: never a line of libasound's own, a sequencer
// that cannot be opened said once in the proxy's words, anything else in one line of its own.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "alsa_errors.h"

namespace {

// What `call` printed on standard error.
template <typename Call>
std::string standard_error_of(Call call) {
    std::fflush(stderr);
    FILE* kept = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(kept), STDERR_FILENO);
    call();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::rewind(kept);
    std::string text;
    for (int c; (c = std::fgetc(kept)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(kept);
    return text;
}

TEST(alsa_errors, TheMissingSequencerIsSaidOnceAndOtherErrorsInTheProxysWords) {
    take_libasound_errors();
    const std::string said = standard_error_of([] {
        // As libasound's seq_hw.c reports a failed open (SYSERR: errno as the error), twice.
        for (int i = 0; i < 2; ++i) snd_lib_error("seq_hw.c", 466, "snd_seq_hw_open", ENOENT, "open %s failed", "/dev/snd/seq");
        snd_lib_error("confmisc.c", 165, "snd_config_get_card", 0, "Cannot get card index for %d", 7);
        snd_lib_error("pcm.c", 1, "snd_pcm_open", EBUSY, "cannot open %s", "hw:0");
    });
    EXPECT_EQ(said, "midi-osc-proxy: there is no ALSA sequencer to use here (/dev/snd/seq: No such file or directory)\n"
                    "midi-osc-proxy: libasound: Cannot get card index for 7\n"
                    "midi-osc-proxy: libasound: cannot open hw:0 (Device or resource busy)\n");
    EXPECT_EQ(said.find("ALSA lib"), std::string::npos);
}

}  // namespace
