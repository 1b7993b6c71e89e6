/*
 * Reports changes to the host and keeps the flag that destructive operations test through
 * check_armed. fire runs the callback with host_depth raised, so change calls made from inside it
 * are refused.
 */
#include "core/notify.h"

#include "base/api.h"
#include "base/error.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"

namespace kelv {
void fire(int32_t scope, const char *container, const char *key, int32_t kind) {
    if (!G.change_cb) return;
    // Must come before the callback, whose reads could otherwise free the text that container or
    // key points into.
    char *held = ret_hold(container, key);
    {
        HostCallScope in_host;
        G.change_cb(G.change_user, scope, container, key, kind);
    }
    ret_restore(held);
}

int32_t check_armed() {
    if (G.armed) return OK;
    return set_error(ERR_NOT_ARMED,
                     "destructive export refused: call kelv_arm_destructive(1) first");
}
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_set_change_cb(kelv_change_cb cb, void *user) {
    init_once();
    G.change_cb = cb;
    G.change_user = user;
    return OK;
}

KELV_EXPORT int32_t kelv_arm_destructive(int32_t on) {
    init_once();
    // Any nonzero value is stored as 1.
    G.armed = on ? 1 : 0;
    return OK;
}

KELV_EXPORT int32_t kelv_is_armed(void) {
    init_once();
    return G.armed;
}
