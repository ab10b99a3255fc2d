// A preload for bench/same_bytes.py: getrandom(2) answers a fixed stream, so that two builds
// draw the same key, identifiers and digits. Never for a real service.
#define _GNU_SOURCE
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
static uint64_t state = 0x9e3779b97f4a7c15ull;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
    (void)flags;
    pthread_mutex_lock(&mu);
    unsigned char* p = buf;
    for (size_t i = 0; i < len; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        p[i] = (unsigned char)(state >> 24);
    }
    pthread_mutex_unlock(&mu);
    return (ssize_t)len;
}
