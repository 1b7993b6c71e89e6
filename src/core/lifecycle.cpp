#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"

void kelv_init_once() {
    if (G.initialised) return;
    memset(&G, 0, sizeof G);
    scope_init(&G.scopes[0]);
    scope_init(&G.scopes[1]);
    G.initialised = 1;
}

int32_t kelv_enter_change() {
    kelv_enter_read();
    if (G.host_depth > 0) return kelv_err(ERR_INVALID_ARG, "not allowed inside a host callback");
    return OK;
}

void kelv_enter_read() {
    kelv_init_once();
    kelv_clear_err();
}

// Everything released here is owned by the state record or by the basics, so
// the shutdown needs nothing from the features.
KELV_EXPORT void kelv_shutdown(void) {
    if (!G.initialised || G.host_depth > 0) return;
    scope_free(&G.scopes[0]);
    scope_free(&G.scopes[1]);
    for (char *&blob : G.mem_blob) {
        kelv_free(blob);
        blob = nullptr;
    }
    schema_rows_free(&G.schema);
    kelv_warnings_free();
    kelv_ret_free();
    G.initialised = 0;
}
