/*
 * Publishes the proxy's port as a DNS-SD service through Avahi, whose client library is loaded at
 * run time. The settings go into one shared record first; starting then loads the library, creates
 * the poll object and the client, and starts the thread that runs the callbacks. From there the
 * client's state decides when the service is published, and the group's state tells whether its
 * name holds or another must be tried. Failures while starting are printed, not returned. Stopping
 * ends the thread before it frees what the callbacks use.
 */
#include "announce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "trace.h"

namespace {

constexpr const char* kServiceType = "_osc._udp";
constexpr const char* kDefaultNameStart = "midi-osc-proxy on ";
// TXT records: the version of these records, and the OSC version spoken.
constexpr const char* kTxtVersion = "txtvers=1";
constexpr const char* kOscVersion = "oscversion=1.0";
// A service name is one DNS label: at most 63 bytes.
constexpr std::size_t kNameSize = AVAHI_LABEL_MAX;

// Written by the main thread before Avahi's thread starts and after it stops; in between only
// that thread's callbacks touch it.
struct announcer_t {
    bool wanted = false;
    char name[kNameSize] = {};
    uint16_t port = 0;
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    // Non-null while an announcement is set up. Start and stop both test it, so a second start and
    // a stop without a start do nothing.
    AvahiThreadedPoll* poll = nullptr;
    // Set only after client_new has returned. Callbacks that run inside that call still see null
    // here and have to use the client passed to them.
    AvahiClient* client = nullptr;
    // Belongs to the client, whose release frees it, so it is cleared here but not freed on its
    // own.
    AvahiEntryGroup* group = nullptr;
};
announcer_t announcer;

// libavahi-client is loaded when an announcement is wanted, not linked: through libdbus it brings
// libsystemd and five more libraries, about 1.5 MB of the proxy's memory, that a proxy which
// announces nothing has no use for. Its functions, by the names and types of its headers.
struct avahi_t {
    decltype(&::avahi_threaded_poll_new) threaded_poll_new;
    decltype(&::avahi_threaded_poll_get) threaded_poll_get;
    decltype(&::avahi_threaded_poll_start) threaded_poll_start;
    decltype(&::avahi_threaded_poll_stop) threaded_poll_stop;
    decltype(&::avahi_threaded_poll_free) threaded_poll_free;
    decltype(&::avahi_client_new) client_new;
    decltype(&::avahi_client_free) client_free;
    decltype(&::avahi_client_errno) client_errno;
    decltype(&::avahi_entry_group_new) entry_group_new;
    decltype(&::avahi_entry_group_add_service) entry_group_add_service;
    decltype(&::avahi_entry_group_commit) entry_group_commit;
    decltype(&::avahi_entry_group_reset) entry_group_reset;
    decltype(&::avahi_entry_group_is_empty) entry_group_is_empty;
    decltype(&::avahi_entry_group_get_client) entry_group_get_client;
    decltype(&::avahi_alternative_service_name) alternative_service_name;
    decltype(&::avahi_strerror) strerror;
    decltype(&::avahi_free) free;
};
// All null until load_avahi has found every function, so nothing in it may be called before that
// has returned true.
avahi_t avahi{};

// Takes the function's type from the field to fill, and leaves null there when the library has no
// such name.
template <typename Function>
bool find(void* library, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(dlsym(library, name));
    return *function != nullptr;
}

// Loads the library once; false (after saying why) where it is not installed.
bool load_avahi() {
    // Outlasts a stop, so a later start uses the library already loaded. A failed load is not
    // remembered and is tried again at the next start.
    static bool loaded = false;
    if (loaded) return true;
    void* const library = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("Zeroconf: couldn't load libavahi-client (%s) - '%s' is not announced\n", dlerror(),
                    announcer.name);
        return false;
    }
    // Filled apart from the shared table, which so never holds part of a set. The && chain stops
    // at the first name that is missing, and that is the one dlerror tells of below.
    avahi_t found{};
    const bool all =
        find(library, "avahi_threaded_poll_new", &found.threaded_poll_new) &&
        find(library, "avahi_threaded_poll_get", &found.threaded_poll_get) &&
        find(library, "avahi_threaded_poll_start", &found.threaded_poll_start) &&
        find(library, "avahi_threaded_poll_stop", &found.threaded_poll_stop) &&
        find(library, "avahi_threaded_poll_free", &found.threaded_poll_free) &&
        find(library, "avahi_client_new", &found.client_new) && find(library, "avahi_client_free", &found.client_free) &&
        find(library, "avahi_client_errno", &found.client_errno) &&
        find(library, "avahi_entry_group_new", &found.entry_group_new) &&
        find(library, "avahi_entry_group_add_service", &found.entry_group_add_service) &&
        find(library, "avahi_entry_group_commit", &found.entry_group_commit) &&
        find(library, "avahi_entry_group_reset", &found.entry_group_reset) &&
        find(library, "avahi_entry_group_is_empty", &found.entry_group_is_empty) &&
        find(library, "avahi_entry_group_get_client", &found.entry_group_get_client) &&
        find(library, "avahi_alternative_service_name", &found.alternative_service_name) &&
        find(library, "avahi_strerror", &found.strerror) && find(library, "avahi_free", &found.free);
    if (!all) {
        std::printf("Zeroconf: libavahi-client lacks a function (%s) - '%s' is not announced\n", dlerror(),
                    announcer.name);
        dlclose(library);
        return false;
    }
    // From here on the library stays open, because the table points into it.
    avahi = found;
    loaded = true;
    return true;
}

