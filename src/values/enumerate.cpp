// Removal of single values and positional enumeration.
#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/notify.h"
#include "core/returned.h"
#include "core/state.h"
#include "model/scope.h"

using namespace kelv;

KELV_EXPORT int32_t kelv_remove(int32_t scope, const char *container, const char *key) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!valid_scope(scope))
        return set_error(ERR_INVALID_ARG, "scope must be 0 (LOCAL) or 1 (ROAMING)");
    if (!container) container = kDefaultContainer;
    // Only the container has a default; a NULL key goes to check_name as it is.
    if ((rc = check_name(container, "container")) != OK || (rc = check_name(key, "key")) != OK)
        return rc;
    scope_rec *s = &G.scopes[scope];
    omap *c = scope_container(s, container, 0);
    if (!c) return set_error(ERR_NO_SUCH_CONTAINER, "no container '%.200s'", container);
    if (!om_del(c, key)) return set_error(ERR_NO_SUCH_KEY, "no key '%.200s'", key);
    // Removing the last key removes the container too, so kelv_container_count no longer counts
    // it. The pointer c must not be used after this line.
    if (om_count(c) == 0) om_del(&s->containers, container);
    // The event is sent last, so a callback reading the store finds both the key and an emptied
    // container gone.
    fire(scope, container, key, KELV_CHANGE_REMOVE);
    return OK;
}

KELV_EXPORT int32_t kelv_key_count(int32_t scope, const char *container) {
    enter_read();
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "bad scope");
    if (!container) container = kDefaultContainer;
    int32_t rc = check_name(container, "container");
    if (rc != OK) return rc;
    // A container that does not exist counts as 0 keys and is not an error, unlike in kelv_remove.
    omap *c = scope_container(&G.scopes[scope], container, 0);
    return c ? om_count(c) : 0;
}

// A bad scope, a bad name, a missing container and an index without an entry all give NULL.
// Positions are those of the moment: a change between two calls can move another key to the same
// index.
KELV_EXPORT const char *kelv_key_at(int32_t scope, const char *container, int32_t index) {
    init_once();
    if (!valid_scope(scope)) return nullptr;
    if (!container) container = kDefaultContainer;
    if (check_name(container, "container") != OK) return nullptr;
    omap *c = scope_container(&G.scopes[scope], container, 0);
    om_entry *e = c ? om_at(c, index) : nullptr;
    return e ? ret_copy(e->key()) : nullptr;
}

KELV_EXPORT int32_t kelv_container_count(int32_t scope) {
    init_once();
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "bad scope");
    return om_count(&G.scopes[scope].containers);
}

KELV_EXPORT const char *kelv_container_at(int32_t scope, int32_t index) {
    init_once();
    if (!valid_scope(scope)) return nullptr;
    // The bound is kelv_container_count; a null entry from om_at becomes a NULL result.
    om_entry *e = om_at(&G.scopes[scope].containers, index);
    return e ? ret_copy(e->key()) : nullptr;
}
