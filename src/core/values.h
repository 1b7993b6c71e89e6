// The typed value store, shared by the typed-value functions, the settings
// by schema name and the migration: each stores and finds values the same
// way, with the same checks, messages and change events.
#pragma once

#include <stdint.h>

#include "base/error.h"
#include "core/state.h"
#include "model/scope.h"

namespace kelv {
// Stores an owned value record; fires the change event. 0 or ERR_OOM.
int32_t put_value(int32_t scope, const char *container, const char *key, value_rec *v);
// Finds a stored value (expected type 0 for any); runs the read guard first.
int32_t lookup(int32_t scope, const char *container, const char *key, int32_t type,
               value_rec **out);

// The setters: the change guard, the checks of scope, names and value, then
// the store and its event. A NULL container is "settings".
int32_t store_set_str(int32_t scope, const char *container, const char *key, const char *value);
int32_t store_set_i64(int32_t scope, const char *container, const char *key, int64_t value);
int32_t store_set_f64(int32_t scope, const char *container, const char *key, double value);
int32_t store_set_bool(int32_t scope, const char *container, const char *key, int32_t value);

// The body of the scalar getters: `read` takes the value out of the record.
template <typename T, typename Read>
int32_t get_scalar(int32_t scope, const char *container, const char *key, int32_t type, T *out,
                   Read read) {
    if (!out) {
        init_once();
        return set_error(ERR_INVALID_ARG, "out is NULL");
    }
    value_rec *v;
    int32_t rc = lookup(scope, container, key, type, &v);
    if (rc == OK) *out = read(*v);
    return rc;
}

inline int32_t store_get_i64(int32_t scope, const char *container, const char *key, int64_t *out) {
    return get_scalar(scope, container, key, T_I64, out,
                      [](const value_rec &v) { return v.i64_value; });
}
}  // namespace kelv
