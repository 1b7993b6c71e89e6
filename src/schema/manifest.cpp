// Settings schema manifest: rows, name index and queries.
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"
#include "schema/schema.h"

namespace kelv {
namespace {
// Loads a JSON settings manifest into rows and answers queries by index or by name.
// kelv_schema_load builds every row in a Draft through build_row, and install moves the result
// into G.schema only when all rows succeeded, so a refused manifest leaves the current schema in
// place. The index maps a name to its row's position plus one, which schema_row_named turns back
// into a row pointer. A successful load frees the old rows, so such pointers must not be kept
// across it.
constexpr std::string_view kTypeNames[] = {
    "bool", "i64", "f64", "string", "timespan_ms", "datetime_yyyyMMddHHmmss",
};

// A manifest being built: released on every path that does not install it.
struct Draft {
    schema_row *rows = nullptr;
    size_t n = 0;
    omap index;
    Draft() { om_init(&index, nullptr); }
    // After install this finds no rows and a fresh index, so nothing now owned by G.schema is
    // released.
    ~Draft() {
        schema_rows_free_n(rows, n);
        om_free(&index);
    }
    // A copied draft would release the same rows a second time.
    Draft(const Draft &) = delete;
    Draft &operator=(const Draft &) = delete;
};

// A member of the wrong JSON type counts as absent.
const char *str_member(yyjson_val *row, const char *name, size_t *len = nullptr) {
    yyjson_val *v = yyjson_obj_get(row, name);
    if (!yyjson_is_str(v)) return nullptr;
    // The length is written only when a string is found, so callers must test the returned pointer
    // before reading it.
    if (len) *len = yyjson_get_len(v);
    return yyjson_get_str(v);
}

bool flag_member(yyjson_val *row, const char *name) {
    // Only a JSON true sets a flag; an absent member, the number 1 or the string "true" reads as
    // false.
    return yyjson_is_true(yyjson_obj_get(row, name));
}

// The string member is present and differs from `expected` (byte for byte).
bool str_other_than(yyjson_val *row, const char *name, std::string_view expected) {
    size_t len;
    const char *s = str_member(row, name, &len);
    // The pointer is tested first because len is unset without a string. An absent member gives
    // false, so a row without "default_kind" counts as literal.
    return s && std::string_view(s, len) != expected;
}

bool known_type(const char *s, size_t len) {
    for (std::string_view t : kTypeNames)
        if (std::string_view(s, len) == t) return true;
    return false;
}

bool has_nul(const char *s, size_t len) { return memchr(s, '\0', len) != nullptr; }

// NULL can mean no source or a failed copy; build_row tells them apart by looking at the source
// pointer again.
char *copy_or_none(const char *s, size_t len) { return s ? text_copy_n(s, len) : nullptr; }

char *default_text(yyjson_val *row) {
    yyjson_val *d = yyjson_obj_get(row, "default");
    // An absent default is stored as the text "null", so a NULL result means that the text could
    // not be made.
    return d ? json_write_val(d) : text_copy("null");
}

// Fills rows[i] from one manifest element and enters its name in the index.
int32_t build_row(Draft &draft, size_t i, yyjson_val *el) {
    size_t name_len, key_len, type_len, cont_len;
    const char *name = str_member(el, "name", &name_len);
    const char *key = str_member(el, "key", &key_len);
    const char *type = str_member(el, "type", &type_len);
    const char *cont = str_member(el, "container", &cont_len);
    // A name must not carry an escaped NUL: the index would hold it cut short.
    // Nor may a key or container: the store would read it cut short, as
    // another setting's key.
    if (!name || !key || !type || !cont || !known_type(type, type_len) ||
        !ok_name(name, name_len) || has_nul(key, key_len) || has_nul(cont, cont_len))
        return set_error(ERR_SERIALIZE, "manifest row %lu is malformed", (unsigned long)i);
    if (om_has(&draft.index, name))
        return set_error(ERR_SERIALIZE, "manifest: duplicate name '%.200s'", name);

    // From here on, copies go straight into the row, so that after a failure halfway the draft
    // still holds them and can release them.
    schema_row &r = draft.rows[i];
    const char *stored_as = str_member(el, "stored_as", &r.stored_as_len);
    r.stored_as = copy_or_none(stored_as, r.stored_as_len);
    const char *equals = str_member(el, "equals", &r.equals_len);
    r.equals = copy_or_none(equals, r.equals_len);
    r.name = text_copy_n(name, name_len);
    r.key = text_copy_n(key, key_len);
    r.type = text_copy_n(type, type_len);
    r.container = text_copy_n(cont, cont_len);
    r.default_json = default_text(el);
    r.roaming = flag_member(el, "roaming");
    r.platform_default = str_other_than(el, "default_kind", "literal");
    r.read_only = flag_member(el, "read_only");
    // Either mark is enough. The lookup behind the JSON setting calls refuses such a row, though
    // it can still be listed here.
    r.unresolved_key = flag_member(el, "resisted") || str_other_than(el, "key_kind", "exact");
    // Optional texts count as failed only if the manifest had them. The index stores i + 1 because
    // a stored 0 would look like a missing name: row 0 is filed as 1.
    if (!r.name || !r.key || !r.type || !r.container || !r.default_json ||
        (stored_as && !r.stored_as) || (equals && !r.equals) ||
        om_put(&draft.index, r.name, reinterpret_cast<void *>((intptr_t)i + 1)) != OK)
        return err_oom();
    return OK;
}

void install(Draft &draft) {
    schema_rows_free(&G.schema);
    G.schema.rows = draft.rows;
    G.schema.count = (int32_t)draft.n;
    G.schema.by_name = draft.index;
    // Set even for an empty manifest, so that a lookup then reports an unknown name rather than a
    // missing schema.
    G.schema.loaded = true;
    // The rows and the index now belong to G.schema; without this reset the draft's destructor
    // would free them.
    draft.rows = nullptr;
    draft.n = 0;
    om_init(&draft.index, nullptr);
}

const schema_row *row_at(int32_t index) {
    return index >= 0 && index < G.schema.count ? &G.schema.rows[index] : nullptr;
}

// The member pointer selects which text to copy, so the text getters share one range check. An
// index out of range gives NULL with no error set here.
const char *ret_field(int32_t index, char *schema_row::*field) {
    const schema_row *r = row_at(index);
    return r ? ret_copy(r->*field) : nullptr;
}
}  // namespace

const schema_row *schema_row_named(const char *name) {
    if (!G.schema.loaded || !name) return nullptr;
    intptr_t slot = reinterpret_cast<intptr_t>(om_get(&G.schema.by_name, name));
    // Undoes the offset from build_row: slot 3 means rows[2], and 0 means that the name is not
    // there.
    return slot > 0 ? &G.schema.rows[slot - 1] : nullptr;
}
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_schema_load(const char *json) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!json) return set_error(ERR_INVALID_ARG, "json is NULL");
    yyjson_read_err err;
    DocGuard doc(json_read(json, strlen(json), &err));
    if (!doc.doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return err_oom();
    if (!doc.doc) return set_error(ERR_SERIALIZE, "manifest is not JSON");
    yyjson_val *settings = yyjson_obj_get(yyjson_doc_get_root(doc.doc), "settings");
    // yyjson's accessors accept NULL, so this one test also covers a root that is not an object
    // and a missing member.
    if (!yyjson_is_arr(settings)) return set_error(ERR_SERIALIZE, "manifest has no settings[]");

    size_t count = yyjson_arr_size(settings);
    // Row indexes travel as int32_t; a larger manifest cannot be held.
    if (count >= (size_t)INT32_MAX) return err_oom();
    Draft draft;
    // Zeroed memory matters because the draft releases all `count` rows even if building stops
    // early. The extra row keeps the request above zero bytes for an empty manifest.
    draft.rows = static_cast<schema_row *>(mem_calloc(count + 1, sizeof(schema_row)));
    if (!draft.rows) return err_oom();
    draft.n = count;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(settings, i, max, el) {
        if ((rc = build_row(draft, i, el)) != OK) return rc;
    }
    install(draft);
    return OK;
}

