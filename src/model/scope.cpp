#include "model/scope.h"

#include <string.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "model/records.h"

namespace kelv {
const char *const kDefaultContainer = "settings";
const char *const kDelayContainer = "delayContainer";

void value_free(void *v) {
    value_rec *r = static_cast<value_rec *>(v);
    if (!r) return;
    mem_free(r->str_value);
    mem_free(r);
}

void cont_free(void *c) {
    omap *m = static_cast<omap *>(c);
    if (!m) return;
    om_free(m);
    mem_free(m);
}

omap *cont_new() {
    omap *m = static_cast<omap *>(mem_calloc(1, sizeof(omap)));
    if (m) om_init(m, value_free);
    return m;
}

value_rec *value_copy(const value_rec *v) {
    value_rec *c = static_cast<value_rec *>(mem_calloc(1, sizeof(value_rec)));
    if (!c) return nullptr;
    *c = *v;
    c->str_value = nullptr;
    if (v->type == T_STR) {
        c->str_value = text_copy(v->str_value ? v->str_value : "");
        if (!c->str_value) {
            mem_free(c);
            return nullptr;
        }
    }
    return c;
}

void scope_init(scope_rec *s) {
    *s = scope_rec{};
    om_init(&s->containers, cont_free);
    om_init(&s->playlists, mem_free);
    om_init(&s->playlist_members, mem_free);
    om_init(&s->members_by_playlist, sl_free_v);
    om_init(&s->bookmarks, bm_free);
    om_init(&s->bookmark_files, sl_free_v);
    om_init(&s->favourites, fav_free);
    om_init(&s->item_props, cont_free);
    om_init(&s->extra, mem_free);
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
    omap *maps[] = {&s->containers,          &s->playlists,  &s->playlist_members,
                    &s->members_by_playlist, &s->bookmarks,  &s->bookmark_files,
                    &s->favourites,          &s->item_props, &s->extra};
    for (omap *m : maps) om_free(m);
    quar_clear(s);
    mem_free(s->quar);
    scope_init(s);
}

void scope_swap(scope_rec *a, scope_rec *b) {
    scope_rec t = *a;
    *a = *b;
    *b = t;
}

omap *scope_container(scope_rec *s, const char *name, int create) {
    omap *c = static_cast<omap *>(om_get(&s->containers, name));
    if (c || !create) return c;
    c = cont_new();
    if (!c) return nullptr;
    if (om_put(&s->containers, name, c) != OK) {
        cont_free(c);
        return nullptr;
    }
    return c;
}

int32_t quar_reserve(scope_rec *s) {
    if (s->nquar < s->capquar) return OK;
    int32_t cap = s->capquar ? s->capquar * 2 : 4;
    void *grown = mem_realloc(s->quar, sizeof(quar_entry) * (size_t)cap);
    if (!grown) return ERR_OOM;
    s->quar = static_cast<quar_entry *>(grown);
    s->capquar = cap;
    return OK;
}

void quar_add(scope_rec *s, const char *path, const char *why, char *raw) {
    if (quar_reserve(s) != OK) {
        mem_free(raw);
        return;
    }
    s->quar[s->nquar++] = quar_entry{text_copy(path), text_copy(why), raw};
    add_warning("quarantined %s: %s", path, why);
}
}  // namespace kelv
