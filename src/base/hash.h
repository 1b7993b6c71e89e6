// The stable hash of a text, the same on every device and every run.
#pragma once

#include <stdint.h>

namespace kelv {
// Hash of the text's UTF-16 code units; 0 or ERR_INVALID_ARG, no message.
int32_t stable_hash(const char *text, int32_t *out);
}  // namespace kelv
