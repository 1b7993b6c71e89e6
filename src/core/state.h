// The one process-global state record, its lazy set-up and the shutdown.
#pragma once

#include <stdint.h>

#include "core/schema_rows.h"
#include "kelv.h"
#include "model/scope.h"

namespace kelv {
struct state_rec {
    scope_rec scopes[2];          // [0] LOCAL, [1] ROAMING
    const kelv_backend *backend;  // the backend in force, or none
    kelv_backend mem_backend;     // the built-in memory backend's record
    char *mem_blob[2];            // the memory backend's blob per scope
    size_t mem_blob_len[2];       // and its length
    int32_t mem_backend_on;
    kelv_change_cb change_cb;
    void *change_user;
    kelv_uuid_cb uuid_cb;
    void *uuid_user;
    int32_t uuid_counter_on;
    int64_t uuid_counter;
    int32_t armed;
    schema_rows schema;  // the loaded settings manifest, if any
    char *ret;           // the returned-text slot
    size_t ret_room;     // bytes ret_copy may reuse in it (0: none)
    size_t ret_len;      // its text's length, once measured (ret_len_known)
    int32_t ret_len_known;
    int32_t host_depth;  // host callbacks currently running
    int32_t initialised;
};

extern state_rec G;

void init_once();
}  // namespace kelv
