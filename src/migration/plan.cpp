// kelv_migration_plan: the plan document for a listings document.
#include <string.h>

#include "base/api.h"
#include "base/error.h"
#include "base/json.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"
#include "migration/migration.h"

namespace kelv {
namespace {
constexpr const char *kStatuses[] = {"unique", "ambiguous", "orphan", "skipped"};
// Counter names per side: the total, then one per status in kStatuses order.
constexpr const char *kIdCounters[] = {"id_total", "id_unique", "id_ambiguous", "id_orphan",
                                       "id_skipped"};
constexpr const char *kDelayCounters[] = {"delay_total", "delay_unique", "delay_ambiguous",
                                          "delay_orphan", "delay_skipped"};

constexpr const char *kOomPlanning = "out of memory while planning";

struct SidesGuard {
    mig_sides s;
    SidesGuard() { sides_init(&s); }
    ~SidesGuard() { sides_free(&s); }
    SidesGuard(const SidesGuard &) = delete;
    SidesGuard &operator=(const SidesGuard &) = delete;
};

struct Entries {
    mig_entry *items = nullptr;
    int32_t count = 0;
    Entries() = default;
    ~Entries() { free_entries(items, count); }
    Entries(const Entries &) = delete;
    Entries &operator=(const Entries &) = delete;
};

const char *fail(int32_t code, const char *message) {
    set_error(code, "%s", message);
    return nullptr;
}

int64_t count_status(const Entries &e, const char *status) {
    int64_t n = 0;
    for (int32_t i = 0; i < e.count; ++i) n += strcmp(e.items[i].status, status) == 0;
    return n;
}

// The building steps of the plan document return OK or ERR_OOM, no message.
int32_t add_counters(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *const names[5],
                     const Entries &e) {
    if (!yyjson_mut_obj_add_int(doc, obj, names[0], e.count)) return ERR_OOM;
    for (int i = 0; i < 4; ++i)
        if (!yyjson_mut_obj_add_int(doc, obj, names[i + 1], count_status(e, kStatuses[i])))
            return ERR_OOM;
    return OK;
}

// The entries' texts are referred to, not copied: they outlive the writing.
int32_t add_entries_json(yyjson_mut_doc *doc, yyjson_mut_val *arr, const Entries &e) {
    for (int32_t i = 0; i < e.count; ++i) {
        const mig_entry &m = e.items[i];
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        yyjson_mut_val *v2 = yyjson_mut_arr(doc);
        if (!obj || !v2 || !yyjson_mut_obj_add_str(doc, obj, "legacy", m.legacy) ||
            !yyjson_mut_obj_add_val(doc, obj, "v2", v2) ||
            !yyjson_mut_obj_add_str(doc, obj, "status", m.status) ||
            !yyjson_mut_arr_append(arr, obj))
            return ERR_OOM;
        for (int32_t j = 0; j < m.count; ++j)
            if (!yyjson_mut_arr_add_str(doc, v2, m.v2[j])) return ERR_OOM;
    }
    return OK;
}

yyjson_mut_val *entries_array(yyjson_mut_doc *doc, const Entries &e) {
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    return arr && add_entries_json(doc, arr, e) == OK ? arr : nullptr;
}

int32_t build_plan(yyjson_mut_doc *doc, const Entries &ids, const Entries &delays) {
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *counters = yyjson_mut_obj(doc);
    if (!root || !counters) return ERR_OOM;
    yyjson_mut_doc_set_root(doc, root);
    if (!yyjson_mut_obj_add_int(doc, root, "version", 1) ||
        add_counters(doc, counters, kIdCounters, ids) != OK ||
        add_counters(doc, counters, kDelayCounters, delays) != OK ||
        !yyjson_mut_obj_add_val(doc, root, "counters", counters))
        return ERR_OOM;
    yyjson_mut_val *items = entries_array(doc, ids);
    if (!items || !yyjson_mut_obj_add_val(doc, root, "items", items)) return ERR_OOM;
    yyjson_mut_val *delay = entries_array(doc, delays);
    return delay && yyjson_mut_obj_add_val(doc, root, "delay", delay) ? OK : ERR_OOM;
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT const char *kelv_migration_plan(const char *listings_json) {
    enter_read();
    if (!listings_json) return fail(ERR_INVALID_ARG, "listings_json is NULL");
    yyjson_read_err rerr;
    DocGuard listings(json_read(listings_json, strlen(listings_json), &rerr));
    if (!listings.doc) {
        // A text that would read fine with more memory is not "not JSON".
        if (rerr.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return fail(ERR_OOM, "out of memory");
        return fail(ERR_INVALID_ARG, "listings_json is not JSON");
    }
    yyjson_val *root = yyjson_doc_get_root(listings.doc);
    if (!yyjson_is_obj(root) && !yyjson_is_arr(root))
        return fail(ERR_INVALID_ARG, "listings_json must be an object or an array");

    SidesGuard sides;
    if (gather_held_keys(&sides.s) != OK) return fail(ERR_OOM, kOomPlanning);
    int32_t rc = collect_listings(root, &sides.s);
    if (rc == ERR_OOM) return fail(ERR_OOM, kOomPlanning);
    if (rc != OK)
        return fail(ERR_INVALID_ARG,
                    "listings_json: expected an array of listings, a listings array, or an items "
                    "array");
    yyjson_doc_free(listings.doc);  // everything needed is copied out
    listings.doc = nullptr;

    Entries ids, delays;
    if (build_entries(&sides.s.id_held, &sides.s.id_cands, &ids.items, &ids.count) != OK ||
        build_entries(&sides.s.delay_held, &sides.s.delay_cands, &delays.items, &delays.count) !=
            OK)
        return fail(ERR_OOM, kOomPlanning);

    MutDocGuard plan(json_doc_new());
    if (!plan.doc || build_plan(plan.doc, ids, delays) != OK) return fail(ERR_OOM, kOomPlanning);
    char *text = json_write(plan.doc);
    if (!text) return fail(ERR_OOM, "out of memory");
    return ret_adopt(text);
}