KELV_EXPORT int32_t kelv_schema_count(void) { return G.schema.count; }

KELV_EXPORT int32_t kelv_schema_find(const char *name) {
    const schema_row *r = schema_row_named(name);
    // The row lies inside G.schema.rows, so the pointer difference is its index. No schema, a NULL
    // name and an unknown name all give -1.
    return r ? (int32_t)(r - G.schema.rows) : -1;
}

KELV_EXPORT const char *kelv_schema_name(int32_t index) {
    return ret_field(index, &schema_row::name);
}

KELV_EXPORT const char *kelv_schema_key(int32_t index) {
    return ret_field(index, &schema_row::key);
}

KELV_EXPORT const char *kelv_schema_type(int32_t index) {
    return ret_field(index, &schema_row::type);
}

KELV_EXPORT const char *kelv_schema_container(int32_t index) {
    return ret_field(index, &schema_row::container);
}

KELV_EXPORT int32_t kelv_schema_is_roaming(int32_t index) {
    const schema_row *r = row_at(index);
    if (!r) return set_error(ERR_INVALID_ARG, "index out of range");
    return r->roaming ? 1 : 0;
}

KELV_EXPORT const char *kelv_schema_default_json(int32_t index) {
    const schema_row *r = row_at(index);
    if (!r) return nullptr;
    // A platform default hides whatever default the manifest gave, in line with
    // kelv_setting_get_json, which reports null for it.
    return ret_copy(r->platform_default ? "null" : r->default_json);
}
