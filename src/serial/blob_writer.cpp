// Writing a scope as blob text, in one pass from the scope's records straight
// into the output text: a blob is as large as the whole scope, and building
// a JSON document first would hold it in memory twice and walk it twice.
#include <string.h>

#include "records/records.h"
#include "serial/json_out.h"
#include "serial/serial.h"
#include "util/json.h"
#include "util/state.h"

namespace {
const char *type_name(int32_t type) {
    switch (type) {
        case T_STR:
            return "str";
        case T_I64:
            return "i64";
        case T_F64:
            return "f64";
        default:
            return "bool";
    }
}

struct BlobWriter {
    JsonOut out;

    void typed_value(const value_rec *v) {
        out.raw("{\"t\":", 5);
        out.str(type_name(v->type));
        out.raw(",\"v\":", 5);
        switch (v->type) {
            case T_STR:
                out.str(v->str_value);
                break;
            case T_I64:
                out.sint(v->i64_value);
                break;
            case T_F64:
                out.real(v->f64_value);
                break;
            default:
                out.boolean(v->bool_value != 0);
                break;
        }
        out.ch('}');
    }

    // One member per map entry, its value written by `write` from the
    // entry's value.
    template <typename Write>
    void section(const omap *m, Write write) {
        out.ch('{');
        bool first = true;
        om_each(m, [&](const om_entry &e) {
            if (!out.ok()) return;
            if (!first) out.ch(',');
            first = false;
            out.key(e.key);
            write(e.value);
        });
        out.ch('}');
    }

    void containers(const omap *m) {
        section(m, [&](void *c) {
            section(static_cast<const omap *>(c),
                    [&](void *v) { typed_value(static_cast<const value_rec *>(v)); });
        });
    }

    void playlists(const omap *m) {
        section(m, [&](void *name) {
            out.raw("{\"name\":", 8);
            out.str(static_cast<const char *>(name));
            out.ch('}');
        });
    }

    void bookmarks(const omap *m) {
        section(m, [&](void *r) {
            const bm_rec *b = static_cast<const bm_rec *>(r);
            out.raw("{\"file\":", 8);
            out.str(b->file);
            out.raw(",\"type\":", 8);
            out.sint(b->type);
            out.raw(",\"start_ms\":", 12);
            out.sint(b->start_ms);
            out.raw(",\"end_ms\":", 10);
            out.sint(b->end_ms);
            out.ch('}');
        });
    }

    void favourites(const omap *m) {
        section(m, [&](void *r) {
            const fav_rec *f = static_cast<const fav_rec *>(r);
            out.raw("{\"metadata\":", 12);
            out.str(f->metadata);
            out.raw(",\"name\":", 8);
            out.str(f->display_name);
            out.ch('}');
        });
    }

    void item_props(const omap *m) {
        section(m, [&](void *props) {
            section(static_cast<const omap *>(props),
                    [&](void *text) { out.str(static_cast<const char *>(text)); });
        });
    }

    // A stored JSON text parsed again and written compact; null when it
    // does not parse.
    void stored_json(const char *text) {
        yyjson_read_err err;
        DocGuard parsed(json_read(text, strlen(text), &err));
        if (parsed.doc)
            out.val(yyjson_doc_get_root(parsed.doc));
        else if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            out.fail();
        else
            out.raw("null", 4);
    }

    void extra(const omap *m) {
        om_each(m, [&](const om_entry &e) {
            if (!out.ok()) return;
            out.ch(',');
            out.key(e.key);
            stored_json(static_cast<const char *>(e.value));
        });
    }

    void quarantine(const scope_rec *s) {
        out.raw(",\"quarantine\":[", 15);
        for (int32_t i = 0; out.ok() && i < s->nquar; ++i) {
            const quar_entry &q = s->quar[i];
            if (i > 0) out.ch(',');
            out.raw("{\"path\":", 8);
            out.str(q.path);
            out.raw(",\"why\":", 7);
            out.str(q.why);
            out.raw(",\"raw\":", 7);
            if (q.raw)
                stored_json(q.raw);
            else
                out.raw("null", 4);
            out.ch('}');
        }
        out.ch(']');
    }

    void root(int32_t scope) {
        const scope_rec *s = &G.scopes[scope];
        out.raw("{\"format\":", 10);
        out.str(kBlobFormat);
        out.raw(",\"version\":", 11);
        out.sint(kBlobVersion);
        out.raw(",\"scope\":", 9);
        out.str(scope_name(scope));
        out.raw(",\"containers\":", 14);
        containers(&s->containers);
        if (scope == KELV_SCOPE_ROAMING) {
            out.raw(",\"playlists\":", 13);
            playlists(&s->playlists);
            out.raw(",\"playlist_members\":", 20);
            section(&s->playlist_members,
                    [&](void *id) { out.str(static_cast<const char *>(id)); });
            out.raw(",\"bookmarks\":", 13);
            bookmarks(&s->bookmarks);
        } else {
            out.raw(",\"favourites\":", 14);
            favourites(&s->favourites);
            out.raw(",\"item_props\":", 14);
            item_props(&s->item_props);
        }
        extra(&s->extra);
        if (s->nquar > 0) quarantine(s);
        out.ch('}');
    }
};
}  // namespace

char *scope_to_json(int32_t scope, size_t *len) {
    BlobWriter w;
    w.root(scope);
    return w.out.take(len);
}
