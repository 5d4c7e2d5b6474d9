#include "input_room.h"

#include <dirent.h>
#include <sound/asequencer.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <span>

#include "portmidi_api.h"

namespace {

// /dev/snd/seq: ALSA's character major, minor 1.
constexpr unsigned kAlsaMajor = 116;
constexpr unsigned kSequencerMinor = 1;
constexpr int kMaxSequencerFds = 16;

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
    const sequencer_fds_t before = sequencer_fds();
    Pm_Initialize();
    // With the list full, a descriptor left out before could pass for new: resizing another
    // client's pool would lose what waits in it, so nothing is changed then.
    if (before.count == kMaxSequencerFds) return;
    const sequencer_fds_t after = sequencer_fds();
    for (const int fd : std::span(after.fds, after.count)) {
        if (!among(fd, before)) enlarge_input_pool(fd);
    }
}
