// The scope record, the typed value record and the quarantine list.
// Nothing here knows of the process state: every function takes the record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/alloc.h"
#include "base/arena.h"
#include "omap/omap.h"

namespace kelv {
enum : int32_t { T_STR = 1, T_I64 = 2, T_F64 = 3, T_BOOL = 4 };

// One of four kinds, by `type`; only the member of that kind is set.
struct value_rec {
    int32_t type;  // T_STR .. T_BOOL
    union {
        char *str_value;  // in the scope's arena
        int64_t i64_value;
        double f64_value;  // always finite
        int32_t bool_value;
    };
};

struct quar_entry {
    char *path;  // where the fragment stood
    char *why;   // the reason
    char *raw;   // the fragment as compact JSON, or none
};

// Every block the maps hold, down to the last text, comes from `arena`;
// only the quarantine is on the heap.
struct scope_rec {
    Arena *arena;
    omap containers;           // name -> container (omap of key -> value_rec)
    omap playlists;            // id -> name
    omap playlist_members;     // file -> playlist id
    omap members_by_playlist;  // id -> klist of files (derived)
    omap bookmarks;            // key -> bm_rec
    omap bookmark_files;       // file -> klist of keys (derived)
    omap favourites;           // token -> fav_rec
    omap item_props;           // item key -> props_rec (model/props.h)
    omap extra;                // unknown top-level member -> JSON text
    quar_entry *quar;
    int32_t nquar;
    int32_t capquar;
    int32_t load_failed;
    size_t last_blob_len;  // length of the last blob written, to size the next
};

inline bool valid_scope(int32_t scope) { return (uint32_t)scope <= 1u; }
inline const char *scope_name(int32_t scope) { return scope == 0 ? "local" : "roaming"; }

extern const char *const kDefaultContainer;  // "settings"
extern const char *const kDelayContainer;    // "delayContainer"

// New zero-filled value record of the type in the arena; NULL when memory is
// short. Inline: every stored and every loaded value is made here.
inline value_rec *value_new(Arena *a, int32_t type) {
    value_rec *v = static_cast<value_rec *>(arena_zalloc(a, sizeof(value_rec)));
    if (v) v->type = type;
    return v;
}
void value_free(Arena *a, void *v);
void cont_free(Arena *a, void *c);
// New empty container (an omap of value_rec) in the arena; NULL when memory
// is short.
omap *cont_new(Arena *a);
// Copy of a value record (text included) in the arena; NULL when memory is
// short.
value_rec *value_copy(Arena *a, const value_rec *v);
using OwnedValue = InArena<value_rec, value_free>;

// An empty scope with an arena of its own.
void scope_init(scope_rec *s);
// Drops everything the scope holds at once and gives its arena back: the
// record is empty and needs scope_init before its next use.
void scope_free(scope_rec *s);
void scope_swap(scope_rec *a, scope_rec *b);
// Releases the quarantine entries, keeping the array.
void quar_clear(scope_rec *s);
omap *scope_container(scope_rec *s, const om_key &name, int create);
// Room for one more quarantine entry: OK, or ERR_OOM when memory is short.
int32_t quar_reserve(scope_rec *s);
// Appends a quarantine entry, adopting `raw`, and records the warning.
void quar_add(scope_rec *s, const char *path, const char *why, char *raw);
}  // namespace kelv
