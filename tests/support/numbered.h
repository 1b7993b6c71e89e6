// Numbered names ("k0", "k1", ...) for tests that fill maps and containers.
#pragma once

#include <string>

// Appends instead of prepending the prefix to a temporary: GCC 12 at -O3
// misreads the inlined prepend as an overlapping copy (-Wrestrict, GCC bug
// 105329).
inline std::string numbered(const char *prefix, long n) {
    std::string name(prefix);
    name += std::to_string(n);
    return name;
}
