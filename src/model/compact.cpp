// Moving a scope into a fresh arena. Freed small blocks wait on their size
// class's free list for the next block of that class, and a map that lost
// most of its entries keeps its arrays; a session that removes much more
// than it adds leaves those behind. A copy of the scope's live content into
// a new arena, built beside the old one and swapped in only when complete,
// gives them back at once and cannot leave the scope half moved.
#include "model/compact.h"

#include "base/error.h"
#include "model/props.h"
#include "model/records.h"

namespace kelv {
namespace {
// Freed bytes below this are not worth a copy of the scope.
constexpr size_t kCompactFloor = 1024 * 1024;

omap *container_copy(Arena *a, const omap *from) {
    omap *to = cont_new(a);
    if (to && !om_copy_into(to, from, [a](void *v) {
            return static_cast<void *>(value_copy(a, static_cast<const value_rec *>(v)));
        })) {
        cont_free(a, to);
        return nullptr;
    }
    return to;
}

// Favourites are looked up by token, which reads the key alone: their keys
// go in first, each entry holding the record it is copied from, and the
// copies follow, laid out as a loader lays them. What was copied by then
// stays in `to`, for its owner to free.
bool favourites_copy(omap *to, const omap *from) {
    if (om_reserve(to, om_count(from)) != OK) return false;
    bool ok = true;
    om_each(from, [&](const om_entry &e) {
        ok = ok && om_put_new(to, om_key(e.key(), e.len), e.value) == OK;
    });
    if (!ok) {
        om_clear_values(to, 0);
        return false;
    }
    return om_remake_values(to, 0, [to](void *r) -> void * {
        const fav_rec *f = static_cast<const fav_rec *>(r);
        return fav_new(to->arena, f->metadata, f->display_name);
    });
}

// The maps a scope owns, copied into `to` (an empty scope); the lists
// derived from them are built afresh, as a loader builds them.
bool copy_content(scope_rec *to, const scope_rec *from) {
    Arena *a = to->arena;
    auto text = [a](void *t) { return static_cast<void *>(arena_text(a, static_cast<char *>(t))); };
    return om_copy_into(&to->containers, &from->containers,
                        [a](void *c) {
                            return static_cast<void *>(container_copy(a, static_cast<omap *>(c)));
                        }) &&
           om_copy_into(&to->playlists, &from->playlists, text) &&
           om_copy_into(&to->playlist_members, &from->playlist_members, text) &&
           om_copy_into(
               &to->bookmarks, &from->bookmarks,
               [a](void *r) {
                   const bm_rec *b = static_cast<const bm_rec *>(r);
                   return static_cast<void *>(bm_new(a, b->file, b->type, b->start_ms, b->end_ms));
               }) &&
           favourites_copy(&to->favourites, &from->favourites) &&
           om_copy_into(
               &to->item_props, &from->item_props,
               [a](void *p) {
                   return static_cast<void *>(props_copy(a, static_cast<const props_rec *>(p)));
               }) &&
           om_copy_into(&to->extra, &from->extra, text) && records_index_loaded(to) == OK;
}
}  // namespace

bool scope_mostly_dead(const scope_rec *s) {
    ArenaUse use = arena_use(s->arena);
    return use.idle >= kCompactFloor && use.idle > use.live;
}

bool scope_compact(scope_rec *s) {
    scope_rec fresh;
    scope_init(&fresh);
    if (!arena_reserve(fresh.arena, arena_use(s->arena).live) || !copy_content(&fresh, s)) {
        scope_free(&fresh);
        return false;
    }
    // What lives outside the arena (the quarantine) and the scope's own
    // fields stay as they are.
    Arena *old = s->arena;
    scope_rec moved = *s;
    moved.arena = fresh.arena;
    moved.containers = fresh.containers;
    moved.playlists = fresh.playlists;
    moved.playlist_members = fresh.playlist_members;
    moved.members_by_playlist = fresh.members_by_playlist;
    moved.bookmarks = fresh.bookmarks;
    moved.bookmark_files = fresh.bookmark_files;
    moved.favourites = fresh.favourites;
    moved.item_props = fresh.item_props;
    moved.extra = fresh.extra;
    *s = moved;
    arena_put_back(old);
    return true;
}
}  // namespace kelv
