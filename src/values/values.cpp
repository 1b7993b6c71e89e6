// Typed setters and getters.
#include "core/values.h"
#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/returned.h"

using namespace kelv;

// The typed setters differ only in the value they pass on, and the store's result code is returned
// unchanged.
KELV_EXPORT int32_t kelv_set_str(int32_t scope, const char *container, const char *key,
                                 const char *value) {
    return store_set_str(scope, container, key, value);
}

KELV_EXPORT int32_t kelv_set_i64(int32_t scope, const char *container, const char *key,
                                 int64_t value) {
    return store_set_i64(scope, container, key, value);
}

KELV_EXPORT int32_t kelv_set_f64(int32_t scope, const char *container, const char *key,
                                 double value) {
    return store_set_f64(scope, container, key, value);
}

KELV_EXPORT int32_t kelv_set_bool(int32_t scope, const char *container, const char *key,
                                  int32_t value) {
    return store_set_bool(scope, container, key, value);
}

KELV_EXPORT int32_t kelv_get_str(int32_t scope, const char *container, const char *key,
                                 const char **out) {
    if (!out) {
        // This exit comes before lookup is reached, so it runs init_once itself.
        init_once();
        return set_error(ERR_INVALID_ARG, "out is NULL");
    }
    *out = nullptr;
    value_rec *v;
    int32_t rc = lookup(scope, container, key, T_STR, &v);
    if (rc != OK) return rc;
    // A record without text reads as "". ret_copy is therefore always given a string, and a null
    // result is reported as lack of memory.
    const char *copy = ret_copy(v->str_value ? v->str_value : "");
    if (!copy) return err_oom();
    *out = copy;
    return OK;
}

KELV_EXPORT int32_t kelv_get_i64(int32_t scope, const char *container, const char *key,
                                 int64_t *out) {
    return store_get_i64(scope, container, key, out);
}

KELV_EXPORT int32_t kelv_get_f64(int32_t scope, const char *container, const char *key,
                                 double *out) {
    // The type tag and the field the lambda reads must agree: T_F64 goes with f64_value, as T_BOOL
    // does with bool_value in kelv_get_bool.
    return get_scalar(scope, container, key, T_F64, out,
                      [](const value_rec &v) { return v.f64_value; });
}

KELV_EXPORT int32_t kelv_get_bool(int32_t scope, const char *container, const char *key,
                                  int32_t *out) {
    return get_scalar(scope, container, key, T_BOOL, out,
                      [](const value_rec &v) { return v.bool_value; });
}

// The result is either the record's type or the error code from lookup. The 0 stands where the
// getters name the type they need, so values of different types are accepted here.
KELV_EXPORT int32_t kelv_type_of(int32_t scope, const char *container, const char *key) {
    value_rec *v = nullptr;
    int32_t rc = lookup(scope, container, key, 0, &v);
    return rc == OK ? v->type : rc;
}

// Folds each failure into 0, so a bad scope or name looks the same as a missing key. kelv_type_of
// returns the code that tells them apart.
KELV_EXPORT int32_t kelv_has(int32_t scope, const char *container, const char *key) {
    value_rec *v;
    return lookup(scope, container, key, 0, &v) == OK ? 1 : 0;
}
