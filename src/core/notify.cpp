#include "store/notify.h"

#include "util/api.h"
#include "util/error.h"
#include "util/reentry.h"
#include "util/state.h"

void fire(int32_t scope, const char *container, const char *key, int32_t kind) {
    if (!G.change_cb) return;
    char *held = kelv_ret_hold(container, key);
    {
        HostCallScope in_host;
        G.change_cb(G.change_user, scope, container, key, kind);
    }
    kelv_ret_restore(held);
}

KELV_EXPORT int32_t kelv_set_change_cb(kelv_change_cb cb, void *user) {
    kelv_init_once();
    G.change_cb = cb;
    G.change_user = user;
    return OK;
}

KELV_EXPORT int32_t kelv_arm_destructive(int32_t on) {
    kelv_init_once();
    G.armed = on ? 1 : 0;
    return OK;
}

KELV_EXPORT int32_t kelv_is_armed(void) {
    kelv_init_once();
    return G.armed;
}
