// The entry guards every exported function starts with, and the re-entrancy
// rule: while a host callback runs, the store is read-only. Calls that would
// change the store or its persistence are refused, so no running operation
// ever sees its maps change underneath it.
#pragma once

#include <stdint.h>

#include "core/state.h"

namespace kelv {
// Brackets one call out to the host (change, identifier or backend callback).
struct HostCallScope {
    HostCallScope() { ++G.host_depth; }
    ~HostCallScope() { --G.host_depth; }
    HostCallScope(const HostCallScope &) = delete;
    HostCallScope &operator=(const HostCallScope &) = delete;
};

// Entry of a function that changes state: lazy initialisation, clearing of
// the last error, and the refusal inside a callback. Returns OK or
// ERR_INVALID_ARG with "not allowed inside a host callback".
int32_t enter_change();
// Entry of a function that reads (allowed inside a callback): lazy
// initialisation and clearing of the last error. Reads documented to keep
// the last error call init_once alone.
void enter_read();
}  // namespace kelv
