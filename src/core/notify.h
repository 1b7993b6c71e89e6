// Change notification.
#pragma once

#include <stdint.h>

// Sends one change event to the host's callback, if one is set. The texts
// must stay valid until fire returns; never pass a map's own key.
void fire(int32_t scope, const char *container, const char *key, int32_t kind);
