/*
 * Sets up and tears down one proxy process together with what the benchmark shares with it: a
 * memory-mapped file, a peer socket, a sending socket and an eventfd. The constructor prepares all
 * of these before starting the process, which learns of them through its arguments and
 * environment. The load phases then send, wake and settle through this object and read the
 * counters directly from the mapping.
 */
#include "e2e_proxy.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "udp.h"

extern char** environ;

namespace e2e {

using namespace bench;

// An OSC message: the address padded to 8 bytes, the type tag padded to 4, then four argument
// bytes. The message goes in low byte first, so 0x403C90 becomes 90 3C 40 00.
datagram_t::datagram_t(uint32_t seq) {
    static constexpr uint8_t head[12] = {'/', 'm', 'i', 'd', 'i', 0, 0, 0, ',', 'm', 0, 0};
    std::memcpy(bytes, head, sizeof head);
    const uint32_t m = message_of(seq);
    bytes[12] = static_cast<uint8_t>(m);
    bytes[13] = static_cast<uint8_t>(m >> 8);
    bytes[14] = static_cast<uint8_t>(m >> 16);
    bytes[15] = 0;
}

proxy_t::proxy_t(const options_t& o, bool quiet) {
    // On a tmpfs, so the stand-in's writes into it never wait for a disk.
    char path[] = "/dev/shm/midi-osc-proxy-bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::strcpy(path, "/tmp/midi-osc-proxy-bench.XXXXXX");
        fd = mkstemp(path);
    }
    if (fd < 0) fail("mkstemp");
    shm_path_ = path;
    // A new file is empty, and touching a mapping past its end raises SIGBUS. Extending it also
    // fills it with zeros, so the counters start from 0.
    if (ftruncate(fd, sizeof(shared_t)) != 0) fail("ftruncate");
    void* p = mmap(nullptr, sizeof(shared_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) fail("mmap");
    // The mapping outlives the descriptor; the path is kept for the environment and the final
    // unlink.
    close(fd);
    s = static_cast<shared_t*>(p);
    s->magic = kMagic;

    peer_ = udp_socket();
    sender_ = udp_socket();
    const int probe = udp_socket();  // a free port for the proxy
    local_port_ = port_of(probe);
    close(probe);
    proxy_addr_ = loopback(local_port_);

    // Inherited: the stand-in's sequencer offers it to the proxy to wait on.
    wake_fd_ = eventfd(0, EFD_NONBLOCK);
    if (wake_fd_ < 0) fail("eventfd");

    std::vector<std::string> args = {o.proxy,  "127.0.0.1", std::to_string(port_of(peer_)), std::to_string(local_port_),
                                     "--in", "0",         "--out",                        "1"};
    if (quiet) args.push_back("--quiet");
    if (o.poll) args.push_back("--poll");
    std::vector<std::string> env = {"MIDI_OSC_PROXY_BENCH=" + shm_path_,
                                    std::string(kWakeFdVariable) + "=" + std::to_string(wake_fd_)};
    if (!o.preload.empty()) env.push_back("LD_PRELOAD=" + o.preload);
    for (char** e = environ; *e != nullptr; ++e) {
        // Inherited values are dropped so that only those set above reach the proxy; without
        // --preload it gets no LD_PRELOAD at all.
        if (std::strncmp(*e, "MIDI_OSC_PROXY_BENCH", 20) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
            env.emplace_back(*e);
        }
    }
    process_.emplace(args, env, 5000000000u);
    pid_ = process_->pid();
}

proxy_t::~proxy_t() {
    process_.reset();  // stops it first: it writes into the memory unmapped below
    munmap(s, sizeof(shared_t));
    unlink(shm_path_.c_str());
    close(peer_);
    close(sender_);
    close(wake_fd_);
}

bool proxy_t::stop() {
    const int status = process_->stop();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && s->initialized.load() == 2;
}

void proxy_t::send(uint32_t seq) {
    // A failed send is counted instead of ending the run; a rate trial compares the count before
    // and after.
    const datagram_t d(seq);
    if (!send_to(sender_, proxy_addr_, d.bytes)) ++send_errors;
}

void proxy_t::settle(double max_ms) {
    if (const std::optional<int> status = process_->ended()) {
        fail_msg("the proxy ended during the benchmark (status " + std::to_string(*status) + ")");
    }
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(max_ms * 1e6);
    // The quiet period starts at the call, so even an idle proxy costs about 30 ms here. Reaching
    // the deadline returns normally, with writes possibly still going on.
    uint64_t seen = s->writes.load(), quiet_since = now_ns();
    while (now_ns() < deadline) {
        sleep_ms(1);
        const uint64_t w = s->writes.load();
        if (w != seen) {
            seen = w;
            quiet_since = now_ns();
        } else if (now_ns() - quiet_since > 30000000u) {
            break;
        }
    }
}

void proxy_t::wake() const {
    // An eventfd takes 8-byte values and adds them up, so wake-ups not yet read merge into one
    // readable state.
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) fail("eventfd write");
}

}  // namespace e2e