// Keeps at most 63 bytes and the end. After a cut, name[length] is the first byte dropped: with a
// two-byte character at bytes 62 and 63, byte 63 is a continuation byte, so length goes back to 62
// and the whole character is left out. A name that fits has its NUL at that place and loses
// nothing.
void copy_name(const char* name) {
    std::size_t length = std::strlen(name);
    if (length >= kNameSize) length = kNameSize - 1;
    // Not inside a UTF-8 sequence.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0U) == 0x80U) --length;
    std::memcpy(announcer.name, name, length);
    announcer.name[length] = '\0';
}

// The name is taken (by another host, or another service here): Avahi's next one ("… #2").
void take_alternative_name() {
    // The new string is the caller's to release, through Avahi's own free and only after copy_name
    // has taken its bytes.
    char* const next = avahi.alternative_service_name(announcer.name);
    report_line("Zeroconf: the name '%s' is taken - announcing as '%s'\n", announcer.name, next);
    trace_flush();  // nothing else on Avahi's thread flushes its lines
    copy_name(next);
    avahi.free(next);
}

// Declared ahead because the two functions need each other: publish hands this one to the new
// group, and this one calls publish after a collision.
void group_changed(AvahiEntryGroup* group, AvahiEntryGroupState state, void* /*unused*/);

// The client is a parameter because this can run before announcer.client is set. The group is made
// at the first call and used again, emptied, at later ones.
void publish(AvahiClient* client) {
    if (announcer.group == nullptr) announcer.group = avahi.entry_group_new(client, group_changed, nullptr);
    if (announcer.group == nullptr) {
        report_line("Zeroconf: couldn't announce - %s\n", avahi.strerror(avahi.client_errno(client)));
        trace_flush();
        return;
    }
    // Starting as a collision makes the loop run at least once. A name that clashes with a service
    // on this machine is refused by the call itself, so the next name is tried until one is
    // accepted or a different error ends the loop.
    int status = AVAHI_ERR_COLLISION;
    while (status == AVAHI_ERR_COLLISION) {
        // The two nulls after the type leave the domain and the host to the daemon's defaults. The
        // last null ends the list of TXT strings and has to stay last.
        status = avahi.entry_group_add_service(announcer.group, announcer.interface, announcer.protocol,
                                               AvahiPublishFlags{}, announcer.name, kServiceType, nullptr, nullptr,
                                               announcer.port, kTxtVersion, kOscVersion, nullptr);
        if (status == AVAHI_ERR_COLLISION) take_alternative_name();
    }
    // A commit that succeeds only begins the registration. Whether the name holds on the network
    // is told later, through group_changed.
    if (status >= 0) status = avahi.entry_group_commit(announcer.group);
    if (status < 0) {
        report_line("Zeroconf: couldn't announce - %s\n", avahi.strerror(status));
        trace_flush();
    }
}

void group_changed(AvahiEntryGroup* group, AvahiEntryGroupState state, void* /*unused*/) {
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            report_line("Zeroconf: announced as '%s' (%s, port %u)\n", announcer.name, kServiceType,
                        unsigned{announcer.port});
            trace_flush();
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            take_alternative_name();
            // The group still holds the entry under the old name, so it is emptied before publish
            // adds the service under the new one.
            avahi.entry_group_reset(group);
            publish(avahi.entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            report_line("Zeroconf: the announcement failed - %s\n",
                        avahi.strerror(avahi.client_errno(avahi.entry_group_get_client(group))));
            trace_flush();
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING: break;
    }
}

void client_changed(AvahiClient* client, AvahiClientState state, void* /*unused*/) {
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Again after the host's own name changed: the records are published anew.
            if (announcer.group == nullptr || avahi.entry_group_is_empty(announcer.group) != 0) publish(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host's own records are not settled in these states, so the service is taken
            // back. An emptied group is also what makes the next running state publish again.
            if (announcer.group != nullptr) avahi.entry_group_reset(announcer.group);
            break;
        case AVAHI_CLIENT_FAILURE:
            // Failed at once (no daemon) is said by start_announcement; this is the daemon lost later.
            if (announcer.client != nullptr) {
                report_line("Zeroconf: lost the Avahi daemon (%s) - no longer announced\n",
                            avahi.strerror(avahi.client_errno(client)));
                trace_flush();
            }
            break;
        case AVAHI_CLIENT_CONNECTING: break;
    }
}

