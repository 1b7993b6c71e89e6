// Playlists and their membership, in the ROAMING scope.
#include <stdio.h>
#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/hash.h"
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
// Keeps playlists as a map from id to name, with membership held twice: a map from file to
// playlist id, and a list of files for each playlist. The two forms must change together, or
// lookups by file and by playlist would disagree. Calls that change something begin with
// enter_change, check their arguments, alter the maps and only then fire a notification. Text
// results are copies or adopted buffers handed over through ret_copy and ret_adopt, not pointers
// into the maps.
scope_rec *roaming() { return &G.scopes[KELV_SCOPE_ROAMING]; }

// NULL means that no list is filed under the id, which does not tell an unknown playlist from one
// without members.
klist *members_of(scope_rec *s, const char *id) {
    return static_cast<klist *>(om_get(&s->members_by_playlist, id));
}

// A copy of a playlist name in the scope's arena.
ArenaText name_copy_of(const char *name) {
    Arena *a = roaming()->arena;
    return ArenaText(a, arena_text(a, name));
}

// Stores a name copy under the id (adopting it) and notifies.
int32_t add_playlist(const char *id, ArenaText &name_copy) {
    // The holder gives up the copy only after the map has taken it; on a failed put the copy still
    // belongs to the holder. An id already in use is not refused here.
    if (!name_copy || om_put(&roaming()->playlists, id, name_copy.get()) != OK) return err_oom();
    name_copy.release();
    fire(KELV_SCOPE_ROAMING, kPlaylistService, id, KELV_CHANGE_SET);
    return OK;
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_playlist_add(const char *id, const char *name) {
    int32_t rc = enter_change();
    // Each check runs only if the one before it passed, so rc holds the code of the first failure.
    if (rc != OK || (rc = check_name(id, "playlist id")) != OK ||
        (rc = check_text(name, "playlist name")) != OK)
        return rc;
    ArenaText name_copy = name_copy_of(name);
    return add_playlist(id, name_copy);
}

KELV_EXPORT const char *kelv_playlist_new(const char *name) {
    if (enter_change() != OK || check_text(name, "playlist name") != OK) return nullptr;
    // Copied before the identifier callback runs, which may free a text of ours.
    ArenaText name_copy = name_copy_of(name);
    // Tested before an id is requested, so a failed copy ends the call without running the
    // identifier callback.
    if (!name_copy) {
        err_oom();
        return nullptr;
    }
    char id[kIdSize];
    if (new_unused_id(&roaming()->playlists, "playlist", id) != OK) return nullptr;
    // The caller's copy of the id is made before the playlist is stored. Were it made afterwards,
    // running out of memory would leave a new playlist whose id the caller never learned.
    Owned<char> out(text_copy(id));
    if (!out) {
        err_oom();
        return nullptr;
    }
    if (add_playlist(id, name_copy) != OK) return nullptr;
    return ret_adopt(out.release());
}

KELV_EXPORT int32_t kelv_playlists_reset(void) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    // A reset has to pass this further check, which the other changes here do not make.
    if ((rc = check_armed()) != OK) return rc;
    scope_rec *s = &G.scopes[KELV_SCOPE_ROAMING];
    // All three maps are emptied together, since membership left behind would name playlists that
    // no longer exist. The NULL id in the notification stands for no single playlist.
    om_clear(&s->playlists);
    om_clear(&s->playlist_members);
    om_clear(&s->members_by_playlist);
    fire(KELV_SCOPE_ROAMING, kPlaylistService, nullptr, KELV_CHANGE_RESET);
    return OK;
}

KELV_EXPORT int32_t kelv_playlist_remove(const char *id) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_name(id, "playlist id")) != OK) return rc;
    scope_rec *s = roaming();
    if (!om_has(&s->playlists, id)) return set_error(ERR_NO_SUCH_KEY, "no playlist '%.200s'", id);
    // The files' own entries are deleted while walking the list, and the list goes only afterwards
    // because the walk reads from it. A playlist without a list skips straight to its own entry.
    if (const klist *l = members_of(s, id)) {
        klist_each(l, [s](const char *file) { om_del(&s->playlist_members, file); });
        om_del(&s->members_by_playlist, id);
    }
    om_del(&s->playlists, id);
    fire(KELV_SCOPE_ROAMING, kPlaylistService, id, KELV_CHANGE_REMOVE);
    return OK;
}

