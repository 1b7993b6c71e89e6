#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"
#include "model/compact.h"
#ifdef KELV_TESTING
#include "base/kelv_testing.h"
#endif

namespace kelv {
void init_once() {
    if (G.initialised) return;
    memset(&G, 0, sizeof G);
    scope_init(&G.scopes[0]);
    scope_init(&G.scopes[1]);
    G.initialised = 1;
}

int32_t enter_change() {
    enter_read();
    if (G.host_depth > 0) return set_error(ERR_INVALID_ARG, "not allowed inside a host callback");
    // The start of a change call is the one moment nothing of ours points
    // into the maps: a scope whose arena is mostly dead moves here. A copy
    // that runs out of memory just leaves it as it was.
    for (scope_rec &s : G.scopes)
        if (scope_mostly_dead(&s)) scope_compact(&s);
    return OK;
}

void enter_read() {
    init_once();
    clear_error();
}
}  // namespace kelv

using namespace kelv;

// Everything released here is owned by the state record or by the basics, so
// the shutdown needs nothing from the features.
KELV_EXPORT void kelv_shutdown(void) {
    if (!G.initialised || G.host_depth > 0) return;
    scope_free(&G.scopes[0]);
    scope_free(&G.scopes[1]);
    for (char *&blob : G.mem_blob) {
        mem_free(blob);
        blob = nullptr;
    }
    schema_rows_free(&G.schema);
    free_warnings();
    ret_free();
    G.initialised = 0;
}

#ifdef KELV_TESTING
KELVTEST_API long kelvtest_idle_bytes(int scope) {
    if (!valid_scope(scope)) return -1;
    init_once();
    return (long)arena_use(G.scopes[scope].arena).idle;
}

KELVTEST_API void kelvtest_flat_hash(int on) { om_testing_flat_hash(on); }
#endif
