// Writing a scope as blob text.
//
// The scope is laid out in yyjson's read-only document form, the form its
// reader produces: one array of values in document order, in which every
// object and array holds its member count and the byte distance to the value
// after it. yyjson then writes it as it writes a parsed document, walking
// contiguous memory, instead of first building and then chasing the linked
// nodes of a mutable document. Strings refer to the scope's own texts, and
// preserved texts are parsed again and their values copied in; those parsed
// documents are kept until the text is written. Nothing changes the scope
// meanwhile.
#include <string.h>
#ifdef KELV_TESTING
#include <stdio.h>
#include <stdlib.h>
#endif

#include "base/alloc.h"
#include "base/error.h"
#include "base/json.h"
#include "kelv.h"
#include "model/records.h"
#include "serial/serial.h"

// FlatDoc writes yyjson's value tags and container offsets itself, which
// yyjson keeps in the implementation part of its header. It was checked
// against the releases below; the top-level CMakeLists.txt asks find_package
// for the same range.
static_assert(YYJSON_VERSION_HEX >= 0x000A00 && YYJSON_VERSION_HEX < 0x000B00,
              "blob_writer.cpp lays values out as yyjson 0.10 does; check it against this yyjson");

namespace kelv {
namespace {

class FlatDoc {
  public:
    FlatDoc() = default;
    FlatDoc(const FlatDoc &) = delete;
    FlatDoc &operator=(const FlatDoc &) = delete;
    ~FlatDoc() {
        for (size_t i = 0; i < ndocs_; ++i) yyjson_doc_free(docs_[i]);
        mem_free(docs_);
        mem_free(vals_);
    }

    // false once any step ran out of memory; every later step does nothing.
    bool ok() const { return ok_; }

    // Room for `count` more values, so that they are appended without growing.
    void reserve(size_t count) {
        if (ok_ && n_ + count > cap_) grow(n_ + count);
    }

    // An object of `members` members, or an array of `elements` values, that
    // `fill` appends.
    template <typename Fill>
    void object(size_t members, Fill fill) {
        container(YYJSON_TYPE_OBJ, members, fill);
    }
    template <typename Fill>
    void array(size_t elements, Fill fill) {
        container(YYJSON_TYPE_ARR, elements, fill);
    }

    void str(const char *s, size_t len, bool plain) {
        yyjson_val *v = push();
        if (!v) return;
        v->tag = ((uint64_t)len << YYJSON_TAG_BIT) | YYJSON_TYPE_STR |
                 (plain ? YYJSON_SUBTYPE_NOESC : YYJSON_SUBTYPE_NONE);
        v->uni.str = s;
    }
    void str(const char *s) { str(s ? s : "", s ? strlen(s) : 0, false); }
    // A name written in this file: plain ASCII, copied by the writer as is.
    template <size_t N>
    void name(const char (&s)[N]) {
        str(s, N - 1, true);
    }
    void sint(int64_t i) {
        yyjson_val *v = push();
        if (!v) return;
        v->tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT;
        v->uni.i64 = i;
    }
    void real(double d) {
        yyjson_val *v = push();
        if (!v) return;
        v->tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
        v->uni.f64 = d;
    }
    void boolean(bool b) {
        yyjson_val *v = push();
        if (v) v->tag = YYJSON_TYPE_BOOL | (b ? YYJSON_SUBTYPE_TRUE : YYJSON_SUBTYPE_FALSE);
    }
    void null() {
        yyjson_val *v = push();
        if (v) v->tag = YYJSON_TYPE_NULL;
    }

    // A stored compact JSON text, parsed again and copied in: the same JSON
    // value, or null when the text does not parse.
    void raw_json(const char *text) {
        if (!ok_) return;
        yyjson_read_err err;
        yyjson_doc *parsed = json_read(text, strlen(text), &err);
        if (!parsed) {
            if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
                ok_ = false;
            else
                null();
            return;
        }
        if (keep(parsed) != OK) return;
        yyjson_val *root = yyjson_doc_get_root(parsed);
        size_t count = unsafe_yyjson_get_next(root) - root;
        reserve(count);
        if (!ok_) return;
        // Positions inside the copy are relative, so it keeps its shape.
        memcpy(vals_ + n_, root, count * sizeof(yyjson_val));
        n_ += count;
    }

