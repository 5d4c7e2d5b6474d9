// Run once when the build is configured, against the real PortMidi: prints its Pm_GetErrorText
// for every error as C++ table rows, so that the test double words its errors as the PortMidi
// the proxy is built with does (217 quotes them, 2.x does not).
#include <portmidi.h>

#include <cstdio>

int main() {
    // From pmHostError on, as PortMidi numbers its errors; one past its last gives its text for an
    // unknown number.
    for (int error = pmHostError; error <= pmHostError + 16; ++error) {
        std::printf("    {%d, \"", error);
        for (const char* c = Pm_GetErrorText(static_cast<PmError>(error)); *c != '\0'; ++c) {
            if (*c == '"' || *c == '\\') std::putchar('\\');
            std::putchar(*c);
        }
        std::printf("\"},\n");
    }
    return 0;
}
