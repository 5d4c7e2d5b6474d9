// liblo as a receiver: lo_server_dispatch_data on a server with a method per address of the
// proxy's namespace. The server is never sent anything.
#include <lo/lo.h>
#include <stdlib.h>  // mkdtemp
#include <unistd.h>  // rmdir, unlink

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checksum.h"
#include "decoders.h"

namespace bench {
namespace {

int g_lo_errors = 0;

void on_error(int /*num*/, const char* /*msg*/, const char* /*where*/) { ++g_lo_errors; }

void checksum_args(const char* types, lo_arg** argv, int argc) {
    for (int i = 0; i < argc; ++i) {
        const lo_arg* a = argv[i];
        switch (types[i]) {
            case 'i': arg_int(a->i); break;
            case 'f': arg_float(a->f); break;
            case 's': case 'S': arg_string(&a->s); break;
            case 'b':
                arg_blob(reinterpret_cast<const uint8_t*>(&a->blob.data),
                         static_cast<uint32_t>(a->blob.size));
                break;
            case 'h': arg_long(a->h); break;
            case 'd': arg_double(a->d); break;
            case 'c': arg_char(a->c); break;
            case 'm': arg_midi(a->m[0], a->m[1], a->m[2]); break;
            default: break;
        }
    }
}

// A method registered for one exact address; user_data carries the leaf's identity.
int on_exact(const char* /*path*/, const char* types, lo_arg** argv, int argc, lo_message /*msg*/,
             void* user_data) {
    begin_message(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_data)));
    checksum_args(types, argv, argc);
    return 0;  // handled: liblo stops looking
}

// liblo's method paths are exact strings, so /mcmpp/<kind>/<anything> is one catch-all method
// (path NULL) that matches the prefix by hand, in the namespace's position in the method list.
// Returning 1 lets liblo go on to the methods registered after it.
int on_mcmpp(const char* path, const char* types, lo_arg** argv, int argc, lo_message /*msg*/,
             void* /*user_data*/) {
    if (std::strncmp(path, "/mcmpp/", 7) != 0) return 1;
    const char* kind = path + 7;
    for (uint32_t k = 0; k < 6; ++k) {
        const size_t n = std::strlen(kMcmppKinds[k]);
        if (std::strncmp(kind, kMcmppKinds[k], n) == 0 && kind[n] == '/' && kind[n + 1] != '\0' &&
            kind[n + 1] != '/') {
            begin_message(kMcmpp | k);
            checksum_args(types, argv, argc);
            return 0;
        }
    }
    return 1;
}

void* as_user_data(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

}  // namespace

LibloDecoder::LibloDecoder() {
    char tmpl[] = "/tmp/kavrel-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("bench liblo: mkdtemp");
        std::abort();
    }
    dir_ = tmpl;
    path_ = dir_ + "/lo.sock";
    lo_server s = lo_server_new_with_proto(path_.c_str(), LO_UNIX, on_error);
    if (s == nullptr) {
        std::fprintf(stderr, "bench liblo: lo_server_new_with_proto(%s, LO_UNIX) failed\n",
                     path_.c_str());
        std::abort();
    }
    server_ = s;
    // Same order as the codec's root table: midi*, mcmpp, then the channels.
    lo_server_add_method(s, "/midi", nullptr, on_exact, as_user_data(kMidi | 0));
    for (uint32_t port = 1; port <= 4; ++port) {
        char path[16];
        std::snprintf(path, sizeof path, "/midi%u", port);
        lo_server_add_method(s, path, nullptr, on_exact, as_user_data(kMidi | port));
    }
    lo_server_add_method(s, nullptr, nullptr, on_mcmpp, nullptr);
    for (uint32_t c = 1; c <= 16; ++c) {
        for (uint32_t e = 0; e < 6; ++e) {
            char path[32];
            std::snprintf(path, sizeof path, "/%u/%s", c, kChannelEvents[e]);
            lo_server_add_method(s, path, nullptr, on_exact,
                                 as_user_data(kChannel | c << 4 | e));
        }
    }
}

LibloDecoder::~LibloDecoder() {
    lo_server_free(static_cast<lo_server>(server_));
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

int LibloDecoder::dispatch(const uint8_t* data, size_t size) {
    // lo_server_dispatch_data takes a non-const pointer; the set-up checks it leaves the bytes
    // as they were.
    const int errors = g_lo_errors;
    const int n = lo_server_dispatch_data(static_cast<lo_server>(server_),
                                          const_cast<uint8_t*>(data), size);
    return (n < 0 || g_lo_errors != errors) ? -1 : 0;
}

}  // namespace bench