    // The document written as compact text, allocated with mem_alloc.
    char *write(size_t *len) {
        if (!ok_ || n_ == 0) return nullptr;
        return json_write_val(vals_, len);
    }

  private:
    template <typename Fill>
    void container(yyjson_type type, size_t count, Fill fill) {
        yyjson_val *v = push();
        if (!v) return;
        v->tag = type | ((uint64_t)count << YYJSON_TAG_BIT);
        const size_t at = n_ - 1;
        fill();
        if (!ok_) return;
        vals_[at].uni.ofs = (n_ - at) * sizeof(yyjson_val);
#ifdef KELV_TESTING
        check_count(at, type == YYJSON_TYPE_OBJ ? 2 * count : count);
#endif
    }

#ifdef KELV_TESTING
    // yyjson's writer takes the stated count on trust: a container that
    // holds other than it says is written as broken text, so the test build
    // stops at once.
    void check_count(size_t at, size_t values) {
        size_t appended = 0;
        for (yyjson_val *v = vals_ + at + 1; v < vals_ + n_; v = unsafe_yyjson_get_next(v))
            ++appended;
        if (appended == values) return;
        fprintf(stderr, "blob writer: container at %zu states %zu values, holds %zu\n", at, values,
                appended);
        abort();
    }
#endif

    yyjson_val *push() {
        if (ok_ && n_ == cap_) grow(cap_ ? cap_ * 2 : 64);
        return ok_ ? &vals_[n_++] : nullptr;
    }
    void grow(size_t cap) {
        void *grown = mem_realloc(vals_, cap * sizeof(yyjson_val));
        if (!grown) {
            ok_ = false;
            return;
        }
        vals_ = static_cast<yyjson_val *>(grown);
        cap_ = cap;
    }
    // Keeps a parsed document until the text is written (or frees it at
    // once when there is no room): OK or ERR_OOM.
    int32_t keep(yyjson_doc *parsed) {
        if (ndocs_ == capdocs_) {
            size_t cap = capdocs_ ? capdocs_ * 2 : 8;
            void *grown = mem_realloc(docs_, cap * sizeof(yyjson_doc *));
            if (!grown) {
                yyjson_doc_free(parsed);
                ok_ = false;
                return ERR_OOM;
            }
            docs_ = static_cast<yyjson_doc **>(grown);
            capdocs_ = cap;
        }
        docs_[ndocs_++] = parsed;
        return OK;
    }

    yyjson_val *vals_ = nullptr;
    size_t n_ = 0, cap_ = 0;
    yyjson_doc **docs_ = nullptr;
    size_t ndocs_ = 0, capdocs_ = 0;
    bool ok_ = true;
};

// Values a map of records takes: a key and `per_entry` values for each entry.
size_t section_size(const omap *m, size_t per_entry) {
    return 1 + (size_t)om_count(m) * (1 + per_entry);
}

// Values of a map of maps whose inner entries take `per_inner` values each.
size_t nested_size(const omap *m, size_t per_inner) {
    size_t n = 1 + 2 * (size_t)om_count(m);
    om_each(m, [&](const om_entry &e) {
        n += (size_t)om_count(static_cast<const omap *>(e.value)) * (1 + per_inner);
    });
    return n;
}

// Every value of the scope but its preserved texts, so that the array is
// allocated once for most scopes.
size_t scope_size(int32_t scope, const scope_rec *s) {
    size_t n = 1 + 2 * 8 + nested_size(&s->containers, 5);
    if (scope == KELV_SCOPE_ROAMING)
        n += section_size(&s->playlists, 3) + section_size(&s->playlist_members, 1) +
             section_size(&s->bookmarks, 9);
    else
        n += section_size(&s->favourites, 5) + nested_size(&s->item_props, 1);
    return n + 2 * (size_t)om_count(&s->extra) + 1 + 7 * (size_t)s->nquar;
}

struct BlobBuilder {
    FlatDoc &d;

    // One member per map entry, its value made by `make` from the entry's value.
    template <typename Make>
    void section(const omap *m, Make make) {
        d.object((size_t)om_count(m), [&] {
            om_each(m, [&](const om_entry &e) {
                d.str(e.key);
                make(e.value);
            });
        });
    }

