// Reading the host's listings into candidate maps, and the keys the store
// already holds data under.
#include <stdint.h>
#include <string.h>

#include "base/alloc.h"
#include "base/error.h"
#include "core/state.h"
#include "migration/migration.h"
#include "model/records.h"
#include "model/scope.h"

namespace kelv {
namespace {
// From this length on a candidate list keeps a hash index of its texts.
constexpr int32_t kIndexFrom = 16;

void *const kHeld = reinterpret_cast<void *>(uintptr_t{1});

bool cand_has(const cand_list *l, const char *text) {
    return l->seen ? om_has(l->seen, text) != 0 : sl_find(&l->texts, text) >= 0;
}

int32_t build_index(cand_list *l) {
    omap *seen = static_cast<omap *>(mem_calloc(1, sizeof(omap)));
    if (!seen) return ERR_OOM;
    om_init(seen, nullptr);
    for (int32_t i = 0; i < l->texts.count; ++i) {
        if (om_put(seen, l->texts.items[i], kHeld) != OK) {
            om_free(seen);
            mem_free(seen);
            return ERR_OOM;
        }
    }
    l->seen = seen;
    return OK;
}

// Appends `text` to the list unless it holds it already.
int32_t cand_push(cand_list *l, const char *text) {
    if (cand_has(l, text)) return OK;
    if (sl_push(&l->texts, text) != OK) return ERR_OOM;
    if (l->seen) {
        if (om_put(l->seen, text, kHeld) == OK) return OK;
        mem_free(l->texts.items[--l->texts.count]);
        return ERR_OOM;
    }
    return l->texts.count >= kIndexFrom ? build_index(l) : OK;
}

// Adds `text` to the candidates of `key`, creating the list on first use.
int32_t cand_add(omap *cands, const char *key, const char *text) {
    cand_list *l = static_cast<cand_list *>(om_get(cands, key));
    if (l) return cand_push(l, text);
    l = static_cast<cand_list *>(mem_calloc(1, sizeof(cand_list)));
    if (!l || sl_push(&l->texts, text) != OK || om_put(cands, key, l) != OK) {
        cand_free(l);
        return ERR_OOM;
    }
    return OK;
}

// The first member of that name, when it is a string; NULL otherwise.
yyjson_val *first_str(yyjson_val *item, const char *name) {
    yyjson_val *v = yyjson_obj_get(item, name);
    return yyjson_is_str(v) ? v : nullptr;
}

// Keys in the store are names: never empty and never holding a NUL. Any other
// text can never name one, so it contributes no candidate; cut at its NUL it
// would pass for a different text.
const char *usable(yyjson_val *v) {
    if (!v) return nullptr;
    size_t len = yyjson_get_len(v);
    const char *text = yyjson_get_str(v);
    return len > 0 && memchr(text, '\0', len) == nullptr ? text : nullptr;
}

int32_t hold(omap *set, const char *key) { return om_put(set, key, kHeld) == OK ? OK : ERR_OOM; }

int32_t hold_keys(omap *set, const omap *map) {
    int32_t rc = OK;
    om_each(map, [&](const om_entry &e) {
        if (rc == OK) rc = hold(set, e.key);
    });
    return rc;
}

int32_t collect_items(yyjson_val *items, mig_sides *s) {
    if (!yyjson_is_arr(items)) return OK;
    size_t idx, max;
    yyjson_val *item;
    yyjson_arr_foreach(items, idx, max, item) {
        if (collect_item(item, &s->id_cands, &s->delay_cands) != OK) return ERR_OOM;
    }
    return OK;
}
}  // namespace

void cand_free(void *list) {
    cand_list *l = static_cast<cand_list *>(list);
    if (!l) return;
    for (int32_t i = 0; i < l->texts.count; ++i) mem_free(l->texts.items[i]);
    mem_free(l->texts.items);
    if (l->seen) {
        om_free(l->seen);
        mem_free(l->seen);
    }
    mem_free(l);
}

void sides_init(mig_sides *s) {
    om_init(&s->id_cands, cand_free);
    om_init(&s->delay_cands, cand_free);
    om_init(&s->id_held, nullptr);
    om_init(&s->delay_held, nullptr);
}

void sides_free(mig_sides *s) {
    om_free(&s->id_cands);
    om_free(&s->delay_cands);
    om_free(&s->id_held);
    om_free(&s->delay_held);
}

int32_t gather_held_keys(mig_sides *s) {
    scope_rec *roaming = &G.scopes[KELV_SCOPE_ROAMING];
    scope_rec *local = &G.scopes[KELV_SCOPE_LOCAL];
    int32_t rc = OK;
    om_each(&roaming->bookmarks, [&](const om_entry &e) {
        if (rc == OK) rc = hold(&s->id_held, static_cast<const bm_rec *>(e.value)->file);
    });
    for (const char *name : kIdContainers) {
        const omap *c = scope_container(roaming, name, 0);
        if (rc == OK && c) rc = hold_keys(&s->id_held, c);
    }
    if (rc == OK) rc = hold_keys(&s->id_held, &local->item_props);
    const omap *delays = scope_container(local, kDelayContainer, 0);
    if (rc == OK && delays) rc = hold_keys(&s->delay_held, delays);
    return rc;
}

yyjson_val *listing_items(yyjson_val *listing) {
    if (yyjson_is_arr(listing)) return listing;
    if (yyjson_is_obj(listing)) return yyjson_obj_get(listing, "items");
    return nullptr;
}

int32_t collect_item(yyjson_val *item, omap *id_cands, omap *delay_cands) {
    if (!yyjson_is_obj(item)) return OK;
    yyjson_val *name_val = first_str(item, "name");
    if (!name_val) return OK;
    const char *name = usable(name_val);
    const char *id = usable(first_str(item, "id"));
    const char *legacy_id = usable(first_str(item, "legacy_id"));
    const char *delay_v2 = usable(first_str(item, "delay_v2"));
    if (legacy_id && id && cand_add(id_cands, legacy_id, id) != OK) return ERR_OOM;
    if (name && delay_v2 && cand_add(delay_cands, name, delay_v2) != OK) return ERR_OOM;
    return OK;
}

int32_t collect_listings(yyjson_val *root, mig_sides *s) {
    yyjson_val *listings = yyjson_is_arr(root) ? root : yyjson_obj_get(root, "listings");
    if (!yyjson_is_arr(listings)) {
        // A single listing: the root's own "items", whatever it holds.
        yyjson_val *items = listing_items(root);
        if (!items) return ERR_INVALID_ARG;
        return collect_items(items, s);
    }
    size_t idx, max;
    yyjson_val *listing;
    yyjson_arr_foreach(listings, idx, max, listing) {
        if (collect_items(listing_items(listing), s) != OK) return ERR_OOM;
    }
    return OK;
}
}  // namespace kelv
