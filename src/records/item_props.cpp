// Named text properties of media items (LOCAL) and the canonical item key.
#include <stdio.h>
#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/notify.h"
#include "core/returned.h"
#include "core/state.h"
#include "model/props.h"
#include "model/records.h"

namespace kelv {
namespace {
omap *items() { return &G.scopes[KELV_SCOPE_LOCAL].item_props; }

// Puts `kept` in the place of the item's properties `was` when they are
// not the same record (freeing `was`).
void keep(const char *item_key, props_rec *was, props_rec *kept) {
    if (kept != was) om_put(items(), item_key, kept);  // a present key: cannot fail
}

int32_t remove_prop(const char *item_key, const char *prop) {
    props_rec *props = static_cast<props_rec *>(om_get(items(), item_key)), *kept;
    // `kept` is set only by props_remove, so it must not be read until rc is known to be OK. A
    // missing item and a missing property end in the same error.
    int32_t rc =
        props ? props_remove(items()->arena, props, prop, strlen(prop), &kept) : ERR_NO_SUCH_KEY;
    if (rc != OK) return set_error(ERR_NO_SUCH_KEY, "no property '%.200s'", prop);
    // The map must hold the current record before the count is tested: om_del then frees that one,
    // not a stale pointer. Removing the last property thus removes the item too, and no empty item
    // stays behind.
    keep(item_key, props, kept);
    if (props_count(kept) == 0) om_del(items(), item_key);
    fire(KELV_SCOPE_LOCAL, kItemProps, item_key, KELV_CHANGE_REMOVE);
    return OK;
}

int32_t store_prop(const char *item_key, const char *prop, const char *value) {
    Arena *a = items()->arena;
    const prop_view v{prop, strlen(prop), value, strlen(value)};
    props_rec *props = static_cast<props_rec *>(om_get(items(), item_key));
    if (props) {
        props_rec *kept;
        // On failure the function returns before keep, so the map goes on holding `props`.
        if (props_set(a, props, v, &kept) != OK) return err_oom();
        keep(item_key, props, kept);
    } else {
        // An item's first property creates its record. `fresh` owns it until om_put has succeeded,
        // so running out of memory at either step leaves no item behind.
        OwnedProps fresh(a, props_packed(a, &v, 1));
        if (!fresh || om_put(items(), item_key, fresh.get()) != OK) return err_oom();
        fresh.release();
    }
    fire(KELV_SCOPE_LOCAL, kItemProps, item_key, KELV_CHANGE_SET);
    return OK;
}
}  // namespace
}  // namespace kelv

using namespace kelv;

// Writes each text behind its byte length: name "ab", uri "c" and number 7 give "v1:2:ab|1:c|7".
// The lengths keep different inputs apart even when a name or uri contains ':' or '|' itself.
KELV_EXPORT const char *kelv_item_hash_key(const char *name, const char *uri, int64_t number) {
    enter_read();
    if (!name) name = "";
    if (!uri) uri = "";
    if (check_text(name, "name") != OK || check_text(uri, "uri") != OK) return nullptr;
    size_t nlen = strlen(name), ulen = strlen(uri);
    // Both lengths, the number and the separators fit in the 64 spare bytes.
    if (nlen + ulen > kMaxName) {
        set_error(ERR_INVALID_ARG, "item key longer than %u bytes", (unsigned)kMaxName);
        return nullptr;
    }
    size_t size = nlen + ulen + 64;
    char *key = static_cast<char *>(mem_alloc(size));
    if (!key) {
        err_oom();
        return nullptr;
    }
    int n = snprintf(key, size, "v1:%lu:%s|%lu:%s|%lld", (unsigned long)nlen, name,
                     (unsigned long)ulen, uri, (long long)number);
    // The prefix, lengths and number add bytes of their own, so two texts just within the limit
    // can pass the first test and still be refused here.
    if (n < 0 || (size_t)n > kMaxName) {
        mem_free(key);
        set_error(ERR_INVALID_ARG, "item key longer than %u bytes", (unsigned)kMaxName);
        return nullptr;
    }
    return ret_adopt(key);
}

KELV_EXPORT int32_t kelv_item_prop_set(const char *item_key, const char *prop, const char *value) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_name(item_key, "item_key")) != OK ||
        (rc = check_name(prop, "prop")) != OK)
        return rc;
    // NULL removes the property, and fails if it is not there; an empty value is stored like any
    // other text.
    if (!value) return remove_prop(item_key, prop);
    if ((rc = check_text(value, "value")) != OK) return rc;
    return store_prop(item_key, prop, value);
}

KELV_EXPORT const char *kelv_item_prop_get(const char *item_key, const char *prop) {
    enter_read();
    void *props;
    if (om_get_name(items(), item_key, "item_key", &props) != OK) return nullptr;
    // The property's name is checked whether or not the item is there.
    size_t prop_len;
    if (check_name_len(prop, "prop", &prop_len) != OK) return nullptr;
    prop_view v;
    // A missing item and a missing property give the same error, which names only the property.
    if (!props || !props_get(static_cast<props_rec *>(props), prop, prop_len, &v)) {
        set_error(ERR_NO_SUCH_KEY, "no property '%.200s'", prop);
        return nullptr;
    }
    const char *out = ret_copy_n(v.text, v.text_len);
    if (!out) err_oom();
    return out;
}
