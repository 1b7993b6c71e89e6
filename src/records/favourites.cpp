// Favourites of the LOCAL scope, found by raw token or stable-hash form.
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
#include "model/records.h"

namespace kelv {
namespace {
omap *favs() { return &G.scopes[KELV_SCOPE_LOCAL].favourites; }

// Stored token the argument resolves to (raw form first), or NULL. A
// stable-hash match is written into `hb`, which the result then points to.
const char *resolve(const om_key &arg, char (&hb)[16]) {
    if (om_has(favs(), arg)) return arg.text;
    int32_t hash;
    // A text that stable_hash refuses counts as not found, not as an error of its own.
    if (stable_hash(arg.text, &hash) != OK) return nullptr;
    // The longest 32-bit value, -2147483648, takes 11 characters and the terminator, so it fits
    // the 16 bytes.
    snprintf(hb, sizeof hb, "%ld", (long)hash);
    return om_has(favs(), hb) ? hb : nullptr;
}

// The index counts live favourites in insertion order, so removing one moves those after it down
// by one. NULL when there is none at that position.
fav_rec *fav_at(int32_t index) {
    init_once();
    om_entry *e = om_at(favs(), index);
    return e ? static_cast<fav_rec *>(e->value) : nullptr;
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_fav_add(const char *token, const char *metadata,
                                 const char *display_name) {
    int32_t rc = enter_change();
    // NULL becomes empty text before the checks, so both optional arguments may be left out and
    // are then stored as "".
    if (!metadata) metadata = "";
    if (!display_name) display_name = "";
    if (rc != OK || (rc = check_name(token, "token")) != OK ||
        (rc = check_text(metadata, "metadata")) != OK ||
        (rc = check_text(display_name, "display_name")) != OK)
        return rc;
    Arena *a = favs()->arena;
    OwnedFavourite rec(a, fav_new(a, metadata, display_name));
    // om_put adopts the record only on success. After ERR_OOM rec still owns it and frees it on
    // return, and the favourites are unchanged.
    if (!rec || om_put(favs(), token, rec.get()) != OK) return err_oom();
    rec.release();
    fire(KELV_SCOPE_LOCAL, kFutureAccessList, token, KELV_CHANGE_SET);
    return OK;
}

KELV_EXPORT int32_t kelv_fav_remove(const char *token) {
    int32_t rc = enter_change();
    om_key key;
    if (rc != OK || (rc = om_name_key(token, "token", &key)) != OK) return rc;
    char hb[16];
    const char *found = resolve(key, hb);
    if (!found)
        return set_error(ERR_NO_SUCH_KEY, "no favourite '%.200s' (raw or stable-hash form)", token);
    // The stored form may differ from the token passed in, and the event must name the stored one.
    // Copying it before the deletion means a memory shortage leaves the favourite in place and the
    // name stays valid through the event.
    Owned<char> stored(text_copy(found));
    if (!stored) return err_oom();
    om_del(favs(), stored.get());
    fire(KELV_SCOPE_LOCAL, kFutureAccessList, stored.get(), KELV_CHANGE_REMOVE);
    return OK;
}

KELV_EXPORT int32_t kelv_favourites_reset(const char *confirm) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    // Two separate conditions guard the reset: the armed state, then the exact phrase. Failing
    // either returns before anything is cleared.
    if ((rc = check_armed()) != OK) return rc;
    if (!confirm || strcmp(confirm, KELV_FAVOURITES_RESET_PHRASE) != 0)
        return set_error(ERR_NOT_ARMED, "kelv_favourites_reset also needs confirm == \"%s\"",
                         KELV_FAVOURITES_RESET_PHRASE);
    om_clear(&G.scopes[KELV_SCOPE_LOCAL].favourites);
    // The event carries no key because it concerns the whole collection.
    fire(KELV_SCOPE_LOCAL, kFutureAccessList, nullptr, KELV_CHANGE_RESET);
    return OK;
}

KELV_EXPORT int32_t kelv_fav_contains(const char *token) {
    enter_read();
    om_key key;
    // A bad name answers 0 like an unknown token, so the result is never an error code.
    if (om_name_key(token, "token", &key) != OK) return 0;
    char hb[16];
    return resolve(key, hb) ? 1 : 0;
}

KELV_EXPORT const char *kelv_fav_resolve(const char *token) {
    enter_read();
    om_key key;
    if (om_name_key(token, "token", &key) != OK) return nullptr;
    char hb[16];
    const char *found = resolve(key, hb);
    if (!found) return nullptr;
    // found may point into hb, which ends with this call, so the caller gets a copy.
    const char *out = ret_copy(found);
    if (!out) err_oom();
    return out;
}

KELV_EXPORT int32_t kelv_fav_count(const char *metadata_filter) {
    init_once();
    if (!metadata_filter) return om_count(favs());
    int32_t n = 0;
    // The filter must equal the metadata exactly, and "" counts the favourites without any. Each
    // filtered count walks the whole map.
    om_each(favs(), [&](const om_entry &e) {
        if (strcmp(static_cast<fav_rec *>(e.value)->metadata, metadata_filter) == 0) ++n;
    });
    return n;
}

KELV_EXPORT const char *kelv_fav_token(int32_t index) {
    init_once();
    // fav_at would give only the record; the token is the key text held in the entry.
    om_entry *e = om_at(favs(), index);
    return e ? ret_copy(e->key()) : nullptr;
}

KELV_EXPORT const char *kelv_fav_metadata(int32_t index) {
    fav_rec *rec = fav_at(index);
    return rec ? ret_copy(rec->metadata) : nullptr;
}

KELV_EXPORT const char *kelv_fav_display_name(int32_t index) {
    fav_rec *rec = fav_at(index);
    return rec ? ret_copy(rec->display_name) : nullptr;
}
