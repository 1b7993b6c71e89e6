// Words read from bytes at any address, as the hashes, the text scans and
// the key comparisons read them: memcpy, which compilers turn into one load.
// And the copy of a short text that every text copy goes through.
#pragma once

#include <stdint.h>
#include <string.h>

namespace kelv {
// The top bit of each byte of a word: set in any byte that is not ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load_u64(const void *p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

inline uint32_t load_u32(const void *p) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Whether the first `len` bytes at a and b are the same, where both hold at
// least that many: words at a time, the last one overlapping, never a byte
// past `len`. Inline, so that a lookup compares its key without a call.
inline bool bytes_equal(const char *a, const char *b, size_t len) {
    if (len >= 8) {
        for (size_t i = 0; i + 8 < len; i += 8)
            if (load_u64(a + i) != load_u64(b + i)) return false;
        return load_u64(a + len - 8) == load_u64(b + len - 8);
    }
    if (len >= 4)
        return load_u32(a) == load_u32(b) && load_u32(a + len - 4) == load_u32(b + len - 4);
    for (size_t i = 0; i < len; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
// memcpy of the short texts most are, without a call: two copies of a fixed
// size that overlap in the middle. Identifiers (36 bytes) and file hashes
// (40) take two of 32; only texts above 64 bytes call memcpy.
inline void bytes_copy(char *to, const char *from, size_t n) {
    // Hides where `from` points from the compiler, which otherwise warns
    // about the branches of other lengths when it copies a literal.
    __asm__("" : "+r"(from));
    if (n >= 16 && n <= 32) {
        memcpy(to, from, 16);
        memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 32 && n <= 64) {
        memcpy(to, from, 32);
        memcpy(to + n - 32, from + n - 32, 32);
    } else if (n > 64) {
        memcpy(to, from, n);
    } else if (n) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}
}  // namespace kelv
