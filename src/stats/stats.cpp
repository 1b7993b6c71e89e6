// The statistics report: what each scope holds, arming and the backend kind.
#include "base/api.h"
#include "base/error.h"
#include "base/json.h"
#include "core/returned.h"
#include "core/state.h"

namespace kelv {
namespace {
// Sums the sizes of the inner maps, since each container's value is itself a map of keys:
// containers with 3 and 1 keys give 4.
int64_t key_total(const omap *containers) {
    int64_t keys = 0;
    om_each(containers, [&](const om_entry &e) { keys += om_count(static_cast<omap *>(e.value)); });
    return keys;
}

// Collects failures in ok so that the report can be built without a check at each step. yyjson's
// add function returns false for a null value or object, so a value that could not be created also
// ends up clearing ok.
struct StatsBuilder {
    yyjson_mut_doc *doc;
    bool ok = true;

    void add(yyjson_mut_val *obj, const char *key, yyjson_mut_val *val) {
        if (ok && !yyjson_mut_obj_add_val(doc, obj, key, val)) ok = false;
    }
    void count(yyjson_mut_val *obj, const char *key, int64_t n) {
        add(obj, key, yyjson_mut_sint(doc, n));
    }

    yyjson_mut_val *scope(const scope_rec *s) {
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        count(o, "containers", om_count(&s->containers));
        count(o, "keys", key_total(&s->containers));
        count(o, "playlists", om_count(&s->playlists));
        count(o, "playlist_members", om_count(&s->playlist_members));
        count(o, "bookmarks", om_count(&s->bookmarks));
        count(o, "bookmark_files", om_count(&s->bookmark_files));
        count(o, "favourites", om_count(&s->favourites));
        count(o, "items", om_count(&s->item_props));
        count(o, "extra", om_count(&s->extra));
        count(o, "quarantined", s->nquar);
        add(o, "load_failed", yyjson_mut_bool(doc, s->load_failed != 0));
        return o;
    }
};

// mem_backend_on is looked at only when a backend is set; without one the answer is "none"
// whatever the flag says.
const char *backend_kind() {
    if (!G.backend) return "none";
    return G.mem_backend_on ? "memory" : "host";
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT const char *kelv_stats_json(void) {
    init_once();
    MutDocGuard guard(json_doc_new());
    // This function records no error of its own: a caller sees only NULL.
    if (!guard.doc) return nullptr;
    StatsBuilder b{guard.doc};
    yyjson_mut_val *root = yyjson_mut_obj(guard.doc);
    b.add(root, "local", b.scope(&G.scopes[KELV_SCOPE_LOCAL]));
    b.add(root, "roaming", b.scope(&G.scopes[KELV_SCOPE_ROAMING]));
    b.add(root, "armed", yyjson_mut_bool(guard.doc, G.armed != 0));
    // yyjson_mut_str keeps the pointer without copying the text, which works because backend_kind
    // returns string literals.
    b.add(root, "backend", yyjson_mut_str(guard.doc, backend_kind()));
    if (!b.ok || !root) return nullptr;
    yyjson_mut_doc_set_root(guard.doc, root);
    char *text = json_write(guard.doc);
    return text ? ret_adopt(text) : nullptr;
}
