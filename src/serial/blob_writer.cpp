// Writing a scope as blob text. The document refers to the scope's own
// strings instead of copying them: nothing changes the scope while the
// document exists, and it is written in one pass right after it is built.
#include <string.h>

#include "records/records.h"
#include "serial/serial.h"
#include "util/json.h"
#include "util/state.h"

namespace {

// Builds the document; any failed step clears `ok` and later steps do nothing.
struct BlobBuilder {
    yyjson_mut_doc *doc;
    bool ok = true;

    yyjson_mut_val *str(const char *s) { return yyjson_mut_strn(doc, s, s ? strlen(s) : 0); }
    yyjson_mut_val *obj() { return yyjson_mut_obj(doc); }

    // `key` is the scope's own text; `val` NULL means failure.
    void add_key(yyjson_mut_val *into, const char *key, yyjson_mut_val *val) {
        put(into, str(key), val);
    }
    // A member name written in this file: plain ASCII, so it is marked as
    // needing no escapes and the writer copies it as is.
    template <size_t N>
    void add(yyjson_mut_val *into, const char (&key)[N], yyjson_mut_val *val) {
        put(into, plain(key, N - 1), val);
    }
    yyjson_mut_val *plain(const char *s, size_t len) {
        yyjson_mut_val *v = yyjson_mut_strn(doc, s, len);
        if (v) v->tag |= YYJSON_SUBTYPE_NOESC;
        return v;
    }
    void put(yyjson_mut_val *into, yyjson_mut_val *key, yyjson_mut_val *val) {
        if (ok && !(key && val && yyjson_mut_obj_add(into, key, val))) ok = false;
    }

    // The type's name, marked as needing no escapes (see add).
    yyjson_mut_val *type_str(int32_t type) {
        switch (type) {
            case T_STR:
                return plain("str", 3);
            case T_I64:
                return plain("i64", 3);
            case T_F64:
                return plain("f64", 3);
            default:
                return plain("bool", 4);
        }
    }

    yyjson_mut_val *typed_value(const value_rec *v) {
        yyjson_mut_val *tv = obj();
        add(tv, "t", type_str(v->type));
        switch (v->type) {
            case T_STR:
                add(tv, "v", str(v->str_value ? v->str_value : ""));
                break;
            case T_I64:
                add(tv, "v", yyjson_mut_sint(doc, v->i64_value));
                break;
            case T_F64:
                add(tv, "v", yyjson_mut_real(doc, v->f64_value));
                break;
            default:
                add(tv, "v", yyjson_mut_bool(doc, v->bool_value != 0));
                break;
        }
        return tv;
    }

    // One member per map entry, its value made by `make` from the entry's value.
    template <typename Make>
    yyjson_mut_val *section(const omap *m, Make make) {
        yyjson_mut_val *o = obj();
        om_each(m, [&](const om_entry &e) {
            if (ok) add_key(o, e.key, make(e.value));
        });
        return o;
    }

    yyjson_mut_val *containers(const omap *m) {
        return section(m, [&](void *c) {
            return section(static_cast<const omap *>(c),
                           [&](void *v) { return typed_value(static_cast<value_rec *>(v)); });
        });
    }

    yyjson_mut_val *playlists(const omap *m) {
        return section(m, [&](void *name) {
            yyjson_mut_val *p = obj();
            add(p, "name", str(static_cast<const char *>(name)));
            return p;
        });
    }

    yyjson_mut_val *bookmarks(const omap *m) {
        return section(m, [&](void *r) {
            const bm_rec *b = static_cast<const bm_rec *>(r);
            yyjson_mut_val *o = obj();
            add(o, "file", str(b->file));
            add(o, "type", yyjson_mut_sint(doc, b->type));
            add(o, "start_ms", yyjson_mut_sint(doc, b->start_ms));
            add(o, "end_ms", yyjson_mut_sint(doc, b->end_ms));
            return o;
        });
    }

    yyjson_mut_val *favourites(const omap *m) {
        return section(m, [&](void *r) {
            const fav_rec *f = static_cast<const fav_rec *>(r);
            yyjson_mut_val *o = obj();
            add(o, "metadata", str(f->metadata));
            add(o, "name", str(f->display_name));
            return o;
        });
    }

    yyjson_mut_val *item_props(const omap *m) {
        return section(m, [&](void *props) {
            return section(static_cast<const omap *>(props),
                           [&](void *text) { return str(static_cast<const char *>(text)); });
        });
    }

    void extra(yyjson_mut_val *root, const omap *m) {
        om_each(m, [&](const om_entry &e) {
            if (ok) add_key(root, e.key, raw_json(doc, static_cast<const char *>(e.value)));
        });
    }

    yyjson_mut_val *quarantine(const scope_rec *s) {
        yyjson_mut_val *arr = yyjson_mut_arr(doc);
        for (int32_t i = 0; ok && i < s->nquar; ++i) {
            const quar_entry &q = s->quar[i];
            yyjson_mut_val *o = obj();
            add(o, "path", str(q.path ? q.path : ""));
            add(o, "why", str(q.why ? q.why : ""));
            add(o, "raw", q.raw ? raw_json(doc, q.raw) : yyjson_mut_null(doc));
            if (ok && !yyjson_mut_arr_append(arr, o)) ok = false;
        }
        return arr;
    }

    yyjson_mut_val *root(int32_t scope) {
        const scope_rec *s = &G.scopes[scope];
        yyjson_mut_val *r = obj();
        add(r, "format", str(kBlobFormat));
        add(r, "version", yyjson_mut_sint(doc, kBlobVersion));
        add(r, "scope", str(scope_name(scope)));
        add(r, "containers", containers(&s->containers));
        if (scope == KELV_SCOPE_ROAMING) {
            add(r, "playlists", playlists(&s->playlists));
            add(r, "playlist_members", section(&s->playlist_members, [&](void *id) {
                    return str(static_cast<const char *>(id));
                }));
            add(r, "bookmarks", bookmarks(&s->bookmarks));
        } else {
            add(r, "favourites", favourites(&s->favourites));
            add(r, "item_props", item_props(&s->item_props));
        }
        extra(r, &s->extra);
        if (s->nquar > 0) add(r, "quarantine", quarantine(s));
        return r;
    }
};
}  // namespace

yyjson_mut_val *raw_json(yyjson_mut_doc *doc, const char *text) {
    yyjson_read_err err;
    DocGuard parsed(json_read(text, strlen(text), &err));
    if (!parsed.doc)
        return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? nullptr : yyjson_mut_null(doc);
    return yyjson_val_mut_copy(doc, yyjson_doc_get_root(parsed.doc));
}

char *scope_to_json(int32_t scope, size_t *len) {
    MutDocGuard guard(json_doc_new());
    if (!guard.doc) return nullptr;
    BlobBuilder b{guard.doc};
    yyjson_mut_val *root = b.root(scope);
    if (!b.ok || !root) return nullptr;
    yyjson_mut_doc_set_root(guard.doc, root);
    return json_write(guard.doc, len);
}
