#include "portmidi_client.h"

#include <dirent.h>
#include <sound/asequencer.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <span>

#include "portmidi_api.h"

namespace {

// /dev/snd/seq: ALSA's character major, minor 1.
constexpr unsigned kAlsaMajor = 116;
constexpr unsigned kSequencerMinor = 1;
constexpr int kMaxSequencerFds = 16;

// PortMidi's client's descriptor since the last Pm_Initialize, or -1: set by the main thread, read
// by the input's reader.
std::atomic<int> portmidi_fd{-1};
std::atomic<bool> loss_suspected{false};
// Written under midi_streams_mutex only, read by the reader without it.
std::atomic<uint32_t> reads_of_portmidi{0};

struct sequencer_fds_t {
    int fds[kMaxSequencerFds];
    int count;
};

bool is_sequencer(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) == kAlsaMajor &&
           minor(status.st_rdev) == kSequencerMinor;
}

// The descriptors of this process that are open on the sequencer.
sequencer_fds_t sequencer_fds() {
    sequencer_fds_t found{};
    DIR* const listing = opendir("/proc/self/fd");
    if (listing == nullptr) return found;
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own && found.count < kMaxSequencerFds && is_sequencer(fd)) found.fds[found.count++] = fd;
    }
    closedir(listing);
    return found;
}

bool among(int fd, const sequencer_fds_t& fds) {
    for (const int known : std::span(fds.fds, fds.count)) {
        if (known == fd) return true;
    }
    return false;
}

// The client's output pool and room stay as they are; the kernel leaves a pool alone that is
// given its current size.
void enlarge_input_pool(int fd) {
    snd_seq_client_pool pool{};
    if (ioctl(fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &pool.client) < 0) return;
    if (ioctl(fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool) < 0 || pool.input_pool >= kMostInputEvents) return;
    pool.input_pool = kMostInputEvents;
    ioctl(fd, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, &pool);
}

}  // namespace

void initialize_portmidi() {
    portmidi_fd.store(-1, std::memory_order_relaxed);
    const sequencer_fds_t before = sequencer_fds();
    Pm_Initialize();
    // With the list full, a descriptor left out before could pass for new: resizing another
    // client's pool would lose what waits in it, so nothing is changed then.
    if (before.count == kMaxSequencerFds) return;
    const sequencer_fds_t after = sequencer_fds();
    int found = -1;
    int new_fds = 0;
    for (const int fd : std::span(after.fds, after.count)) {
        if (among(fd, before)) continue;
        enlarge_input_pool(fd);
        found = fd;
        ++new_fds;
    }
    // PortMidi opens one client; anything else is not known to be it.
    if (new_fds == 1) portmidi_fd.store(found, std::memory_order_relaxed);
}

int portmidi_descriptor() { return portmidi_fd.load(std::memory_order_relaxed); }

void suspect_portmidi_input_loss() { loss_suspected.store(true, std::memory_order_relaxed); }

uint32_t portmidi_reads() { return reads_of_portmidi.load(std::memory_order_relaxed); }

bool portmidi_input_lost() {
    reads_of_portmidi.store(reads_of_portmidi.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!loss_suspected.load(std::memory_order_relaxed) || !loss_suspected.exchange(false)) return false;
    const int fd = portmidi_fd.load(std::memory_order_relaxed);
    char nothing = 0;
    return fd >= 0 && read(fd, &nothing, 0) < 0 && errno == ENOSPC;
}
