// kelv_migration_apply: copies the data of every settled plan entry to its
// new key, then records the migration marker.
#include <stdint.h>
#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/state.h"
#include "core/values.h"
#include "migration/migration.h"

namespace kelv {
namespace {
// One plan entry's texts, owned.
struct PlanEntry {
    char *legacy = nullptr;
    char **v2 = nullptr;
    int32_t count = 0;
    PlanEntry() = default;
    ~PlanEntry() {
        for (int32_t i = 0; i < count; ++i) mem_free(v2[i]);
        mem_free(v2);
        mem_free(legacy);
    }
    PlanEntry(const PlanEntry &) = delete;
    PlanEntry &operator=(const PlanEntry &) = delete;
};

bool nonempty_str(yyjson_val *v) { return yyjson_is_str(v) && yyjson_get_len(v) > 0; }

char *copy_str(yyjson_val *v) { return text_copy_n(yyjson_get_str(v), yyjson_get_len(v)); }

// A key is only ever created when the store would accept it as a name:
// at most 65536 bytes and no escaped NUL that would cut it short.
bool storable(yyjson_val *v) { return ok_name(yyjson_get_str(v), yyjson_get_len(v)); }

// Reads one entry into `out` and whether the plan selects it: OK,
// ERR_INVALID_ARG when it is malformed, ERR_OOM (nothing kept on failure).
int32_t plan_entry(yyjson_val *v, PlanEntry *out, bool *selected) {
    if (!yyjson_is_obj(v) || yyjson_obj_size(v) == 0) return ERR_INVALID_ARG;
    PlanEntry e;
    yyjson_val *legacy = yyjson_obj_get(v, "legacy");
    if (!nonempty_str(legacy)) return ERR_INVALID_ARG;
    if (!(e.legacy = copy_str(legacy))) return ERR_OOM;
    yyjson_val *v2 = yyjson_obj_get(v, "v2");
    if (!yyjson_is_arr(v2)) return ERR_INVALID_ARG;
    size_t n = yyjson_arr_size(v2);
    if (n > (size_t)INT32_MAX) return ERR_INVALID_ARG;
    if (!(e.v2 = static_cast<char **>(mem_calloc(n ? n : 1, sizeof(char *))))) return ERR_OOM;
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(v2, idx, max, el) {
        if (!nonempty_str(el)) return ERR_INVALID_ARG;
        if (!(e.v2[e.count] = copy_str(el))) return ERR_OOM;
        ++e.count;
    }
    yyjson_val *status = yyjson_obj_get(v, "status");
    bool settled = !yyjson_is_str(status) || yyjson_equals_str(status, "unique");
    *selected = e.count == 1 && settled;
    if (*selected && (!storable(legacy) || !storable(yyjson_arr_get_first(v2))))
        return ERR_INVALID_ARG;
    // Hand the texts over to the (empty) out record.
    out->legacy = e.legacy;
    out->v2 = e.v2;
    out->count = e.count;
    e.legacy = nullptr;
    e.v2 = nullptr;
    e.count = 0;
    return OK;
}

using copy_fn = int32_t (*)(const char *legacy, const char *target);

// Applies every selected entry of the root's `name` array (absent: nothing).
int32_t apply_array(yyjson_val *root, const char *name, copy_fn copy, int64_t *total) {
    yyjson_val *arr = yyjson_obj_get(root, name);
    if (!arr) return OK;
    if (!yyjson_is_arr(arr))
        return set_error(ERR_INVALID_ARG, "plan_json: \"%s\" is not an array", name);
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, idx, max, el) {
        PlanEntry e;
        bool selected = false;
        int32_t rc = plan_entry(el, &e, &selected);
        if (rc == ERR_OOM) return err_oom();
        if (rc != OK) return set_error(ERR_INVALID_ARG, "plan_json: bad entry in \"%s\"", name);
        if (!selected) continue;
        int32_t copied = copy(e.legacy, e.v2[0]);
        if (copied < 0) return err_oom();
        *total += copied;
    }
    return OK;
}

// A positive marker stays; anything else (absent, 0, negative, another type)
// becomes 1.
int32_t record_marker() {
    int64_t marker = 0;
    if (store_get_i64(KELV_SCOPE_LOCAL, kMarkerContainer, kMarkerKey, &marker) == OK && marker > 0)
        return OK;
    if (store_set_i64(KELV_SCOPE_LOCAL, kMarkerContainer, kMarkerKey, 1) != OK)
        return set_error(ERR_OOM, "out of memory writing the migration marker");
    return OK;
}

int32_t check_version(yyjson_val *root) {
    yyjson_val *version = yyjson_obj_get(root, "version");
    if (!yyjson_is_int(version))
        return set_error(ERR_INVALID_ARG, "plan_json: missing \"version\"");
    int64_t v = yyjson_get_sint(version);
    if (v != 1)
        return set_error(ERR_INVALID_ARG, "plan_json: unsupported version %lld (want %d)",
                         (long long)v, 1);
    return OK;
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_migration_apply(const char *plan_json) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!G.armed)
        return set_error(ERR_NOT_ARMED,
                         "kelv_migration_apply needs kelv_arm_destructive(1) (D21/D27)");
    if (!plan_json) return set_error(ERR_INVALID_ARG, "plan_json is NULL");
    // The text is read once, up front: it may be a text this library returned,
    // which a read inside a change callback can replace.
    yyjson_read_err rerr;
    DocGuard plan(json_read(plan_json, strlen(plan_json), &rerr));
    if (!plan.doc) {
        if (rerr.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return err_oom();
        return set_error(ERR_INVALID_ARG, "plan_json is not JSON");
    }
    yyjson_val *root = yyjson_doc_get_root(plan.doc);
    if (!yyjson_is_obj(root)) return set_error(ERR_INVALID_ARG, "plan_json: not an object");
    if ((rc = check_version(root)) != OK) return rc;
    int64_t total = 0;
    if ((rc = apply_array(root, "items", copy_slots, &total)) != OK ||
        (rc = apply_array(root, "delay", copy_delay, &total)) != OK || (rc = record_marker()) != OK)
        return rc;
    return total > INT32_MAX ? INT32_MAX : (int32_t)total;
}
