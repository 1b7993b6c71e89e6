// kelv_migration_plan: the plan document for a listings document.
#include <stdio.h>
#include <string.h>

#include "base/alloc.h"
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

const char *fail(int32_t code, const char *message) {
    set_error(code, "%s", message);
    return nullptr;
}

// The plan's compact text, written straight into one buffer sized for it.
// Texts that JSON must escape (rare: control bytes, quotes, backslashes) and
// texts beyond ASCII go through yyjson's writer, so the bytes are exactly
// the ones yyjson writes for the document.
struct plan_writer {
    grow_array<char> out;
    bool failed = false;

    bool room(size_t n) {
        if (out.count + n <= out.cap) return true;
        size_t want = out.cap * 2 > out.count + n ? out.cap * 2 : out.count + n;
        failed = failed || out.reserve(want) != OK;
        return !failed;
    }
    void raw(const char *text, size_t len) {
        if (!room(len)) return;
        memcpy(out.items + out.count, text, len);
        out.count += len;
    }
    void raw(const char *text) { raw(text, strlen(text)); }
    void number(int64_t n) {
        char digits[24];
        int len = snprintf(digits, sizeof digits, "%lld", (long long)n);
        raw(digits, (size_t)len);
    }
    void escaped(const char *text, size_t len) {
        yyjson_mut_val v;
        yyjson_mut_set_strn(&v, text, len);
        size_t written = 0;
        char *json = json_write_mut_val(&v, &written);
        if (!json) {
            failed = true;
            return;
        }
        raw(json, written);
        mem_free(json);
    }
    void string(const char *text, size_t len) {
        if (!plain(text, len)) return escaped(text, len);
        if (!room(len + 2)) return;
        char *p = out.items + out.count;
        p[0] = '"';
        memcpy(p + 1, text, len);
        p[len + 1] = '"';
        out.count += len + 2;
    }
    // Printable ASCII other than the two characters JSON escapes.
    static bool plain(const char *text, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = (unsigned char)text[i];
            if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
        }
        return true;
    }
};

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

void write_counters(plan_writer *w, const char *const names[5], const side_totals &t) {
    for (int i = 0; i < 5; ++i) {
        w->raw(i == 0 ? "\"" : ",\"");
        w->raw(names[i]);
        w->raw("\":");
        w->number(i == 0 ? t.entries : t.by_status[i - 1]);
    }
}

void write_entries(plan_writer *w, const grow_array<sort_text> &held,
                   const grow_array<cand_pair> &cands) {
    w->raw("[");
    entry_walk walk(held, cands);
    mig_entry m;
    for (bool first = true; !w->failed && walk.next(&m); first = false) {
        w->raw(first ? "{\"legacy\":" : ",{\"legacy\":");
        w->string(m.legacy->text, m.legacy->len);
        w->raw(",\"v2\":[");
        for (int32_t j = 0; j < m.count; ++j) {
            if (j > 0) w->raw(",");
            w->string(m.v2[j].value, m.v2[j].value_len);
        }
        w->raw("],\"status\":\"");
        w->raw(kStatuses[m.status]);
        w->raw("\"}");
    }
    w->raw("]");
}

// The plan's text, or NULL when memory is short.
char *write_plan(const mig_sides &s) {
    side_totals ids = totals_of(s.id_held, s.id_cands);
    side_totals delays = totals_of(s.delay_held, s.delay_cands);
    plan_writer w;
    if (w.out.reserve(512 + ids.bytes + delays.bytes) != OK) return nullptr;
    w.raw("{\"version\":1,\"counters\":{");
    write_counters(&w, kIdCounters, ids);
    w.raw(",");
    write_counters(&w, kDelayCounters, delays);
    w.raw("},\"items\":");
    write_entries(&w, s.id_held, s.id_cands);
    w.raw(",\"delay\":");
    write_entries(&w, s.delay_held, s.delay_cands);
    w.raw("}", 2);  // with the closing NUL
    if (w.failed) return nullptr;
    char *text = w.out.items;
    w.out.items = nullptr;
    return text;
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
