#include "service.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "device_life.h"

namespace {

// Room for the status of four devices each way, each with its name.
constexpr std::size_t kStatusSize = 2048;

// "STATUS=Running" or "STATUS=Running; waiting for MIDI OUT 'synth'", with what goes before it.
void notify_status(const char* before) {
    char waiting[kStatusSize - 64];
    const bool some = describe_awaited(waiting, sizeof waiting) > 0;
    char message[kStatusSize];
    std::snprintf(message, sizeof message, "%sSTATUS=Running%s%s", before, some ? "; waiting for " : "",
                  some ? waiting : "");
    sd_notify(0, message);
}

}  // namespace

bool stdout_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    struct stat status {};
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2 || fstat(STDOUT_FILENO, &status) != 0) {
        return false;
    }
    return status.st_dev == device && status.st_ino == inode;
}

void notify_ready() { notify_status("READY=1\n"); }

void notify_devices_changed() { notify_status(""); }

void notify_stopping() { sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }
