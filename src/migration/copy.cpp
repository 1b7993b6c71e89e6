// The per-item copy from a legacy key to a new key. Nothing is overwritten:
// data already present under the new key wins, and each copy is announced.
#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "core/ids.h"
#include "core/notify.h"
#include "core/state.h"
#include "core/values.h"
#include "migration/migration.h"
#include "model/records.h"
#include "model/scope.h"

namespace kelv {
namespace {
scope_rec *roaming() { return &G.scopes[KELV_SCOPE_ROAMING]; }
scope_rec *local() { return &G.scopes[KELV_SCOPE_LOCAL]; }

const strlist *bookmarks_of(const char *file) {
    return static_cast<const strlist *>(om_get(&roaming()->bookmark_files, file));
}

const bm_rec *bookmark(const char *key) {
    return static_cast<const bm_rec *>(om_get(&roaming()->bookmarks, key));
}

bool has_same_bookmark(const char *file, const bm_rec &like) {
    const strlist *keys = bookmarks_of(file);
    for (int32_t i = 0; keys && i < keys->count; ++i) {
        const bm_rec *b = bookmark(keys->items[i]);
        if (b && b->type == like.type && b->start_ms == like.start_ms && b->end_ms == like.end_ms)
            return true;
    }
    return false;
}

// A key for the copy that names no bookmark yet: a repeating identifier
// source must not make the copy replace a bookmark (the legacy one included).
// OK, the identifier source's code, or ERR_BACKEND when the key is taken.
int32_t new_bookmark_key(char (&key)[kIdSize]) {
    int32_t rc = new_uuid(key, sizeof key);
    if (rc != OK) return rc;
    return bookmark(key) ? ERR_BACKEND : OK;
}

// Files a copy of `like` (taken by value: the identifier source is a host
// call) for `target` under a new key. 1 when copied, ERR_OOM on failure.
int32_t copy_bookmark(bm_rec like, const char *target) {
    char key[kIdSize] = {};
    // Every failed copy is reported as ERR_OOM.
    if (new_bookmark_key(key) != OK) return ERR_OOM;
    OwnedBookmark rec(bm_new(target, like.type, like.start_ms, like.end_ms));
    if (!rec || bm_insert(roaming(), key, rec.get()) != OK) return ERR_OOM;
    rec.release();
    fire(KELV_SCOPE_ROAMING, kBookmarkService, key, KELV_CHANGE_SET);
    return 1;
}

int32_t copy_bookmarks(const char *legacy, const char *target) {
    int32_t copied = 0;
    // The list is looked up afresh each step: inserting may change the maps.
    for (int32_t i = 0;; ++i) {
        const strlist *keys = bookmarks_of(legacy);
        if (!keys || i >= keys->count) return copied;
        const bm_rec *b = bookmark(keys->items[i]);
        if (!b || has_same_bookmark(target, *b)) continue;
        if (copy_bookmark(*b, target) < 0) return ERR_OOM;
        ++copied;
    }
}

// Stores a copy of `v` under container/key of the scope, firing its event.
int32_t copy_value(int32_t scope, const char *container, const char *key, const value_rec *v) {
    if (v->type == T_STR && !v->str_value) return ERR_OOM;
    value_rec *copy = value_copy(v);
    if (!copy) return ERR_OOM;
    return put_value(scope, container, key, copy) == OK ? OK : ERR_OOM;
}

// 1 when the container holds a value under `legacy` and none under `target`
// and it was copied, 0 when there is nothing to copy, ERR_OOM on failure.
int32_t copy_slot(int32_t scope, const char *container, const char *legacy, const char *target) {
    const omap *c = scope_container(&G.scopes[scope], container, 0);
    if (!c) return 0;
    const value_rec *v = static_cast<const value_rec *>(om_get(c, legacy));
    if (!v || om_has(c, target)) return 0;
    return copy_value(scope, container, target, v) == OK ? 1 : ERR_OOM;
}

int32_t copy_playback_values(const char *legacy, const char *target) {
    int32_t copied = 0;
    for (const char *name : kIdContainers) {
        int32_t rc = copy_slot(KELV_SCOPE_ROAMING, name, legacy, target);
        if (rc < 0) return ERR_OOM;
        copied += rc;
    }
    return copied;
}

int32_t copy_props(const char *legacy, const char *target) {
    omap *items = &local()->item_props;
    const omap *from = static_cast<const omap *>(om_get(items, legacy));
    if (!from || om_has(items, target)) return 0;
    OwnedProps copy(props_copy(from));
    if (!copy || om_put(items, target, copy.get()) != OK) return ERR_OOM;
    copy.release();
    fire(KELV_SCOPE_LOCAL, kItemProps, target, KELV_CHANGE_SET);
    return 1;
}
}  // namespace

int32_t copy_delay(const char *legacy, const char *target) {
    return copy_slot(KELV_SCOPE_LOCAL, kDelayContainer, legacy, target);
}

int32_t copy_slots(const char *legacy, const char *target) {
    int32_t bookmarks = copy_bookmarks(legacy, target);
    if (bookmarks < 0) return ERR_OOM;
    int32_t values = copy_playback_values(legacy, target);
    if (values < 0) return ERR_OOM;
    int32_t props = copy_props(legacy, target);
    if (props < 0) return ERR_OOM;
    // A copied delay is not part of the count.
    if (copy_delay(legacy, target) < 0) return ERR_OOM;
    return bookmarks + values + props;
}
}  // namespace kelv
