// The destructive operations: they refuse to run until the host arms them.
#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/notify.h"
#include "core/state.h"
#include "model/scope.h"

namespace kelv {
namespace {
// Scope, then container name; resolves a NULL container to "settings".
int32_t check_scope_container(int32_t scope, const char *&container) {
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "bad scope");
    if (!container) container = kDefaultContainer;
    return check_name(container, "container");
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_reset_scope(int32_t scope) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "bad scope");
    if ((rc = check_armed()) != OK) return rc;
    scope_rec *s = &G.scopes[scope];
    omap *cleared[] = {&s->containers,          &s->playlists, &s->playlist_members,
                       &s->members_by_playlist, &s->bookmarks, &s->bookmark_files,
                       &s->item_props,          &s->extra};
    for (omap *m : cleared) om_clear(m);
    quar_clear(s);
    s->load_failed = 0;
    fire(scope, nullptr, nullptr, KELV_CHANGE_RESET);
    return OK;
}

KELV_EXPORT int32_t kelv_reset_container(int32_t scope, const char *container) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_scope_container(scope, container)) != OK) return rc;
    if ((rc = check_armed()) != OK) return rc;
    if (!om_del(&G.scopes[scope].containers, container))
        return set_error(ERR_NO_SUCH_CONTAINER, "no container '%.200s'", container);
    fire(scope, container, nullptr, KELV_CHANGE_RESET);
    return OK;
}

KELV_EXPORT int32_t kelv_clear_where(int32_t scope, const char *container, const char *key_prefix) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_scope_container(scope, container)) != OK ||
        (rc = check_name(key_prefix, "key_prefix")) != OK)
        return rc;
    if ((rc = check_armed()) != OK) return rc;
    scope_rec *s = &G.scopes[scope];
    if (!scope_container(s, container, 0)) return 0;
    // The callback may replace the text the host passed in (it can be a text
    // this library returned), so the walk works on its own copies.
    Owned<char> name(text_copy(container));
    Owned<char> prefix(text_copy(key_prefix));
    if (!name || !prefix) return err_oom();
    size_t plen = strlen(prefix.get());
    int32_t removed = 0;
    omap *c = scope_container(s, name.get(), 0);
    for (int32_t i = om_count(c) - 1; i >= 0; --i) {
        om_entry *e = om_at(c, i);
        if (strncmp(e->key(), prefix.get(), plen) != 0) continue;
        // Removed by its place, not looked up again by its key; the key's
        // text lives until its event is sent.
        Arena *a = c->arena;
        char *key = om_remove_entry(c, e);
        // The container a removal empties goes before the event, as with
        // kelv_remove: a callback that reads sees the removal whole.
        bool emptied = om_count(c) == 0;
        if (emptied) om_del(&s->containers, name.get());
        fire(scope, name.get(), key, KELV_CHANGE_REMOVE);
        om_key_free(a, key);
        ++removed;
        if (emptied) break;
    }
    return removed;
}
