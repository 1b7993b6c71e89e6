#include <string.h>

#include "schema/schema.h"
#include "util/alloc.h"
#include "util/api.h"
#include "util/error.h"
#include "util/reentry.h"
#include "util/state.h"

kelv_state G;
int g_host_depth = 0;

void kelv_init_once() {
    if (G.initialised) return;
    memset(&G, 0, sizeof G);
    scope_init(&G.scopes[0]);
    scope_init(&G.scopes[1]);
    G.initialised = 1;
}

int32_t kelv_enter_change() {
    kelv_init_once();
    kelv_clear_err();
    if (g_host_depth > 0) return kelv_err(ERR_INVALID_ARG, "not allowed inside a host callback");
    return OK;
}

KELV_EXPORT void kelv_shutdown(void) {
    if (!G.initialised || g_host_depth > 0) return;
    scope_free(&G.scopes[0]);
    scope_free(&G.scopes[1]);
    for (char *&blob : G.mem_blob) {
        kelv_free(blob);
        blob = nullptr;
    }
    kelv_schema_free();
    kelv_warnings_free();
    kelv_ret_free();
    G.initialised = 0;
}
