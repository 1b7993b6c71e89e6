// kelv_migration_apply: copies the data of every settled plan entry to its
// new key, then records the migration marker.
#include <stdint.h>
#include <string.h>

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
bool nonempty_str(yyjson_val *v) { return yyjson_is_str(v) && yyjson_get_len(v) > 0; }

// A key is only ever created when the store would accept it as a name:
// at most 65536 bytes and no escaped NUL that would cut it short.
bool storable(yyjson_val *v) { return ok_name(yyjson_get_str(v), yyjson_get_len(v)); }

// The texts of a selected entry: the plan document's own strings, which
// stay while it is applied.
struct PlanEntry {
    yyjson_val *legacy = nullptr;
    yyjson_val *target = nullptr;
};

// Reads one entry into `out` and whether the plan selects it: OK, or
// ERR_INVALID_ARG when it is malformed.
int32_t plan_entry(yyjson_val *v, PlanEntry *out, bool *selected) {
    if (!yyjson_is_obj(v) || yyjson_obj_size(v) == 0) return ERR_INVALID_ARG;
    yyjson_val *legacy = yyjson_obj_get(v, "legacy");
    if (!nonempty_str(legacy)) return ERR_INVALID_ARG;
    yyjson_val *v2 = yyjson_obj_get(v, "v2");
    if (!yyjson_is_arr(v2)) return ERR_INVALID_ARG;
    size_t n = yyjson_arr_size(v2);
    if (n > (size_t)INT32_MAX) return ERR_INVALID_ARG;
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(v2, idx, max, el) {
        if (!nonempty_str(el)) return ERR_INVALID_ARG;
    }
    yyjson_val *status = yyjson_obj_get(v, "status");
    bool settled = !yyjson_is_str(status) || yyjson_equals_str(status, "unique");
    *selected = n == 1 && settled;
    if (!*selected) return OK;
    yyjson_val *target = yyjson_arr_get_first(v2);
    if (!storable(legacy) || !storable(target)) return ERR_INVALID_ARG;
    out->legacy = legacy;
    out->target = target;
    return OK;
}

// A selected entry's text as a key: storable, so it holds no NUL.
om_key key_of(yyjson_val *v) { return om_key(yyjson_get_str(v), yyjson_get_len(v)); }

using copy_fn = int32_t (*)(const slot_maps &maps, const om_key &legacy, const om_key &target);
using prefetch_fn = void (*)(const slot_maps &maps, const om_key &legacy, const om_key &target);

// The filter of one array's run of copies, freed with it.
struct OwnedFilter {
    key_filter f;
    OwnedFilter() = default;
    OwnedFilter(const OwnedFilter &) = delete;
    OwnedFilter &operator=(const OwnedFilter &) = delete;
    ~OwnedFilter() { key_filter_free(&f); }
};

// Entries are read a batch ahead of their copies, and the batch's first
// lookups are started together: in a large store each would otherwise wait
// for memory on its own.
constexpr int kBatch = 16;

struct Selected {
    om_key legacy, target;
};

// Reads the next selected entries into `batch`, up to kBatch, the end or a
// malformed entry (then `*malformed`). The number read.
int read_batch(yyjson_arr_iter *it, Selected (&batch)[kBatch], bool *malformed) {
    int n = 0;
    yyjson_val *el;
    while (n < kBatch && (el = yyjson_arr_iter_next(it))) {
        PlanEntry e;
        bool selected = false;
        if (plan_entry(el, &e, &selected) != OK) {
            *malformed = true;
            return n;
        }
        if (selected) batch[n++] = Selected{key_of(e.legacy), key_of(e.target)};
    }
    return n;
}

// Applies every selected entry of the root's `name` array (absent: nothing),
// whose copies read the maps of roles first_role .. end_role - 1.
int32_t apply_array(yyjson_val *root, const char *name, copy_fn copy, prefetch_fn prefetch,
                    int first_role, int end_role, int64_t *total) {
    yyjson_val *arr = yyjson_obj_get(root, name);
    if (!arr) return OK;
    if (!yyjson_is_arr(arr))
        return set_error(ERR_INVALID_ARG, "plan_json: \"%s\" is not an array", name);
    OwnedFilter filter;
    if (key_filter_build(&filter.f, current_slot_maps(), first_role, end_role,
                         yyjson_arr_size(arr)) != OK)
        return err_oom();
    bookmark_times times;
    yyjson_arr_iter it = yyjson_arr_iter_with(arr);
    bool malformed = false;
    while (!malformed && yyjson_arr_iter_has_next(&it)) {
        Selected batch[kBatch];
        int n = read_batch(&it, batch, &malformed);
        slot_maps maps = current_slot_maps();
        maps.filter = &filter.f;
        maps.times = &times;
        for (int i = 0; i < n; ++i) prefetch(maps, batch[i].legacy, batch[i].target);
        for (int i = 0; i < n; ++i) {
            int32_t copied = copy(maps, batch[i].legacy, batch[i].target);
            if (copied < 0) return err_oom();
            *total += copied;
        }
    }
    if (malformed) return set_error(ERR_INVALID_ARG, "plan_json: bad entry in \"%s\"", name);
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
    if ((rc = apply_array(root, "items", copy_slots, prefetch_slots, 0, kSlotRoles, &total)) !=
            OK ||
        (rc = apply_array(root, "delay", copy_delay, prefetch_delay, kRoleDelays, kSlotRoles,
                          &total)) != OK ||
        (rc = record_marker()) != OK)
        return rc;
    return total > INT32_MAX ? INT32_MAX : (int32_t)total;
}
