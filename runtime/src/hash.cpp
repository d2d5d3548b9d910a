/* Hashing of byte strings, str data and pointers.

   Byte data is hashed with SipHash-1-3 under a 128-bit key, the first 16
   bytes of _Tal_HashSecret. The secret is set once per process, on first
   use or at start-up, whichever comes first: from the setting
   TALVOHASHSEED (an integer from 0 to 4294967295; 0 leaves the secret zero,
   so hashes are the same in every run; "random" or no setting asks the
   system for random bytes). The last 8 bytes of the secret are a salt that
   other libraries (the XML parser) may use. */
#include "Tal.h"
#include "internal/unicode.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

_Tal_HashSecret_t _Tal_HashSecret;

namespace {

bool hash_secret_ready = false;

/* Expands a 32-bit seed into the secret with a linear congruential
   generator, so a seed always gives the same key. */
void hash_fill_from_seed(unsigned long seed) {
    for (size_t i = 0; i < sizeof(_Tal_HashSecret.uc); i++) {
        seed = seed * 214013UL + 2531011UL;
        _Tal_HashSecret.uc[i] = (unsigned char)((seed >> 16) & 0xff);
    }
}

bool hash_fill_random() {
    unsigned char *p = _Tal_HashSecret.uc;
    size_t left = sizeof(_Tal_HashSecret.uc);
    while (left > 0) {
        ssize_t n = getrandom(p, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    if (left == 0) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (left > 0) {
        ssize_t n = read(fd, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    close(fd);
    return left == 0;
}

/* Reads TALVOHASHSEED: 1 with *seed set, 0 for random, -1 when invalid. */
int hash_seed_setting(unsigned long *seed) {
    const char *text = getenv("TALVOHASHSEED");
    if (text == nullptr || *text == '\0' || strcmp(text, "random") == 0) return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > 4294967295ULL) return -1;
    *seed = (unsigned long)value;
    return 1;
}

inline uint64_t rotl64(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

#define SIP_ROUND(v0, v1, v2, v3) \
    do { \
        v0 += v1; \
        v1 = rotl64(v1, 13); \
        v1 ^= v0; \
        v0 = rotl64(v0, 32); \
        v2 += v3; \
        v3 = rotl64(v3, 16); \
        v3 ^= v2; \
        v0 += v3; \
        v3 = rotl64(v3, 21); \
        v3 ^= v0; \
        v2 += v1; \
        v1 = rotl64(v1, 17); \
        v1 ^= v2; \
        v2 = rotl64(v2, 32); \
    } while (0)

/* SipHash with one compression and three finalisation rounds. */
uint64_t siphash13(uint64_t k0, uint64_t k1, const void *src, size_t len) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    const uint8_t *in = (const uint8_t *)src;
    uint64_t b = (uint64_t)len << 56;
    size_t blocks = len / 8;
    for (size_t i = 0; i < blocks; i++) {
        uint64_t m;
        memcpy(&m, in + i * 8, 8); /* little-endian machine */
        v3 ^= m;
        SIP_ROUND(v0, v1, v2, v3);
        v0 ^= m;
    }
    const uint8_t *tail = in + blocks * 8;
    uint64_t t = 0;
    for (size_t i = 0; i < (len & 7); i++) t |= (uint64_t)tail[i] << (8 * i);
    b |= t;
    v3 ^= b;
    SIP_ROUND(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    SIP_ROUND(v0, v1, v2, v3);
    SIP_ROUND(v0, v1, v2, v3);
    SIP_ROUND(v0, v1, v2, v3);
    return (v0 ^ v1) ^ (v2 ^ v3);
}

Tal_hash_t hash_bytes_keyed(const void *src, Tal_ssize_t len) {
    _TalHash_EnsureSecret();
    Tal_hash_t x = (Tal_hash_t)siphash13(_Tal_HashSecret.siphash.k0, _Tal_HashSecret.siphash.k1, src, (size_t)len);
    return x == -1 ? -2 : x;
}

}  // namespace

void _TalHash_EnsureSecret() {
    if (hash_secret_ready) return;
    hash_secret_ready = true;
    unsigned long seed = 0;
    int setting = hash_seed_setting(&seed);
    if (setting < 0) {
        fprintf(stderr, "TALVOHASHSEED must be \"random\" or an integer in range [0; 4294967295]; "
                        "using random hashing\n");
        setting = 0;
    }
    if (setting > 0) {
        if (seed == 0)
            memset(&_Tal_HashSecret, 0, sizeof(_Tal_HashSecret));
        else
            hash_fill_from_seed(seed);
    } else if (!hash_fill_random()) {
        Tal_FatalError("failed to get random numbers to initialize the hash secret");
    }
}

Tal_hash_t _Tal_HashBytes(const void *src, Tal_ssize_t len) {
    if (len <= 0) return 0;
    return hash_bytes_keyed(src, len);
}

Tal_hash_t Tal_HashBuffer(const void *ptr, Tal_ssize_t len) { return _Tal_HashBytes(ptr, len); }

/* Pointers are aligned: rotating the low bits away spreads them over the
   table. */
Tal_hash_t Tal_HashPointer(const void *ptr) {
    size_t y = (size_t)ptr;
    y = (y >> 4) | (y << (8 * SIZEOF_VOID_P - 4));
    Tal_hash_t x = (Tal_hash_t)y;
    return x == -1 ? -2 : x;
}

namespace {
Tal_hash_t hash_funcdef_hash(const void *src, Tal_ssize_t len) { return _Tal_HashBytes(src, len); }
TalHash_FuncDef hash_funcdef = {hash_funcdef_hash, "siphash13", 64, 128};
}  // namespace

TalHash_FuncDef *TalHash_GetFuncDef(void) { return &hash_funcdef; }
