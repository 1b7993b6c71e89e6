// Words read from bytes at any address, as the hashes and the text scans
// read them: memcpy, which compilers turn into one load.
#pragma once

#include <stdint.h>
#include <string.h>

namespace kelv {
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
}  // namespace kelv
