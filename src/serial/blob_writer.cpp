// Writing a scope as blob text.
//
// The text is written straight from the scope record by the JSON text
// builder (base/json_text.h), in the compact form yyjson writes, byte for
// byte: the blobs are the same as when yyjson wrote a document of the scope.
// Preserved texts are parsed again and written by yyjson, so a preserved
// value comes out as yyjson writes it. The buffer starts at the size of the
// scope's previous blob, so that a store written again and again grows
// nothing on the way. Nothing changes the scope meanwhile.
#include <stddef.h>
#include <stdint.h>

#include "base/json_text.h"
#include "kelv.h"
#include "model/records.h"
#include "serial/serial.h"

namespace kelv {
namespace {
struct BlobWriter {
    JsonText &d;

    // One member per map entry, its value written by `write` from the
    // entry's value. The arena laid keys, records and texts out in the order
    // written here, so the walk reads memory front to back and the
    // hardware's prefetcher keeps up; fetching ahead by hand only slows it.
    template <typename Write>
    void section(const omap *m, Write write) {
        d.ch('{');
        bool first = true;
        om_each(m, [&](const om_entry &e) {
            if (!first) d.ch(',');
            first = false;
            d.key(e.key);
            write(e.value);
        });
        d.ch('}');
    }

    void typed_value(const value_rec *v) {
        switch (v->type) {
            case T_STR:
                d.lit(R"({"t":"str","v":)");
                d.str(v->str_value);
                break;
            case T_I64:
                d.lit(R"({"t":"i64","v":)");
                d.sint(v->i64_value);
                break;
            case T_F64:
                d.lit(R"({"t":"f64","v":)");
                d.real(v->f64_value);
                break;
            default:
                d.lit(R"({"t":"bool","v":)");
                d.boolean(v->bool_value != 0);
        }
        d.ch('}');
    }

    void containers(const omap *m) {
        section(m, [&](void *c) {
            section(static_cast<const omap *>(c),
                    [&](void *v) { typed_value(static_cast<value_rec *>(v)); });
        });
    }

    void playlists(const omap *m) {
        section(m, [&](void *name) {
            d.lit(R"({"name":)");
            d.str(static_cast<const char *>(name));
            d.ch('}');
        });
    }

    void bookmarks(const omap *m) {
        section(m, [&](void *r) {
            const bm_rec *b = static_cast<const bm_rec *>(r);
            d.lit(R"({"file":)");
            d.str(b->file);
            d.lit(R"(,"type":)");
            d.sint(b->type);
            d.lit(R"(,"start_ms":)");
            d.sint(b->start_ms);
            d.lit(R"(,"end_ms":)");
            d.sint(b->end_ms);
            d.ch('}');
        });
    }

    void favourites(const omap *m) {
        section(m, [&](void *r) {
            const fav_rec *f = static_cast<const fav_rec *>(r);
            d.lit(R"({"metadata":)");
            d.str(f->metadata);
            d.lit(R"(,"name":)");
            d.str(f->display_name);
            d.ch('}');
        });
    }

    void item_props(const omap *m) {
        section(m, [&](void *props) {
            section(static_cast<const omap *>(props),
                    [&](void *text) { d.str(static_cast<const char *>(text)); });
        });
    }

    void quarantine(const scope_rec *s) {
        d.ch('[');
        for (int32_t i = 0; d.ok() && i < s->nquar; ++i) {
            const quar_entry &q = s->quar[i];
            if (i) d.ch(',');
            d.lit(R"({"path":)");
            d.str(q.path);
            d.lit(R"(,"why":)");
            d.str(q.why);
            d.lit(R"(,"raw":)");
            if (q.raw)
                d.raw_json(q.raw);
            else
                d.null();
            d.ch('}');
        }
        d.ch(']');
    }

    // format, version, scope, containers, the scope's record sections, the
    // preserved members and the quarantine when there is one.
    void root(const scope_rec *s, int32_t scope) {
        d.lit("{");
        d.key("format");
        d.str(kBlobFormat);
        d.lit(R"(,"version":)");
        d.sint(kBlobVersion);
        d.lit(R"(,"scope":)");
        d.str(scope_name(scope));
        d.lit(R"(,"containers":)");
        containers(&s->containers);
        if (scope == KELV_SCOPE_ROAMING) {
            d.lit(R"(,"playlists":)");
            playlists(&s->playlists);
            d.lit(R"(,"playlist_members":)");
            section(&s->playlist_members, [&](void *id) { d.str(static_cast<const char *>(id)); });
            d.lit(R"(,"bookmarks":)");
            bookmarks(&s->bookmarks);
        } else {
            d.lit(R"(,"favourites":)");
            favourites(&s->favourites);
            d.lit(R"(,"item_props":)");
            item_props(&s->item_props);
        }
        om_each(&s->extra, [&](const om_entry &e) {
            d.ch(',');
            d.key(e.key);
            d.raw_json(static_cast<const char *>(e.value));
        });
        if (s->nquar > 0) {
            d.lit(R"(,"quarantine":)");
            quarantine(s);
        }
        d.ch('}');
    }
};

// A first guess at a scope's blob length, before it was ever written.
size_t first_guess(const scope_rec *s) {
    size_t entries = (size_t)om_count(&s->containers) + (size_t)om_count(&s->playlists) +
                     (size_t)om_count(&s->playlist_members) + (size_t)om_count(&s->bookmarks) +
                     (size_t)om_count(&s->favourites) + (size_t)om_count(&s->item_props) +
                     (size_t)om_count(&s->extra) + (size_t)s->nquar;
    om_each(&s->containers, [&](const om_entry &e) {
        entries += (size_t)om_count(static_cast<const omap *>(e.value));
    });
    om_each(&s->item_props, [&](const om_entry &e) {
        entries += (size_t)om_count(static_cast<const omap *>(e.value));
    });
    return 256 + 64 * entries;
}
}  // namespace

char *scope_to_json(scope_rec *s, int32_t scope, size_t *len) {
    // A little more than last time, so that a scope that grew a bit is
    // still written without moving the text.
    const size_t initial =
        s->last_blob_len ? s->last_blob_len + s->last_blob_len / 16 + 256 : first_guess(s);
    JsonText text(initial);
    BlobWriter{text}.root(s, scope);
    size_t n = 0;
    char *blob = text.finish(&n);
    if (!blob) return nullptr;
    s->last_blob_len = n;
    if (len) *len = n;
    return blob;
}
}  // namespace kelv
