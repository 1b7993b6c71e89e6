// Change notification and the arming of destructive operations.
#pragma once

#include <stdint.h>

namespace kelv {
// Sends one change event to the host's callback, if one is set. The texts
// must stay valid until fire returns; never pass a map's own key.
void fire(int32_t scope, const char *container, const char *key, int32_t kind);

// OK when destructive operations are armed, else ERR_NOT_ARMED with the
// message that tells the host how to arm them.
int32_t check_armed();
}  // namespace kelv