    void type_name(int32_t type) {
        switch (type) {
            case T_STR:
                return d.name("str");
            case T_I64:
                return d.name("i64");
            case T_F64:
                return d.name("f64");
            default:
                return d.name("bool");
        }
    }

    void typed_value(const value_rec *v) {
        d.name("t");
        type_name(v->type);
        d.name("v");
        switch (v->type) {
            case T_STR:
                return d.str(v->str_value);
            case T_I64:
                return d.sint(v->i64_value);
            case T_F64:
                return d.real(v->f64_value);
            default:
                return d.boolean(v->bool_value != 0);
        }
    }

    void containers(const omap *m) {
        section(m, [&](void *c) {
            section(static_cast<const omap *>(c), [&](void *v) {
                d.object(2, [&] { typed_value(static_cast<value_rec *>(v)); });
            });
        });
    }

    void playlists(const omap *m) {
        section(m, [&](void *name) {
            d.object(1, [&] {
                d.name("name");
                d.str(static_cast<const char *>(name));
            });
        });
    }

    void bookmarks(const omap *m) {
        section(m, [&](void *r) {
            const bm_rec *b = static_cast<const bm_rec *>(r);
            d.object(4, [&] {
                d.name("file");
                d.str(b->file);
                d.name("type");
                d.sint(b->type);
                d.name("start_ms");
                d.sint(b->start_ms);
                d.name("end_ms");
                d.sint(b->end_ms);
            });
        });
    }

    void favourites(const omap *m) {
        section(m, [&](void *r) {
            const fav_rec *f = static_cast<const fav_rec *>(r);
            d.object(2, [&] {
                d.name("metadata");
                d.str(f->metadata);
                d.name("name");
                d.str(f->display_name);
            });
        });
    }

    void item_props(const omap *m) {
        section(m, [&](void *props) {
            section(static_cast<const omap *>(props),
                    [&](void *text) { d.str(static_cast<const char *>(text)); });
        });
    }

    void quarantine(const scope_rec *s) {
        d.array((size_t)s->nquar, [&] {
            for (int32_t i = 0; d.ok() && i < s->nquar; ++i) {
                const quar_entry &q = s->quar[i];
                d.object(3, [&] {
                    d.name("path");
                    d.str(q.path);
                    d.name("why");
                    d.str(q.why);
                    d.name("raw");
                    if (q.raw)
                        d.raw_json(q.raw);
                    else
                        d.null();
                });
            }
        });
    }

    void root(const scope_rec *s, int32_t scope) {
        d.reserve(scope_size(scope, s));
        // format, version, scope, containers, the scope's record sections,
        // the preserved members and the quarantine when there is one.
        size_t members = (scope == KELV_SCOPE_ROAMING ? 7 : 6) + (size_t)om_count(&s->extra) +
                         (s->nquar > 0 ? 1 : 0);
        d.object(members, [&] { root_members(scope, s); });
    }

    void root_members(int32_t scope, const scope_rec *s) {
        d.name("format");
        d.str(kBlobFormat);
        d.name("version");
        d.sint(kBlobVersion);
        d.name("scope");
        d.str(scope_name(scope));
        d.name("containers");
        containers(&s->containers);
        if (scope == KELV_SCOPE_ROAMING) {
            d.name("playlists");
            playlists(&s->playlists);
            d.name("playlist_members");
            section(&s->playlist_members, [&](void *id) { d.str(static_cast<const char *>(id)); });
            d.name("bookmarks");
            bookmarks(&s->bookmarks);
        } else {
            d.name("favourites");
            favourites(&s->favourites);
            d.name("item_props");
            item_props(&s->item_props);
        }
        om_each(&s->extra, [&](const om_entry &e) {
            d.str(e.key);
            d.raw_json(static_cast<const char *>(e.value));
        });
        if (s->nquar > 0) {
            d.name("quarantine");
            quarantine(s);
        }
    }
};
}  // namespace

char *scope_to_json(const scope_rec *s, int32_t scope, size_t *len) {
    FlatDoc doc;
    BlobBuilder{doc}.root(s, scope);
    return doc.write(len);
}
}  // namespace kelv
