/*
 * Announces the proxy's port on the local network as an _osc._udp service through the Avahi
 * daemon. prepare_announcement sets the name and port, start_announcement then opens the client
 * and its thread, and stop_announcement ends both; without the first, the second does nothing.
 * Publishing is driven by Avahi's callbacks: a running client leads to publish, and a name
 * collision picks another name and publishes again. The callbacks and these calls share the one
 * announcer record.
 */
#include "announce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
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
    // Holds the alternative after a collision, so a stop and a new start go on with that name
    // unless prepare_announcement sets it again.
    char name[kNameSize] = {};
    uint16_t port = 0;
    // Non-null from a start until forget(); start_announcement and stop_announcement test it to
    // tell whether there is anything to do.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
};
announcer_t announcer;

// Stores at most 63 bytes of name. The cut moves back while the first dropped byte continues a
// character: 62 ASCII letters and a two-byte "é" make 64 bytes, length becomes 63, name[63] is the
// second byte of "é", so 62 bytes are kept. An uncut name ends at its NUL, where the loop stops at
// once.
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
    char* const next = avahi_alternative_service_name(announcer.name);
    // Reported before copy_name, which overwrites the old name shown here.
    report_line("Zeroconf: the name '%s' is taken - announcing as '%s'\n", announcer.name, next);
    trace_flush();  // nothing else on Avahi's thread flushes its lines
    copy_name(next);
    avahi_free(next);
}

// Declared ahead because publish registers it as the group's callback and it calls publish again
// on a collision.
void group_changed(AvahiEntryGroup* group, AvahiEntryGroupState state, void* /*unused*/);

// Takes the client as a parameter because the first call can come from inside avahi_client_new,
// when announcer.client is still null.
void publish(AvahiClient* client) {
    if (announcer.group == nullptr) announcer.group = avahi_entry_group_new(client, group_changed, nullptr);
    if (announcer.group == nullptr) {
        report_line("Zeroconf: couldn't announce - %s\n", avahi_strerror(avahi_client_errno(client)));
        trace_flush();
        return;
    }
    // Starts as a collision so that the loop runs at least once. This catches names already taken
    // at the local daemon; a clash with another host shows up later, in group_changed.
    int status = AVAHI_ERR_COLLISION;
    while (status == AVAHI_ERR_COLLISION) {
        // Unspecified interface and protocol mean all of them; the null domain and host stand for
        // the defaults, and the last null ends the TXT list.
        status = avahi_entry_group_add_service(announcer.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               AvahiPublishFlags{}, announcer.name, kServiceType, nullptr, nullptr,
                                               announcer.port, kTxtVersion, kOscVersion, nullptr);
        if (status == AVAHI_ERR_COLLISION) take_alternative_name();
    }
    if (status >= 0) status = avahi_entry_group_commit(announcer.group);
    if (status < 0) {
        report_line("Zeroconf: couldn't announce - %s\n", avahi_strerror(status));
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
            // Drops the entries under the old name; without this, publish would add the new name
            // beside them.
            avahi_entry_group_reset(group);
            publish(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            report_line("Zeroconf: the announcement failed - %s\n",
                        avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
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
            if (announcer.group == nullptr || avahi_entry_group_is_empty(announcer.group) != 0) publish(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // Leaves the group empty but allocated, which is what makes the next RUNNING state
            // publish again.
            if (announcer.group != nullptr) avahi_entry_group_reset(announcer.group);
            break;
        case AVAHI_CLIENT_FAILURE:
            // Failed at once (no daemon) is said by start_announcement; this is the daemon lost later.
            if (announcer.client != nullptr) {
                report_line("Zeroconf: lost the Avahi daemon (%s) - no longer announced\n",
                            avahi_strerror(avahi_client_errno(client)));
                trace_flush();
            }
            break;
        case AVAHI_CLIENT_CONNECTING: break;
    }
}

void forget() {
    // The client goes before the poll, since it still has watches and timers registered there.
    if (announcer.client != nullptr) avahi_client_free(announcer.client);  // frees the group too
    if (announcer.poll != nullptr) avahi_threaded_poll_free(announcer.poll);
    announcer.client = nullptr;
    announcer.group = nullptr;
    announcer.poll = nullptr;
}

}  // namespace

int32_t check_announce_name(const char* name) {
    if (avahi_is_valid_service_name(name) != 0) return 0;
    std::printf("ERROR: --announce-name '%s' is not a service name - give 1 to %zu bytes\n", name, kNameSize - 1);
    return -1;
}

void prepare_announcement(const char* name, int32_t port) {
    announcer.wanted = true;
    announcer.port = static_cast<uint16_t>(port);
    if (name != nullptr) {
        copy_name(name);
        return;
    }
    char host[kNameSize] = "localhost";
    // A failed call may leave the buffer in any state, so the fallback is written again; the next
    // line covers a host name cut without its NUL.
    if (gethostname(host, sizeof host) != 0) std::strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    // Room for the whole text: 18 bytes of prefix and up to 63 of host make 81 of 128. copy_name
    // then cuts it to 63, keeping at most 45 bytes of the host name.
    char full[2 * kNameSize];
    std::snprintf(full, sizeof full, "%s%s", kDefaultNameStart, host);
    copy_name(full);
}

void start_announcement() {
    if (!announcer.wanted || announcer.poll != nullptr) return;
    announcer.poll = avahi_threaded_poll_new();
    int error = 0;
    AvahiClient* const client =
        announcer.poll == nullptr
            ? nullptr
            : avahi_client_new(avahi_threaded_poll_get(announcer.poll), AvahiClientFlags{}, client_changed, nullptr,
                               &error);
    if (client == nullptr) {
        std::printf("Zeroconf: couldn't reach the Avahi daemon (%s) - '%s' is not announced\n",
                    avahi_strerror(error), announcer.name);
        forget();
        return;
    }
    // Set before the thread starts, so callbacks on that thread see it and can report a daemon
    // lost later.
    announcer.client = client;
    if (avahi_threaded_poll_start(announcer.poll) < 0) {
        std::printf("Zeroconf: couldn't start Avahi's thread - '%s' is not announced\n", announcer.name);
        forget();
    }
}

void stop_announcement() {
    if (announcer.poll == nullptr) return;
    // Stopping first waits for Avahi's thread to end, so no callback can be using the record while
    // forget() clears it.
    avahi_threaded_poll_stop(announcer.poll);
    // Freeing the client withdraws the service: the daemon sends its goodbye.
    forget();
}
