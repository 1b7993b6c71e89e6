// The records of the scopes (bookmarks, favourites, item properties,
// playlist membership) with their constructors and destructors, and the two
// insertions that keep the derived indexes.
#pragma once

#include <stdint.h>

#include "base/alloc.h"
#include "model/scope.h"

namespace kelv {
enum : int32_t { BM_AB = 0, BM_POINT = 1 };

struct bm_rec {
    char *file;    // file hash (own copy, in the scope's arena)
    int32_t type;  // BM_POINT or BM_AB
    int64_t start_ms;
    int64_t end_ms;  // 0 for a point
};

struct fav_rec {
    char *metadata;
    char *display_name;
};

// Record-family names used in change events.
extern const char *const kPlaylistService;         // "PlaylistService"
extern const char *const kPlaylistServiceContent;  // "PlaylistServiceContent"
extern const char *const kBookmarkService;         // "BookmarkService"
extern const char *const kFutureAccessList;        // "FutureAccessList"
extern const char *const kItemProps;               // "item_props"

// New records in the arena holding copies of the texts; NULL when memory is
// short.
bm_rec *bm_new(Arena *a, const char *file, int32_t type, int64_t start_ms, int64_t end_ms);
bm_rec *bm_new_n(Arena *a, const char *file, size_t file_len, int32_t type, int64_t start_ms,
                 int64_t end_ms);
fav_rec *fav_new(Arena *a, const char *metadata, const char *display_name);
void bm_free(Arena *a, void *rec);
void fav_free(Arena *a, void *rec);
using OwnedBookmark = InArena<bm_rec, bm_free>;
using OwnedFavourite = InArena<fav_rec, fav_free>;

// Files `rec` under `key` in the scope (replacing and moving to the end any
// bookmark under the same key). Either completes or changes nothing: 0, or
// ERR_OOM with the record still the caller's. No message, no event.
int32_t bm_insert(scope_rec *s, const om_key &key, bm_rec *rec);
// Puts `file` into playlist `id` as its last member (moving it out of any
// other). Either completes or changes nothing: 0 or ERR_OOM. No message.
int32_t member_insert(scope_rec *s, const om_key &file, const om_key &id);
// Fills the files' bookmark lists and the playlists' member lists of a scope
// whose bookmarks and members were filed straight into their maps (a scope
// being loaded, with no lists yet). `member_playlists`, when given, holds
// for each member in order its playlist's position in the playlists map,
// where a loader found it already. OK or ERR_OOM.
int32_t records_index_loaded(scope_rec *s, const int32_t *member_playlists = nullptr);
// Takes `file` out of its playlist: OK, or ERR_NO_SUCH_KEY when it is in
// none. No message.
int32_t member_remove(scope_rec *s, const char *file);
}  // namespace kelv
