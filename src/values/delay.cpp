// Per-key delays: int32 values kept as i64 in LOCAL "delayContainer".
#include "base/api.h"
#include "base/error.h"
#include "core/state.h"
#include "core/values.h"
#include "model/scope.h"

using namespace kelv;

KELV_EXPORT int32_t kelv_delay_set(const char *key, int32_t delay) {
    return store_set_i64(KELV_SCOPE_LOCAL, kDelayContainer, key, delay);
}

KELV_EXPORT int32_t kelv_delay_get(const char *key, int32_t *out) {
    if (!out) {
        init_once();
        return set_error(ERR_INVALID_ARG, "out is NULL");
    }
    value_rec *v;
    int32_t rc = lookup(KELV_SCOPE_LOCAL, kDelayContainer, key, T_I64, &v);
    if (rc != OK) return rc;
    // The same container can be written through kelv_set_i64, so a stored value may exceed 32
    // bits. 2147483648, one above INT32_MAX, gives ERR_TYPE_MISMATCH and leaves *out unwritten.
    if (v->i64_value < INT32_MIN || v->i64_value > INT32_MAX)
        return set_error(ERR_TYPE_MISMATCH, "stored delay does not fit int");
    *out = (int32_t)v->i64_value;
    return OK;
}
