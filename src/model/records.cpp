/*
 * Creates and frees bookmark and favourite records, and changes the bookmark and membership maps
 * together with the indexes that list their keys by file or playlist. An insert makes every
 * allocation first, then updates the index, then the map, so ERR_OOM leaves the content of both as
 * it was. The lists borrow the maps' key texts and find items by map position, so the index is
 * changed while the old entry is still in its map, in inserts and removals alike. When the maps
 * were filled directly, records_index_loaded derives both indexes afterwards.
 */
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
const char *file_of(const void *bookmark) { return static_cast<const bm_rec *>(bookmark)->file; }
// A member's value is itself the playlist id, so it serves as the grouping name without a lookup.
const char *playlist_of(const void *member_id) { return static_cast<const char *>(member_id); }
}  // namespace

bm_rec *bm_new_n(Arena *a, const char *file, size_t file_len, int32_t type, int64_t start_ms,
                 int64_t end_ms) {
    bm_rec *rec = static_cast<bm_rec *>(arena_alloc(a, sizeof(bm_rec)));
    if (!rec) return nullptr;
    // Found by key, a bookmark is read for its times: its file's text lies
    // aside.
    if (!(rec->file = arena_text_aside(a, file, file_len))) {
        arena_free(a, rec, sizeof(bm_rec));
        return nullptr;
    }
    rec->type = type;
    rec->start_ms = start_ms;
    rec->end_ms = end_ms;
    return rec;
}

bm_rec *bm_new(Arena *a, const char *file, int32_t type, int64_t start_ms, int64_t end_ms) {
    return bm_new_n(a, file, strlen(file), type, start_ms, end_ms);
}

void bm_free(Arena *a, void *p) {
    bm_rec *rec = static_cast<bm_rec *>(p);
    if (!rec) return;
    arena_free_text(a, rec->file);
    arena_free(a, rec, sizeof(bm_rec));
}

fav_rec *fav_new(Arena *a, const char *metadata, const char *display_name) {
    OwnedFavourite rec(a, static_cast<fav_rec *>(arena_zalloc(a, sizeof(fav_rec))));
    if (!rec) return nullptr;
    // Both copies are tried before the check; if either failed, `rec` is not released and its
    // owner frees what was made.
    rec->metadata = arena_text(a, metadata);
    rec->display_name = arena_text(a, display_name);
    return rec->metadata && rec->display_name ? rec.release() : nullptr;
}

void fav_free(Arena *a, void *p) {
    fav_rec *rec = static_cast<fav_rec *>(p);
    if (!rec) return;
    arena_free_text(a, rec->metadata);
    arena_free_text(a, rec->display_name);
    arena_free(a, rec, sizeof(fav_rec));
}

// Handles three cases: a new key gets a key copy and a list append; a key whose file is unchanged
// moves to the end of its list; a key whose file changed is appended to the new file's list and
// taken out of the old one. On ERR_OOM `rec` still belongs to the caller, on OK to the map.
int32_t bm_insert(scope_rec *s, const om_key &key, bm_rec *rec) {
    // Everything that can fail happens before the first change.
    const om_key file(rec->file);
    bm_rec *old = static_cast<bm_rec *>(om_get(&s->bookmarks, key));
    bool same_file = old && strcmp(old->file, rec->file) == 0;
    MapKey map_key(s->arena, old ? nullptr : om_key_copy(s->arena, key.text, key.len));
    if (!old && !map_key) return ERR_OOM;
    ListAppend append;
    // The file's list holds the bookmarks map's own key text.
    const char *item = old ? om_stored_key(&s->bookmarks, key) : map_key.get();
    if ((same_file ? keyed_list_move_prepare(&s->bookmark_files, file)
                   : list_append_prepare(append, &s->bookmark_files, file, item)) != OK)
        return ERR_OOM;
    if (om_prepare(&s->bookmarks) != OK) {
        // Needed because the preparation may have left something in the index. With same_file
        // `append` still has its initial null fields, and the move's preparation changed no
        // content.
        list_append_abort(append);
        return ERR_OOM;
    }

    if (same_file) {
        keyed_list_move_last(&s->bookmark_files, &s->bookmarks, file, key.text);
    } else {
        // The two lists differ here, since same_file is false, and the same stored key text passes
        // from one to the other. The removal reads old->file, so it has to come before the put
        // replaces `old`.
        list_append_commit(append);
        if (old) keyed_list_remove(&s->bookmark_files, &s->bookmarks, old->file, key.text);
    }
    // Puts the entry last in the map, matching its new place in the list. With k1, k2, k3 all on
    // one file, inserting k1 again gives k2, k3, k1 in both; without this the binary search by
    // position would miss items.
    om_put_last_prepared(&s->bookmarks, map_key, key, rec);
    return OK;
}

