#include "model/records.h"

#include <string.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "model/keyed_lists.h"

namespace kelv {
const char *const kPlaylistService = "PlaylistService";
const char *const kPlaylistServiceContent = "PlaylistServiceContent";
const char *const kBookmarkService = "BookmarkService";
const char *const kFutureAccessList = "FutureAccessList";
const char *const kItemProps = "item_props";

namespace {
strlist *members_of(scope_rec *s, const char *id) {
    return static_cast<strlist *>(om_get(&s->members_by_playlist, id));
}
}  // namespace

bm_rec *bm_new(const char *file, int32_t type, int64_t start_ms, int64_t end_ms) {
    OwnedBookmark rec(static_cast<bm_rec *>(mem_calloc(1, sizeof(bm_rec))));
    if (!rec || !(rec->file = text_copy(file))) return nullptr;
    rec->type = type;
    rec->start_ms = start_ms;
    rec->end_ms = end_ms;
    return rec.release();
}

void bm_free(void *p) {
    bm_rec *rec = static_cast<bm_rec *>(p);
    if (!rec) return;
    mem_free(rec->file);
    mem_free(rec);
}

fav_rec *fav_new(const char *metadata, const char *display_name) {
    OwnedFavourite rec(static_cast<fav_rec *>(mem_calloc(1, sizeof(fav_rec))));
    if (!rec) return nullptr;
    rec->metadata = text_copy(metadata);
    rec->display_name = text_copy(display_name);
    return rec->metadata && rec->display_name ? rec.release() : nullptr;
}

void fav_free(void *p) {
    fav_rec *rec = static_cast<fav_rec *>(p);
    if (!rec) return;
    mem_free(rec->metadata);
    mem_free(rec->display_name);
    mem_free(rec);
}

omap *props_new() {
    omap *m = static_cast<omap *>(mem_calloc(1, sizeof(omap)));
    if (m) om_init(m, mem_free);
    return m;
}

omap *props_copy(const omap *from) {
    OwnedProps to(props_new());
    bool ok = to.get() != nullptr;
    if (ok)
        om_each(from, [&](const om_entry &e) {
            if (!ok) return;
            Owned<char> text(text_copy(static_cast<const char *>(e.value)));
            ok = text && om_put(to.get(), e.key, text.get()) == OK;
            if (ok) text.release();
        });
    return ok ? to.release() : nullptr;
}

int32_t bm_insert(scope_rec *s, const om_key &key, bm_rec *rec) {
    // Everything that can fail happens before the first change.
    bm_rec *old = static_cast<bm_rec *>(om_get(&s->bookmarks, key));
    bool same_file = old && strcmp(old->file, rec->file) == 0;
    Owned<char> map_key(old ? nullptr : text_copy(key.text));
    if (!old && !map_key) return ERR_OOM;
    const om_key file(rec->file);
    ListAppend append;
    if (!same_file && list_append_prepare(append, &s->bookmark_files, file, key.text) != OK)
        return ERR_OOM;
    if (om_prepare(&s->bookmarks) != OK) {
        list_append_abort(append);
        return ERR_OOM;
    }

    if (same_file) {
        keyed_list_move_last(&s->bookmark_files, file, key.text);
    } else {
        list_append_commit(append);
        if (old) keyed_list_remove(&s->bookmark_files, old->file, key.text);
    }
    om_put_last_prepared(&s->bookmarks, map_key, key, rec);
    return OK;
}

int32_t member_insert(scope_rec *s, const om_key &file, const om_key &id) {
    // Everything that can fail happens before the first change.
    const char *old_id = static_cast<const char *>(om_get(&s->playlist_members, file));
    Owned<char> id_value(text_copy(id.text));
    Owned<char> member_key(old_id ? nullptr : text_copy(file.text));
    if (!id_value || (!old_id && !member_key)) return ERR_OOM;
    const strlist *current = old_id ? members_of(s, old_id) : nullptr;
    bool same = current && strcmp(old_id, id.text) == 0 && sl_find(current, file.text) >= 0;
    ListAppend append;
    if (!same && list_append_prepare(append, &s->members_by_playlist, id, file.text) != OK)
        return ERR_OOM;
    if (om_prepare(&s->playlist_members) != OK) {
        list_append_abort(append);
        return ERR_OOM;
    }

    if (same) {
        keyed_list_move_last(&s->members_by_playlist, id, file.text);
    } else {
        list_append_commit(append);
        if (old_id) keyed_list_remove(&s->members_by_playlist, old_id, file.text);
    }
    om_put_last_prepared(&s->playlist_members, member_key, file, id_value.release());
    return OK;
}

int32_t member_remove(scope_rec *s, const char *file) {
    const char *id = static_cast<const char *>(om_get(&s->playlist_members, file));
    if (!id) return ERR_NO_SUCH_KEY;
    keyed_list_remove(&s->members_by_playlist, id, file);
    om_del(&s->playlist_members, file);
    return OK;
}
}  // namespace kelv
