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
#include "model/records.h"

namespace kelv {
namespace {
omap *items() { return &G.scopes[KELV_SCOPE_LOCAL].item_props; }

int32_t remove_prop(const char *item_key, const char *prop) {
    omap *props = static_cast<omap *>(om_get(items(), item_key));
    if (!props || !om_del(props, prop))
        return set_error(ERR_NO_SUCH_KEY, "no property '%.200s'", prop);
    if (om_count(props) == 0) om_del(items(), item_key);
    fire(KELV_SCOPE_LOCAL, kItemProps, item_key, KELV_CHANGE_REMOVE);
    return OK;
}

int32_t store_prop(const char *item_key, const char *prop, const char *value) {
    Arena *a = items()->arena;
    ArenaText copy(a, arena_text(a, value));
    if (!copy) return err_oom();
    omap *props = static_cast<omap *>(om_get(items(), item_key));
    if (props) {
        if (om_put(props, prop, copy.get()) != OK) return err_oom();
        copy.release();
    } else {
        // Fill the new map before it goes in, so a failure leaves no empty item.
        OwnedProps fresh(a, props_new(a));
        if (!fresh || om_put(fresh.get(), prop, copy.get()) != OK) return err_oom();
        copy.release();
        if (om_put(items(), item_key, fresh.get()) != OK) return err_oom();
        fresh.release();
    }
    fire(KELV_SCOPE_LOCAL, kItemProps, item_key, KELV_CHANGE_SET);
    return OK;
}
}  // namespace
}  // namespace kelv

using namespace kelv;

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
    if (!value) return remove_prop(item_key, prop);
    if ((rc = check_text(value, "value")) != OK) return rc;
    return store_prop(item_key, prop, value);
}

KELV_EXPORT const char *kelv_item_prop_get(const char *item_key, const char *prop) {
    enter_read();
    void *props, *value = nullptr;
    if (om_get_name(items(), item_key, "item_key", &props) != OK) return nullptr;
    // The property's name is checked whether or not the item is there.
    if ((props ? om_get_name(static_cast<omap *>(props), prop, "prop", &value)
               : check_name(prop, "prop")) != OK)
        return nullptr;
    if (!value) {
        set_error(ERR_NO_SUCH_KEY, "no property '%.200s'", prop);
        return nullptr;
    }
    const char *out = ret_copy(static_cast<const char *>(value));
    if (!out) err_oom();
    return out;
}
