/* Preloaded into the proxy by virtual_ports_test.py: the first client the process names is named
 * 300 ms late, so that proxies started together all look for a client of their name before any
 * of them has it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>

typedef struct _snd_seq snd_seq_t;

int snd_seq_set_client_name(snd_seq_t* seq, const char* name) {
    static int named = 0;
    int (*real)(snd_seq_t*, const char*) = (int (*)(snd_seq_t*, const char*))dlsym(RTLD_NEXT, "snd_seq_set_client_name");
    if (!named) {
        named = 1;
        usleep(300000);
    }
    return real(seq, name);
}
