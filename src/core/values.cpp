// The typed value store: the setters every feature stores values through,
// and the lookup of a stored value.
#include "core/values.h"

#include <math.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/notify.h"
#include "core/state.h"

namespace kelv {
namespace {
constexpr const char *kBadScope = "scope must be 0 (LOCAL) or 1 (ROAMING)";

// The checks every setter makes before it allocates anything.
int32_t check_target(int32_t scope, const char *&container, const char *key) {
    // Runs before anything else because it clears the last error and may compact a scope; pointers
    // into the scope are taken only after it.
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "%s", kBadScope);
    // container is a reference, so the default also reaches the setter that called.
    if (!container) container = kDefaultContainer;
    if ((rc = check_name(container, "container")) != OK) return rc;
    return check_name(key, "key");
}

int32_t store_new(int32_t scope, const char *container, const char *key, value_rec *v) {
    // A null record means its allocation failed, so the setters can pass the result on unchecked
    // and share this one out-of-memory exit.
    if (!v) return err_oom();
    return put_value(scope, container, key, v);
}
}  // namespace

// Takes over v in every case: the map holds it on success, and it is freed on failure, so the
// caller must not use it afterwards. The scope is used as an index unchecked and must already be
// valid.
int32_t put_value(int32_t scope, const char *container, const char *key, value_rec *v) {
    scope_rec *s = &G.scopes[scope];
    // Looks without creating first, so that created tells whether a failed put has to remove the
    // container again.
    omap *c = scope_container(s, container, 0);
    bool created = false;
    if (!c) {
        c = scope_container(s, container, 1);
        if (!c) {
            value_free(s->arena, v);
            return err_oom();
        }
        created = true;
    }
    if (om_put(c, key, v) != OK) {
        // The failed put did not take v, so it goes back to the arena here.
        value_free(s->arena, v);
        // A container made for this value must not stay behind empty.
        if (created) om_del(&s->containers, container);
        return err_oom();
    }
    // Fired only once the value is stored, so a read inside the callback finds it. The caller's
    // own texts are passed, not the map's keys.
    fire(scope, container, key, KELV_CHANGE_SET);
    return OK;
}

// Checks run in a fixed order: scope, container name, key name, container present, key present,
// type. *out is written only on OK and then points at the stored record itself, not a copy.
int32_t lookup(int32_t scope, const char *container, const char *key, int32_t type,
               value_rec **out) {
    enter_read();
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "%s", kBadScope);
    if (!container) container = kDefaultContainer;
    om_key c_key, k_key;
    int32_t rc = om_name_key(container, "container", &c_key);
    if (rc != OK || (rc = om_name_key(key, "key", &k_key)) != OK) return rc;
    omap *c = scope_container(&G.scopes[scope], c_key, 0);
    if (!c) return set_error(ERR_NO_SUCH_CONTAINER, "no container '%.200s'", container);
    value_rec *v = static_cast<value_rec *>(om_get(c, k_key));
    if (!v) return set_error(ERR_NO_SUCH_KEY, "no key '%.200s'", key);
    // Type 0 skips this test. A mismatch is only reported; the stored value stays as it is.
    if (type != 0 && v->type != type)
        return set_error(ERR_TYPE_MISMATCH,
                         "key '%.200s' has type %d, asked for %d (value kept, D6)", key, v->type,
                         type);
    *out = v;
    return OK;
}

int32_t store_set_str(int32_t scope, const char *container, const char *key, const char *value) {
    int32_t rc = check_target(scope, container, key);
    if (rc != OK || (rc = check_text(value, "value")) != OK) return rc;
    // Fetched after check_target, whose change guard may have compacted the scope.
    Arena *a = G.scopes[scope].arena;
    value_rec *v = value_new(a, T_STR);
    // The record and its text are two allocations. If the second fails, the record is given back
    // and v becomes null, which store_new reports as out of memory.
    if (v && !(v->str_value = arena_text(a, value))) {
        value_free(a, v);
        v = nullptr;
    }
    return store_new(scope, container, key, v);
}

namespace {
// The body of the scalar setters: the common checks, the setter's own check
// of the value, then a new record filled with the value.
template <typename Check, typename Fill>
int32_t set_scalar(int32_t scope, const char *container, const char *key, int32_t type,
                   Check check_value, Fill fill) {
    // Names are checked before the value, so a bad key with a NaN reports the key. Nothing is
    // allocated until both checks pass.
    int32_t rc = check_target(scope, container, key);
    if (rc != OK || (rc = check_value()) != OK) return rc;
    value_rec *v = value_new(G.scopes[scope].arena, type);
    if (v) fill(*v);
    return store_new(scope, container, key, v);
}

// The value check for types whose whole input range can be stored.
int32_t any_value() { return OK; }
}  // namespace

int32_t store_set_i64(int32_t scope, const char *container, const char *key, int64_t value) {
    return set_scalar(scope, container, key, T_I64, any_value,
                      [&](value_rec &v) { v.i64_value = value; });
}

int32_t store_set_f64(int32_t scope, const char *container, const char *key, double value) {
    // Passed as the value check, so NaN and infinities are refused before a record exists.
    auto finite = [&] {
        return isfinite(value)
                   ? OK
                   : set_error(ERR_INVALID_ARG, "f64 must be finite (NaN/Inf cannot be stored)");
    };
    return set_scalar(scope, container, key, T_F64, finite,
                      [&](value_rec &v) { v.f64_value = value; });
}

int32_t store_set_bool(int32_t scope, const char *container, const char *key, int32_t value) {
    // Any nonzero input is stored as 1, so 7 reads back as 1.
    return set_scalar(scope, container, key, T_BOOL, any_value,
                      [&](value_rec &v) { v.bool_value = value ? 1 : 0; });
}
}  // namespace kelv
