#pragma once
#include <stdint.h>

namespace bench {
// Resident bytes of this process, from /proc/self/statm.
int64_t resident_bytes();
}  // namespace bench