// Follows the same steps as bm_insert, with the playlist id as both the stored value and the index
// key.
int32_t member_insert(scope_rec *s, const om_key &file, const om_key &id) {
    // Everything that can fail happens before the first change.
    const char *old_id = static_cast<const char *>(om_get(&s->playlist_members, file));
    // Copied even when the id is unchanged, because the put at the end replaces the stored value
    // in every case.
    ArenaText id_value(s->arena, arena_text_n(s->arena, id.text, id.len));
    MapKey member_key(s->arena, old_id ? nullptr : om_key_copy(s->arena, file.text, file.len));
    if (!id_value || (!old_id && !member_key)) return ERR_OOM;
    // A member is always in its playlist's list (a loader quarantines one
    // whose playlist is missing), as a bookmark is in its file's.
    bool same = old_id && strcmp(old_id, id.text) == 0;
    ListAppend append;
    // The playlist's list holds the members map's own key text.
    const char *item = old_id ? om_stored_key(&s->playlist_members, file) : member_key.get();
    if ((same ? keyed_list_move_prepare(&s->members_by_playlist, id)
              : list_append_prepare(append, &s->members_by_playlist, id, item)) != OK)
        return ERR_OOM;
    if (om_prepare(&s->playlist_members) != OK) {
        list_append_abort(append);
        return ERR_OOM;
    }

    if (same) {
        keyed_list_move_last(&s->members_by_playlist, &s->playlist_members, id, file.text);
    } else {
        list_append_commit(append);
        if (old_id)
            keyed_list_remove(&s->members_by_playlist, &s->playlist_members, old_id, file.text);
    }
    // The id text is released only here, after the last step that can fail, so earlier returns
    // free it.
    om_put_last_prepared(&s->playlist_members, member_key, file, id_value.release());
    return OK;
}

// member_playlists, when given, holds for each live member in map order the position of its
// playlist: {0, 2, 0} files the first and third members under playlist 0 and the second under
// playlist 2. Without it the members are grouped by id text. If the second build fails, the
// bookmark index stays filled.
int32_t records_index_loaded(scope_rec *s, const int32_t *member_playlists) {
    if (keyed_lists_build(&s->bookmark_files, &s->bookmarks, file_of) != OK) return ERR_OOM;
    if (member_playlists)
        return keyed_lists_build_from(&s->members_by_playlist, &s->playlist_members, &s->playlists,
                                      member_playlists);
    return keyed_lists_build(&s->members_by_playlist, &s->playlist_members, playlist_of);
}

int32_t member_remove(scope_rec *s, const char *file) {
    const char *id = static_cast<const char *>(om_get(&s->playlist_members, file));
    if (!id) return ERR_NO_SUCH_KEY;
    // Must precede om_del: the list holds the map's key text and finds it by its position there,
    // and `id` is the map's own value.
    keyed_list_remove(&s->members_by_playlist, &s->playlist_members, id, file);
    om_del(&s->playlist_members, file);
    return OK;
}
}  // namespace kelv
