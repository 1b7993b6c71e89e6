// The one process-global state record and its lazy initialisation.
#pragma once

#include <stdint.h>

#include "kelv.h"
#include "store/scope.h"

struct kelv_state {
    scope_rec scopes[2];          // [0] LOCAL, [1] ROAMING
    const kelv_backend *backend;  // the backend in force, or none
    kelv_backend mem_backend;     // the built-in memory backend's record
    char *mem_blob[2];            // the memory backend's blob per scope
    int32_t mem_backend_on;
    kelv_change_cb change_cb;
    void *change_user;
    kelv_uuid_cb uuid_cb;
    void *uuid_user;
    int32_t uuid_counter_on;
    int64_t uuid_counter;
    int32_t armed;
    int32_t initialised;
};

extern kelv_state G;

void kelv_init_once();

inline bool valid_scope(int32_t scope) { return (uint32_t)scope <= 1u; }
inline const char *scope_name(int32_t scope) { return scope == 0 ? "local" : "roaming"; }
