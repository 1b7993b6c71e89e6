// Point and A-B bookmarks of the ROAMING scope.
#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/ids.h"
#include "core/notify.h"
#include "core/returned.h"
#include "core/state.h"
#include "model/keyed_lists.h"
#include "model/records.h"

namespace kelv {
namespace {
scope_rec *roaming() { return &G.scopes[KELV_SCOPE_ROAMING]; }

bm_rec *find(const om_key &key) {
    return static_cast<bm_rec *>(om_get(&roaming()->bookmarks, key));
}

// Shared by both exported adders. Arguments are checked, the record built and the key settled
// before the insertion, so a failure up to there leaves the bookmarks untouched. Returns the key
// the bookmark was filed under, or NULL.
const char *bm_add(const char *file, int32_t type, int64_t start, int64_t end, const char *key) {
    if (enter_change() != OK || check_name(file, "file_hash") != OK) return nullptr;
    if (start < 0 || end < 0) {
        set_error(ERR_INVALID_ARG, "negative time");
        return nullptr;
    }
    // Only an A-B bookmark has its times compared, and equal times pass. A point arrives with end
    // 0, so a start of 5000 would otherwise be refused.
    if (type == BM_AB && end < start) {
        set_error(ERR_INVALID_ARG, "AB bookmark with end < start");
        return nullptr;
    }
    if (key && check_name(key, "bookmark key") != OK) return nullptr;
    // The record copies the file hash before the identifier callback runs:
    // the host may have passed a text of ours, which a read in it can free.
    Arena *a = roaming()->arena;
    // rec owns the record until the release below, so each early return in between frees it.
    OwnedBookmark rec(a, bm_new(a, file, type, start, end));
    if (!rec) {
        err_oom();
        return nullptr;
    }
    char made[kIdSize];
    if (!key) {
        if (new_unused_id(&roaming()->bookmarks, "bookmark", made) != OK) return nullptr;
        key = made;
    }
    // This copy is what the event names and what the caller gets; `made` lives only in this frame.
    // Copying before the insertion means a memory shortage here adds no bookmark.
    Owned<char> key_copy(text_copy(key));
    if (!key_copy || bm_insert(roaming(), key_copy.get(), rec.get()) != OK) {
        err_oom();
        return nullptr;
    }
    // The collection holds the record from here on; without the release it would be freed a second
    // time on return.
    rec.release();
    fire(KELV_SCOPE_ROAMING, kBookmarkService, key_copy.get(), KELV_CHANGE_SET);
    return ret_adopt(key_copy.release());
}

// Runs the entry rule and finds the bookmark; NULL with the message set.
bm_rec *checked_find(const char *key) {
    enter_read();
    void *rec;
    if (om_get_name(&roaming()->bookmarks, key, "bookmark key", &rec) != OK) return nullptr;
    // An absent key is not an error to om_get_name, which returns OK with a NULL value, so it is
    // reported here.
    if (!rec) set_error(ERR_NO_SUCH_KEY, "no bookmark '%.200s'", key);
    return static_cast<bm_rec *>(rec);
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT const char *kelv_bookmark_add_point(const char *file_hash, int64_t start_ms,
                                                const char *key) {
    return bm_add(file_hash, BM_POINT, start_ms, 0, key);
}

KELV_EXPORT const char *kelv_bookmark_add_ab(const char *file_hash, int64_t start_ms,
                                             int64_t end_ms, const char *key) {
    return bm_add(file_hash, BM_AB, start_ms, end_ms, key);
}

KELV_EXPORT int32_t kelv_bookmark_remove(const char *key) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_name(key, "bookmark key")) != OK) return rc;
    bm_rec *rec = find(key);
    if (!rec) return set_error(ERR_NO_SUCH_KEY, "no bookmark '%.200s'", key);
    scope_rec *s = roaming();
    // The file's list must be updated first: rec->file is read from the record, which om_del frees
    // together with the entry.
    keyed_list_remove(&s->bookmark_files, &s->bookmarks, rec->file, key);
    om_del(&s->bookmarks, key);
    fire(KELV_SCOPE_ROAMING, kBookmarkService, key, KELV_CHANGE_REMOVE);
    return OK;
}

KELV_EXPORT int32_t kelv_bookmark_count(const char *file_hash) {
    enter_read();
    // NULL counts the bookmarks of all files. A file without bookmarks gives 0, while a bad name
    // gives its error code.
    if (!file_hash) return om_count(&roaming()->bookmarks);
    om_key file;
    int32_t rc = om_name_key(file_hash, "file_hash", &file);
    if (rc != OK) return rc;
    const klist *l = static_cast<const klist *>(om_get(&roaming()->bookmark_files, file));
    return l ? l->count : 0;
}

KELV_EXPORT const char *kelv_bookmark_key(const char *file_hash, int32_t index) {
    init_once();
    if (!file_hash) {
        // Without a file the index runs over all bookmarks in insertion order; with one, it runs
        // over that file's list alone.
        om_entry *e = om_at(&roaming()->bookmarks, index);
        return e ? ret_copy(e->key()) : nullptr;
    }
    om_key file;
    if (om_name_key(file_hash, "file_hash", &file) != OK) return nullptr;
    omap *files = &roaming()->bookmark_files;
    const char *key = klist_at(files->arena, static_cast<klist *>(om_get(files, file)), index);
    return key ? ret_copy(key) : nullptr;
}

KELV_EXPORT const char *kelv_bookmark_file(const char *key) {
    bm_rec *rec = checked_find(key);
    if (!rec) return nullptr;
    // A copy is returned because the record's own text does not outlive the bookmark.
    const char *out = ret_copy(rec->file);
    if (!out) err_oom();
    return out;
}

KELV_EXPORT int32_t kelv_bookmark_type(const char *key) {
    // Does its own lookup because checked_find reduces a failure to NULL, whereas this function
    // has to return the error code itself.
    enter_read();
    void *rec;
    int32_t rc = om_get_name(&roaming()->bookmarks, key, "bookmark key", &rec);
    if (rc != OK) return rc;
    return rec ? static_cast<bm_rec *>(rec)->type
               : set_error(ERR_NO_SUCH_KEY, "no bookmark '%.200s'", key);
}

KELV_EXPORT int64_t kelv_bookmark_start_ms(const char *key) {
    bm_rec *rec = checked_find(key);
    // bm_add refuses negative times, so -1 cannot be confused with a time it stored.
    return rec ? rec->start_ms : -1;
}

KELV_EXPORT int64_t kelv_bookmark_end_ms(const char *key) {
    bm_rec *rec = checked_find(key);
    // A bookmark made by kelv_bookmark_add_point was given end 0, so -1 still means that the
    // lookup failed.
    return rec ? rec->end_ms : -1;
}