KELV_EXPORT int32_t kelv_playlist_count(void) {
    init_once();
    return om_count(&roaming()->playlists);
}

KELV_EXPORT const char *kelv_playlist_id(int32_t index) {
    init_once();
    om_entry *e = om_at(&roaming()->playlists, index);
    return e ? ret_copy(e->key()) : nullptr;
}

KELV_EXPORT const char *kelv_playlist_name(const char *id) {
    enter_read();
    om_key key;
    if (om_name_key(id, "playlist id", &key) != OK) return nullptr;
    const char *name = static_cast<const char *>(om_get(&roaming()->playlists, key));
    if (!name) {
        set_error(ERR_NO_SUCH_KEY, "no playlist '%.200s'", id);
        return nullptr;
    }
    const char *out = ret_copy(name);
    if (!out) err_oom();
    return out;
}

KELV_EXPORT int32_t kelv_playlist_assign(const char *file_hash, const char *id) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_name(file_hash, "file_hash")) != OK ||
        (rc = check_name(id, "playlist id")) != OK)
        return rc;
    scope_rec *s = roaming();
    // Refusing an unknown id keeps this call from filing a file under a playlist that does not
    // exist.
    if (!om_has(&s->playlists, id)) return set_error(ERR_NO_SUCH_KEY, "no playlist '%.200s'", id);
    if (member_insert(s, file_hash, id) != OK) return err_oom();
    // Membership changes are announced under the content service with the file's hash as key,
    // whereas changes to a playlist itself carry the playlist id.
    fire(KELV_SCOPE_ROAMING, kPlaylistServiceContent, file_hash, KELV_CHANGE_SET);
    return OK;
}

KELV_EXPORT int32_t kelv_playlist_unassign(const char *file_hash) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_name(file_hash, "file_hash")) != OK) return rc;
    if (member_remove(roaming(), file_hash) != OK)
        return set_error(ERR_NO_SUCH_KEY, "file '%.200s' is in no playlist", file_hash);
    fire(KELV_SCOPE_ROAMING, kPlaylistServiceContent, file_hash, KELV_CHANGE_REMOVE);
    return OK;
}

KELV_EXPORT const char *kelv_playlist_of(const char *file_hash) {
    enter_read();
    om_key file;
    if (om_name_key(file_hash, "file_hash", &file) != OK) return nullptr;
    const char *id = static_cast<const char *>(om_get(&roaming()->playlist_members, file));
    // A file in no playlist is an ordinary answer: NULL without an error set here, unlike the
    // unknown id in kelv_playlist_name.
    if (!id) return nullptr;
    const char *out = ret_copy(id);
    if (!out) err_oom();
    return out;
}

KELV_EXPORT int32_t kelv_playlist_member_count(const char *id) {
    enter_read();
    int32_t rc = check_name(id, "playlist id");
    if (rc != OK) return rc;
    const klist *l = members_of(roaming(), id);
    // An unknown playlist also counts 0, as its existence is not checked.
    return l ? l->count : 0;
}

KELV_EXPORT const char *kelv_playlist_member(const char *id, int32_t index) {
    init_once();
    if (check_name(id, "playlist id") != OK) return nullptr;
    const char *file = klist_at(roaming()->arena, members_of(roaming(), id), index);
    return file ? ret_copy(file) : nullptr;
}

KELV_EXPORT const char *kelv_playlist_token(const char *file_hash, const char *id) {
    enter_read();
    if (check_name(file_hash, "file_hash") != OK || check_name(id, "playlist id") != OK)
        return nullptr;
    int32_t hash = 0;
    stable_hash(file_hash, &hash);
    // Beyond the id, the token needs at most 11 characters for a signed 32-bit number, one for the
    // underscore and one for the terminator, so 16 is enough. Hash -5 with id "abc" gives
    // "-5_abc".
    size_t size = strlen(id) + 16;
    char *token = static_cast<char *>(mem_alloc(size));
    if (!token) {
        err_oom();
        return nullptr;
    }
    snprintf(token, size, "%ld_%s", (long)hash, id);
    return ret_adopt(token);
}
