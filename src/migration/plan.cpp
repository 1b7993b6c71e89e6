// kelv_migration_plan: the plan document for a listings document.
#include <string.h>

#include "base/api.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_text.h"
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

const char *fail(int32_t code, const char *message) {
    set_error(code, "%s", message);
    return nullptr;
}

// One side: its entries' count by status, and the bytes they take when no
// text needs escaping.
struct side_totals {
    int64_t entries = 0;
    int64_t by_status[4] = {};
    size_t bytes = 0;
};

side_totals totals_of(const grow_array<sort_text> &held, const grow_array<cand_pair> &cands) {
    side_totals t;
    entry_walk walk(held, cands);
    mig_entry e;
    while (walk.next(&e)) {
        ++t.entries;
        ++t.by_status[e.status];
        t.bytes += e.legacy->len + sizeof "{\"legacy\":\"\",\"v2\":[],\"status\":\"ambiguous\"},";
        for (int32_t j = 0; j < e.count; ++j) t.bytes += e.v2[j].value_len + 3;
    }
    return t;
}

void write_counters(JsonText *w, const char *const names[5], const side_totals &t) {
    for (int i = 0; i < 5; ++i) {
        if (i > 0) w->ch(',');
        w->key(names[i]);
        w->sint(i == 0 ? t.entries : t.by_status[i - 1]);
    }
}

void write_entries(JsonText *w, const grow_array<sort_text> &held,
                   const grow_array<cand_pair> &cands) {
    w->ch('[');
    entry_walk walk(held, cands);
    mig_entry m;
    for (bool first = true; w->ok() && walk.next(&m); first = false) {
        if (first)
            w->lit(R"({"legacy":)");
        else
            w->lit(R"(,{"legacy":)");
        w->str(m.legacy->text, m.legacy->len);
        w->lit(R"(,"v2":[)");
        for (int32_t j = 0; j < m.count; ++j) {
            if (j > 0) w->ch(',');
            w->str(m.v2[j].value, m.v2[j].value_len);
        }
        w->lit(R"(],"status":)");
        w->str(kStatuses[m.status]);
        w->ch('}');
    }
    w->ch(']');
}

// The plan's compact text, written straight into one buffer sized for it,
// or NULL when memory is short.
char *write_plan(const mig_sides &s) {
    side_totals ids = totals_of(s.id_held, s.id_cands);
    side_totals delays = totals_of(s.delay_held, s.delay_cands);
    JsonText w(512 + ids.bytes + delays.bytes);
    w.lit(R"({"version":1,"counters":{)");
    write_counters(&w, kIdCounters, ids);
    w.ch(',');
    write_counters(&w, kDelayCounters, delays);
    w.lit(R"(},"items":)");
    write_entries(&w, s.id_held, s.id_cands);
    w.lit(R"(,"delay":)");
    write_entries(&w, s.delay_held, s.delay_cands);
    w.ch('}');
    size_t len = 0;
    return w.finish(&len);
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

    mig_sides sides;
    if (gather_held_keys(&sides) != OK) return fail(ERR_OOM, kOomPlanning);
    int32_t rc = collect_listings(root, &sides);
    if (rc == ERR_OOM) return fail(ERR_OOM, kOomPlanning);
    if (rc != OK)
        return fail(ERR_INVALID_ARG,
                    "listings_json: expected an array of listings, a listings array, or an items "
                    "array");

    // The pairs refer to the listings' strings: the document stays until
    // the plan is written.
    if (sort_sides(&sides) != OK) return fail(ERR_OOM, kOomPlanning);

    char *text = write_plan(sides);
    if (!text) return fail(ERR_OOM, "out of memory");
    return ret_adopt(text);
}
