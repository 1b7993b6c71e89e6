// Settings by schema name, exchanged as JSON values.
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "base/api.h"
#include "base/error.h"
#include "base/json.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"
#include "core/values.h"
#include "model/scope.h"
#include "schema/schema.h"

namespace kelv {
namespace {
int32_t storage_type(const schema_row &r) {
    std::string_view type = r.type;
    if (r.stored_as && std::string_view(r.stored_as, r.stored_as_len) == "string") return T_STR;
    if (type == "bool") return T_BOOL;
    if (type == "i64" || type == "timespan_ms") return T_I64;
    if (type == "f64") return T_F64;
    return T_STR;
}

bool is_bool_row(const schema_row &r) { return std::string_view(r.type) == "bool"; }

int32_t row_scope(const schema_row &r) { return r.roaming ? 1 : 0; }

// Equal length, ASCII letters compared without case, other bytes exactly.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower((unsigned char)a[i]) != lower((unsigned char)b[i])) return false;
    return true;
}

// Finds the row after the caller's entry rule has run.
int32_t row_for(const char *name, const schema_row **out) {
    if (!G.schema.loaded) return set_error(ERR_NO_SCHEMA, "no schema: call kelv_schema_load");
    if (!name) return set_error(ERR_INVALID_ARG, "name is NULL");
    const schema_row *r = schema_row_named(name);
    if (!r) return set_error(ERR_NO_SUCH_KEY, "no setting named '%.200s' in the schema", name);
    if (r->unresolved_key)
        return set_error(ERR_INVALID_ARG,
                         "setting '%.200s' has a runtime key the generator could not resolve",
                         name);
    *out = r;
    return OK;
}

// Stores `v` through the setter of the row's kind. The name is used only
// before a setter runs: it may be a text this library returned, which a
// change callback can free.
int32_t store_json(const char *name, const schema_row &r, yyjson_val *v) {
    int32_t scope = row_scope(r);
    switch (storage_type(r)) {
        case T_STR:
            if (is_bool_row(r) && yyjson_is_bool(v))
                return store_set_str(scope, r.container, r.key,
                                     yyjson_get_bool(v) ? "True" : "False");
            if (!yyjson_is_str(v)) break;
            // The stored text would silently end at an escaped NUL.
            if (memchr(yyjson_get_str(v), '\0', yyjson_get_len(v)))
                return set_error(ERR_INVALID_ARG, "value contains a NUL character");
            return store_set_str(scope, r.container, r.key, yyjson_get_str(v));
        case T_I64:
            if (yyjson_is_sint(v))
                return store_set_i64(scope, r.container, r.key, yyjson_get_sint(v));
            if (yyjson_is_uint(v) && yyjson_get_uint(v) <= (uint64_t)INT64_MAX)
                return store_set_i64(scope, r.container, r.key, (int64_t)yyjson_get_uint(v));
            break;
        case T_F64:
            if (yyjson_is_real(v))
                return store_set_f64(scope, r.container, r.key, yyjson_get_real(v));
            if (yyjson_is_sint(v))
                return store_set_f64(scope, r.container, r.key, (double)yyjson_get_sint(v));
            if (yyjson_is_uint(v))
                return store_set_f64(scope, r.container, r.key, (double)yyjson_get_uint(v));
            break;
        case T_BOOL:
            if (yyjson_is_bool(v))
                return store_set_bool(scope, r.container, r.key, yyjson_get_bool(v));
            break;
    }
    return set_error(ERR_TYPE_MISMATCH, "setting '%.200s' is %s; value has the wrong JSON type",
                     name, r.type);
}

const char *text_of(const value_rec &v) { return v.str_value ? v.str_value : ""; }

// The stored value as JSON into *out; a code, with the error set on failure.
int32_t stored_json(yyjson_mut_doc *doc, const schema_row &r, const value_rec &v,
                    yyjson_mut_val **out) {
    if (v.type != storage_type(r))
        return set_error(ERR_TYPE_MISMATCH,
                         "stored '%.200s' has type %d, schema says %s (value kept, D6)", r.key,
                         v.type, r.type);
    // A view of a non-text value has no text to compare: it reads false.
    // A stored text never holds a NUL, so it cannot equal a text that does.
    if (r.equals) {
        *out = yyjson_mut_bool(
            doc, v.type == T_STR && std::string_view(r.equals, r.equals_len) == text_of(v));
        return OK;
    }
    switch (v.type) {
        case T_F64:
            *out = yyjson_mut_real(doc, v.f64_value);
            return OK;
        case T_I64:
            *out = yyjson_mut_sint(doc, v.i64_value);
            return OK;
        case T_BOOL:
            *out = yyjson_mut_bool(doc, v.bool_value != 0);
            return OK;
    }
    if (!is_bool_row(r))
        *out = yyjson_mut_str(doc, text_of(v));
    else if (ieq(text_of(v), "true"))
        *out = yyjson_mut_true(doc);
    else if (ieq(text_of(v), "false"))
        *out = yyjson_mut_false(doc);
    else
        return set_error(ERR_TYPE_MISMATCH, "stored '%.200s' = \"%.100s\" is not True/False", r.key,
                         text_of(v));
    return OK;
}

// The manifest default as JSON into *out; a code, with the error set on failure.
int32_t default_json(yyjson_mut_doc *doc, const schema_row &r, yyjson_mut_val **out) {
    yyjson_read_err err;
    DocGuard def(json_read(r.default_json, strlen(r.default_json), &err));
    // The default was written by the library, so only memory can stop it parsing.
    if (!def.doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return err_oom();
    yyjson_val *root = yyjson_doc_get_root(def.doc);
    if (r.equals) {
        *out = yyjson_mut_bool(doc, yyjson_equals_strn(root, r.equals, r.equals_len));
        return OK;
    }
    *out = root ? yyjson_val_mut_copy(doc, root) : yyjson_mut_null(doc);
    return *out ? OK : err_oom();
}

const value_rec *stored_value(const schema_row &r) {
    omap *c = scope_container(&G.scopes[row_scope(r)], r.container, 0);
    return c ? static_cast<const value_rec *>(om_get(c, r.key)) : nullptr;
}

// Builds {"value","source","type","scope"} and writes it into *out; a code.
int32_t setting_object(const schema_row &r, char **out) {
    MutDocGuard doc(json_doc_new());
    yyjson_mut_val *obj = doc.doc ? yyjson_mut_obj(doc.doc) : nullptr;
    if (!obj) return err_oom();
    yyjson_mut_doc_set_root(doc.doc, obj);
    const value_rec *v = stored_value(r);
    const char *source = v ? "stored" : r.platform_default ? "platform" : "default";
    yyjson_mut_val *value = nullptr;
    int32_t rc = OK;
    if (v)
        rc = stored_json(doc.doc, r, *v, &value);
    else if (r.platform_default)
        value = yyjson_mut_null(doc.doc);
    else
        rc = default_json(doc.doc, r, &value);
    if (rc != OK) return rc;
    if (!value || !yyjson_mut_obj_add_val(doc.doc, obj, "value", value) ||
        !yyjson_mut_obj_add_str(doc.doc, obj, "source", source) ||
        !yyjson_mut_obj_add_str(doc.doc, obj, "type", r.type) ||
        !yyjson_mut_obj_add_str(doc.doc, obj, "scope", scope_name(row_scope(r))))
        return err_oom();
    *out = json_write(doc.doc);
    return *out ? OK : err_oom();
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT const char *kelv_setting_get_json(const char *name) {
    enter_read();
    const schema_row *r = nullptr;
    int32_t rc = row_for(name, &r);
    if (rc != OK) return nullptr;
    char *text = nullptr;
    if (setting_object(*r, &text) != OK) return nullptr;
    return ret_adopt(text);
}

KELV_EXPORT int32_t kelv_setting_set_json(const char *name, const char *json_value) {
    int32_t rc = enter_change();
    const schema_row *r = nullptr;
    if (rc != OK || (rc = row_for(name, &r)) != OK) return rc;
    if (r->read_only)
        return set_error(ERR_INVALID_ARG,
                         "setting '%.200s' is read-only in the C# (a derived view of key '%.200s')",
                         name, r->key);
    if (!json_value) return set_error(ERR_INVALID_ARG, "json_value is NULL");
    yyjson_read_err err;
    DocGuard doc(json_read(json_value, strlen(json_value), &err));
    if (!doc.doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return err_oom();
    if (!doc.doc) return set_error(ERR_INVALID_ARG, "value is not JSON");
    return store_json(name, *r, yyjson_doc_get_root(doc.doc));
}
