// Record types shared by the record operations, the blob reader and writer,
// and the migration; and the two insertions that keep the derived indexes.
#pragma once

#include <stdint.h>

#include "store/scope.h"
#include "util/alloc.h"

enum : int32_t { BM_AB = 0, BM_POINT = 1 };

struct bm_rec {
    char *file;    // file hash (own copy)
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

void bm_free(void *rec);
void fav_free(void *rec);
// Property map of one item: an omap of name -> owned text.
omap *props_new();

// Files `rec` under `key` in the scope (replacing and moving to the end any
// bookmark under the same key). Either completes or changes nothing: 0, or
// ERR_OOM with the record still the caller's. No message, no event.
int32_t bm_insert(scope_rec *s, const om_key &key, bm_rec *rec);
// Puts `file` into playlist `id` as its last member (moving it out of any
// other). Either completes or changes nothing: 0 or ERR_OOM. No message.
int32_t member_insert(scope_rec *s, const om_key &file, const om_key &id);
// Takes `file` out of its playlist; 1 when it was in one, else 0.
int member_remove(scope_rec *s, const char *file);

// Stores `value` under `key` as the last entry of `m`, after om_prepare(m)
// made room, so that it cannot fail. A new key needs the spare copy in
// `key_copy`, made beforehand (om_put would allocate one now); a present key
// leaves it unused.
inline void om_put_last_prepared(omap *m, Owned<char> &key_copy, const om_key &key, void *value) {
    if (om_has(m, key))
        om_put_last(m, key, value);
    else
        om_put_key(m, key, key_copy.release(), value);
}
