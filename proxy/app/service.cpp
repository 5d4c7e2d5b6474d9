#include "service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_file.h"
#include "device_life.h"

namespace {

// Room for the status of four devices each way, each with its name.
constexpr std::size_t kStatusSize = 2048;

// The service manager's notification: one datagram of "KEY=value" lines to the socket
// $NOTIFY_SOCKET names, a path or, beginning with '@', an abstract name. Nothing without it (run
// by hand) and nothing said when it fails: the manager then only misses a status. Written here,
// not with libsystemd, which brings five more libraries (and their memory) for these few lines.
void notify(const char* message) {
    const char* const path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size) <
        0) {
        // The manager went away or refuses: it only misses a status.
    }
    close(fd);
}

// "STATUS=Running" or "STATUS=Running; waiting for MIDI OUT 'synth'", with what goes before it.
void notify_status(const char* before) REQUIRES(output_mutex) {
    char waiting[kStatusSize - 64];
    const bool some = describe_awaited(waiting, sizeof waiting) > 0;
    char message[kStatusSize];
    std::snprintf(message, sizeof message, "%sSTATUS=Running%s%s", before, some ? "; waiting for " : "",
                  some ? waiting : "");
    notify(message);
}

}  // namespace

bool under_service_manager() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

int given_wrong_status() { return under_service_manager() ? kConfigErrorStatus : 1; }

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

void notify_ready() {
    const lock_holder output(output_mutex);
    notify_status("READY=1\n");
}

void notify_devices_changed() { notify_status(""); }

void notify_stopping() { notify("STOPPING=1\nSTATUS=Stopping"); }
