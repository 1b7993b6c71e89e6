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
#include "model/props.h"
#include "model/records.h"
#include "serial/serial.h"

namespace kelv {
namespace {
// Member names and punctuation written around the records' values.
constexpr char kStr[] = R"({"t":"str","v":)", kI64[] = R"({"t":"i64","v":)",
               kF64[] = R"({"t":"f64","v":)", kBool[] = R"({"t":"bool","v":)";
constexpr char kName[] = R"({"name":)";
constexpr char kFile[] = R"({"file":)", kType[] = R"(,"type":)", kStart[] = R"(,"start_ms":)",
               kEnd[] = R"(,"end_ms":)";
constexpr char kMetadata[] = R"({"metadata":)", kDisplayName[] = R"(,"name":)";

// One member of a section being written: its key, and whether a comma goes
// before it.
struct Member {
    JsonText &d;
    JsonString key;
    bool first;

    // Writes the comma, the key and the colon, with room for `value_room`
    // more bytes, and returns the cursor after the colon (NULL once memory
    // ran out). The caller writes the value and closes the builder there.
    char *open(size_t value_room) const {
        char *p = d.open(1 + key.room() + 1 + value_room);
        if (!p) return nullptr;
        if (!first) p = JsonText::put(p, ',');
        return JsonText::put(JsonText::put(p, key), ':');
    }
};

struct BlobWriter {
    JsonText &d;

    // One member per map entry, written by `write(member, value)`. The
    // arena laid keys, records and texts out in the order written here, so
    // the walk reads memory front to back and the hardware's prefetcher
    // keeps up; fetching ahead by hand only slows it. Each member is
    // written through one cursor (JsonText::open).
    template <typename Write>
    void section(const omap *m, Write write) {
        d.ch('{');
        bool first = true;
        om_each(m, [&](const om_entry &e) {
            write(Member{d, JsonText::measure(e.key()), first}, e.value);
            first = false;
        });
        d.ch('}');
    }

    // A member whose value is a section of its own.
    template <typename Write>
    void nested(const Member &m, const omap *inner, Write write) {
        if (char *p = m.open(0)) {
            d.close(p);
            section(inner, write);
        }
    }

    void typed_value(const Member &m, const value_rec *v) {
        using J = JsonText;
        char *p;
        switch (v->type) {
            case T_STR: {
                const JsonString text = J::measure(v->str_value);
                if (!(p = m.open(sizeof kStr + text.room()))) return;
                p = J::put(J::put(p, kStr), text);
                break;
            }
            case T_I64:
                if (!(p = m.open(sizeof kI64 + J::kIntRoom))) return;
                p = J::put_int(J::put(p, kI64), v->i64_value);
                break;
            case T_F64:
                if (!(p = m.open(sizeof kF64))) return;
                d.close(J::put(p, kF64));
                d.real(v->f64_value);
                d.ch('}');
                return;
            default:
                if (!(p = m.open(sizeof kBool + sizeof "false"))) return;
                p = J::put(p, kBool);
                p = v->bool_value ? J::put(p, "true") : J::put(p, "false");
        }
        d.close(J::put(p, '}'));
    }

    void containers(const omap *m) {
        section(m, [&](const Member &mc, void *c) {
            nested(mc, static_cast<const omap *>(c), [&](const Member &mv, void *v) {
                typed_value(mv, static_cast<value_rec *>(v));
            });
        });
    }

    void playlists(const omap *m) {
        section(m, [&](const Member &mp, void *name) {
            const JsonString text = JsonText::measure(static_cast<const char *>(name));
            if (char *p = mp.open(sizeof kName + text.room()))
                d.close(JsonText::put(JsonText::put(JsonText::put(p, kName), text), '}'));
        });
    }

    // A member whose value is a text.
    void text_member(const Member &m, const JsonString &t) {
        if (char *p = m.open(t.room())) d.close(JsonText::put(p, t));
    }

    void bookmarks(const omap *m) {
        using J = JsonText;
        section(m, [&](const Member &mb, void *r) {
            const bm_rec *b = static_cast<const bm_rec *>(r);
            const JsonString file = J::measure(b->file);
            char *p = mb.open(sizeof kFile + file.room() + sizeof kType + sizeof kStart +
                              sizeof kEnd + 3 * J::kIntRoom);
            if (!p) return;
            p = J::put(J::put(p, kFile), file);
            p = J::put_int(J::put(p, kType), b->type);
            p = J::put_int(J::put(p, kStart), b->start_ms);
            p = J::put_int(J::put(p, kEnd), b->end_ms);
            d.close(J::put(p, '}'));
        });
    }

    void favourites(const omap *m) {
        using J = JsonText;
        section(m, [&](const Member &mf, void *r) {
            const fav_rec *f = static_cast<const fav_rec *>(r);
            const JsonString metadata = J::measure(f->metadata);
            const JsonString name = J::measure(f->display_name);
            char *p =
                mf.open(sizeof kMetadata + metadata.room() + sizeof kDisplayName + name.room());
            if (!p) return;
            p = J::put(J::put(p, kMetadata), metadata);
            p = J::put(J::put(p, kDisplayName), name);
            d.close(J::put(p, '}'));
        });
    }

    void item_props(const omap *m) {
        section(m, [&](const Member &mi, void *props) {
            char *p = mi.open(0);
            if (!p) return;
            d.close(p);
            d.ch('{');
            bool first = true;
            props_each(static_cast<const props_rec *>(props), [&](const prop_view &v) {
                text_member(Member{d, JsonText::measure(v.name, v.name_len), first},
                            JsonText::measure(v.text, v.text_len));
                first = false;
            });
            d.ch('}');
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
            section(&s->playlist_members, [&](const Member &mm, void *id) {
                text_member(mm, JsonText::measure(static_cast<const char *>(id)));
            });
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
            d.key(e.key());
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
        entries += (size_t)props_count(static_cast<const props_rec *>(e.value));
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