// Compares family and address, not port or scope. An interface can be listed without an address,
// hence the null test. What is not IPv4 is read as IPv6, so b has to be of one of these two
// families.
bool same_address(const sockaddr* a, const socket_address_t& b) {
    if (a == nullptr || a->sa_family != b.any.sa_family) return false;
    if (a->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == b.v4.sin_addr.s_addr;
    }
    return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, &b.v6.sin6_addr) != 0;
}

// A family other than the two, such as AF_UNSPEC when no address was bound, counts as every
// address. This keeps such values away from interface_of.
bool is_every_address(const socket_address_t& address) {
    if (address.any.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&address.v6.sin6_addr) != 0;
    return address.any.sa_family != AF_INET || address.v4.sin_addr.s_addr == htonl(INADDR_ANY);
}

// The interface that holds `address` (a link-local one names it), or AVAHI_IF_UNSPEC where none
// does (the bind will then fail).
AvahiIfIndex interface_of(const socket_address_t& address) {
    // For a link-local address the scope id is the interface's index already, so no search is
    // needed.
    if (address.any.sa_family == AF_INET6 && address.v6.sin6_scope_id != 0) {
        return static_cast<AvahiIfIndex>(address.v6.sin6_scope_id);
    }
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return AVAHI_IF_UNSPEC;
    AvahiIfIndex found = AVAHI_IF_UNSPEC;
    for (const ifaddrs* one = all; one != nullptr && found == AVAHI_IF_UNSPEC; one = one->ifa_next) {
        if (same_address(one->ifa_addr, address)) {
            const unsigned index = if_nametoindex(one->ifa_name);
            // Index 0 means that the name is no longer known; the search then goes on with the
            // next entry.
            if (index != 0) found = static_cast<AvahiIfIndex>(index);
        }
    }
    freeifaddrs(all);
    return found;
}

// Also undoes a start that got only part of the way, hence the null tests. The client goes first
// because it still uses the poll object, and Avahi's thread must not be running by then.
void forget() {
    if (announcer.client != nullptr) avahi.client_free(announcer.client);  // frees the group too
    if (announcer.poll != nullptr) avahi.threaded_poll_free(announcer.poll);
    announcer.client = nullptr;
    announcer.group = nullptr;
    announcer.poll = nullptr;
}

}  // namespace

int32_t check_announce_name(const char* name) {
    // What Avahi takes for a service name: one label, 1 to 63 bytes.
    if (name[0] != '\0' && std::strlen(name) < kNameSize) return 0;
    std::printf("ERROR: --announce-name '%s' is not a service name - give 1 to %zu bytes\n", name, kNameSize - 1);
    return -1;
}

void prepare_announcement(const char* name, int32_t port, const socket_address_t& bound) {
    announcer.wanted = true;
    announcer.port = static_cast<uint16_t>(port);
    if (!is_every_address(bound)) {
        announcer.interface = interface_of(bound);
        announcer.protocol = is_ipv6(bound) ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET;
    }
    if (name != nullptr) {
        copy_name(name);
        return;
    }
    char host[kNameSize] = "localhost";
    if (gethostname(host, sizeof host) != 0) std::strcpy(host, "localhost");
    // A host name that was cut to fit may come without its NUL.
    host[sizeof host - 1] = '\0';
    // The default start has 18 bytes and the host at most 63, so their 81 bytes and the NUL fit in
    // 128. copy_name then cuts the whole to 63, which leaves room for 45 bytes of the host.
    char full[2 * kNameSize];
    std::snprintf(full, sizeof full, "%s%s", kDefaultNameStart, host);
    copy_name(full);
}

void start_announcement() {
    if (!announcer.wanted || announcer.poll != nullptr) return;
    if (!load_avahi()) return;
    announcer.poll = avahi.threaded_poll_new();
    int error = 0;
    // client_changed can already run inside client_new, on this thread, and publish from there.
    // The poll thread is started only afterwards, so the two don't touch the record at the same
    // time.
    AvahiClient* const client =
        announcer.poll == nullptr
            ? nullptr
            : avahi.client_new(avahi.threaded_poll_get(announcer.poll), AvahiClientFlags{}, client_changed, nullptr,
                               &error);
    if (client == nullptr) {
        std::printf("Zeroconf: couldn't reach the Avahi daemon (%s) - '%s' is not announced\n",
                    avahi.strerror(error), announcer.name);
        forget();
        return;
    }
    announcer.client = client;
    if (avahi.threaded_poll_start(announcer.poll) < 0) {
        std::printf("Zeroconf: couldn't start Avahi's thread - '%s' is not announced\n", announcer.name);
        forget();
    }
}

void stop_announcement() {
    if (announcer.poll == nullptr) return;
    // This waits for the thread to end, so it must not be called from one of Avahi's callbacks.
    avahi.threaded_poll_stop(announcer.poll);
    // Freeing the client withdraws the service: the daemon sends its goodbye.
    forget();
}
