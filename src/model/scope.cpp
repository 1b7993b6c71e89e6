/*
 * Builds, swaps and tears down a scope, whose maps share one arena while the quarantine list lives
 * on the heap. scope_init gives each map the function that frees its values, so removing or
 * replacing an entry releases what it held. scope_free skips those functions and hands the whole
 * arena back.
 */
#include "model/scope.h"

#include <string.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "model/keyed_lists.h"
#include "model/props.h"
#include "model/records.h"

namespace kelv {
const char *const kDefaultContainer = "settings";
const char *const kDelayContainer = "delayContainer";

void value_free(Arena *a, void *v) {
    value_rec *r = static_cast<value_rec *>(v);
    if (!r) return;
    if (r->type == T_STR) arena_free_text(a, r->str_value);
    arena_free(a, r, sizeof(value_rec));
}

// om_free releases the entries and the map's storage, but the omap struct is an arena block of its
// own and goes last.
void cont_free(Arena *a, void *c) {
    omap *m = static_cast<omap *>(c);
    if (!m) return;
    om_free(m);
    arena_free(a, m, sizeof(omap));
}

omap *cont_new(Arena *a) {
    omap *m = static_cast<omap *>(arena_alloc(a, sizeof(omap)));
    if (m) om_init(m, value_free, a);
    return m;
}

value_rec *value_copy(Arena *a, const value_rec *v) {
    OwnedValue c(a, value_new(a, v->type));
    if (!c) return nullptr;
    // The union is copied whole for numbers and booleans; a text needs its own block, or both
    // records would free the same one. A NULL text becomes an empty one.
    if (v->type != T_STR) {
        *c.get() = *v;
    } else if (!(c->str_value = arena_text(a, v->str_value ? v->str_value : ""))) {
        return nullptr;
    }
    return c.release();
}

void scope_init(scope_rec *s) {
    *s = scope_rec{};
    Arena *a = s->arena = arena_take();
    om_init(&s->containers, cont_free, a);
    om_init(&s->playlists, arena_free_text_v, a);
    om_init(&s->playlist_members, arena_free_text_v, a);
    om_init(&s->members_by_playlist, klist_free_v, a);
    om_init(&s->bookmarks, bm_free, a);
    om_init(&s->bookmark_files, klist_free_v, a);
    om_init(&s->favourites, fav_free, a);
    om_init(&s->item_props, props_free, a);
    om_init(&s->extra, arena_free_text_v, a);
}

void quar_clear(scope_rec *s) {
    for (int32_t i = 0; i < s->nquar; ++i) {
        mem_free(s->quar[i].path);
        mem_free(s->quar[i].why);
        mem_free(s->quar[i].raw);
    }
    s->nquar = 0;
}

void scope_free(scope_rec *s) {
    quar_clear(s);
    mem_free(s->quar);
    arena_put_back(s->arena);  // every map's blocks at once
    *s = scope_rec{};
}

// A shallow exchange suffices: each map carries its arena pointer along, so no block moves.
void scope_swap(scope_rec *a, scope_rec *b) {
    scope_rec t = *a;
    *a = *b;
    *b = t;
}

omap *scope_container(scope_rec *s, const om_key &name, int create) {
    omap *c = static_cast<omap *>(om_get(&s->containers, name));
    if (c || !create) return c;
    c = cont_new(s->arena);
    if (!c) return nullptr;
    if (om_put(&s->containers, name, c) != OK) {
        // A failed om_put has not adopted the container, so it is still ours to free.
        cont_free(s->arena, c);
        return nullptr;
    }
    return c;
}

int32_t quar_reserve(scope_rec *s) {
    if (s->nquar < s->capquar) return OK;
    // Capacity runs 4, 8, 16; the fields change only after the realloc succeeds, so a failure
    // leaves the list usable.
    int32_t cap = s->capquar ? s->capquar * 2 : 4;
    void *grown = mem_realloc(s->quar, sizeof(quar_entry) * (size_t)cap);
    if (!grown) return ERR_OOM;
    s->quar = static_cast<quar_entry *>(grown);
    s->capquar = cap;
    return OK;
}

void quar_add(scope_rec *s, const char *path, const char *why, char *raw) {
    if (quar_reserve(s) != OK) {
        // `raw` is consumed even when the entry is dropped, so the caller must not free it.
        mem_free(raw);
        return;
    }
    s->quar[s->nquar++] = quar_entry{text_copy(path), text_copy(why), raw};
    add_warning("quarantined %s: %s", path, why);
}
}  // namespace kelv
