// Writing a scope as blob text.
//
// The text is written straight from the scope record into one growing
// buffer, in the compact form yyjson writes, byte for byte: the blobs are
// the same as when yyjson wrote a document of the scope. Most stored texts
// need no escaping, and a scan of sixteen bytes at a time finds that out, so
// they are copied whole. Doubles are formatted by yyjson itself, straight
// into the buffer; preserved texts are parsed again and written by yyjson,
// so a preserved value comes out as yyjson writes it. The buffer starts at
// the size of the scope's previous blob, so that a store written again and
// again grows nothing on the way. Nothing changes the scope meanwhile.
#include <stdint.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/alloc.h"
#include "base/error.h"
#include "base/json.h"
#include "kelv.h"
#include "model/records.h"
#include "serial/serial.h"

// The escapes and number forms written here are yyjson 0.10's, checked by
// tests/blob_yyjson_oracle_test.cpp; the top-level CMakeLists.txt asks
// find_package for the same range.
static_assert(YYJSON_VERSION_HEX >= 0x000A00 && YYJSON_VERSION_HEX < 0x000B00,
              "blob_writer.cpp writes the bytes yyjson 0.10 writes; check it against this yyjson");

namespace kelv {
namespace {

// Bytes yyjson escapes in a string without write flags: the quotation mark,
// the reverse solidus and the control characters. Everything else, '/',
// DEL and every byte of a multi-byte character included, is copied.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#ifdef __SSE2__
// Bits of the sixteen bytes at `p` that end a plain run: a byte that needs
// escaping, or the terminating NUL (a control character too).
__attribute__((no_sanitize_address, always_inline)) inline unsigned special_bytes(const char *p) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i control =
        _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}

// Length of the text `s`, and whether none of its bytes needs escaping, in
// one pass over it. The loads are aligned, so that none crosses into a page
// past the text; the bytes they read beyond its ends are masked off or lie
// past the NUL, which is why the address sanitizer is told to look away.
__attribute__((no_sanitize_address)) size_t scan_text(const char *s, bool *plain) {
    const size_t skip = (uintptr_t)s & 15;
    const char *block = s - skip;
    unsigned found = special_bytes(block) & (0xffffu << skip);
    while (!found) {
        block += 16;
        found = special_bytes(block);
    }
    const char *stop = block + __builtin_ctz(found);
    *plain = *stop == '\0';
    return (size_t)(stop - s) + (*plain ? 0 : strlen(stop));
}
#else
// Whether none of the eight bytes of `w` needs escaping.
inline bool plain_word(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const uint64_t control = (w - ones * 0x20) & ~w;
    const uint64_t zero_quote = (quote - ones) & ~quote;
    const uint64_t zero_backslash = (backslash - ones) & ~backslash;
    return ((control | zero_quote | zero_backslash) & high) == 0;
}

size_t scan_text(const char *s, bool *plain) {
    const size_t len = strlen(s);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if (!plain_word(w)) break;
    }
    while (i < len && !needs_escape((unsigned char)s[i])) ++i;
    *plain = i == len;
    return len;
}
#endif

class BlobText {
  public:
    explicit BlobText(size_t initial) { grow(initial); }
    BlobText(const BlobText &) = delete;
    BlobText &operator=(const BlobText &) = delete;
    ~BlobText() { mem_free(buf_); }

    // false once any step ran out of memory; every later step does nothing.
    bool ok() const { return ok_; }

    // Text written in this file (punctuation and member names), as is.
    template <size_t N>
    void lit(const char (&s)[N]) {
        if (char *p = room(N - 1)) {
            memcpy(p, s, N - 1);
            len_ += N - 1;
        }
    }
    void ch(char c) {
        if (char *p = room(1)) {
            *p = c;
            ++len_;
        }
    }

    // A string value (NULL: the empty string).
    void str(const char *s) {
        if (!s) return lit("\"\"");
        bool plain;
        const size_t n = scan_text(s, &plain);
        if (plain)
            plain_str(s, n);
        else
            escaped_str(s, n);
    }
    // A member name with its colon.
    void key(const char *s) {
        str(s);
        ch(':');
    }

    void sint(int64_t i) {
        char *p = room(20);
        if (!p) return;
        // Digits of the magnitude, from the end; unsigned so that INT64_MIN
        // has one.
        uint64_t u = i < 0 ? 0 - (uint64_t)i : (uint64_t)i;
        char digits[20];
        size_t n = 0;
        do {
            digits[sizeof digits - ++n] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (i < 0) {
            *p++ = '-';
            ++len_;
        }
        memcpy(p, digits + sizeof digits - n, n);
        len_ += n;
    }

    void real(double d) {
        // yyjson writes the number into the buffer's free room, which its
        // allocator hands out without allocating.
        Tail tail;
        tail.at = room(kNumberRoom);
        if (!tail.at) return;
        yyjson_alc alc = {tail_alloc, tail_realloc, tail_free, &tail};
        yyjson_val v;
        v.tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
        v.uni.f64 = d;
        size_t n = 0;
        if (!yyjson_val_write_opts(&v, YYJSON_WRITE_NOFLAG, &alc, &n, nullptr)) {
            ok_ = false;
            return;
        }
        len_ += n;
    }

    void boolean(bool b) {
        if (b)
            lit("true");
        else
            lit("false");
    }
    void null() { lit("null"); }

    // A stored compact JSON text, parsed again and written by yyjson: the
    // same JSON value, or null when the text does not parse.
    void raw_json(const char *text) {
        if (!ok_) return;
        yyjson_read_err err;
        DocGuard parsed(json_read(text, strlen(text), &err));
        if (!parsed.doc) {
            if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
                ok_ = false;
            else
                null();
            return;
        }
        size_t n = 0;
        Owned<char> written(json_write_val(yyjson_doc_get_root(parsed.doc), &n));
        if (!written) {
            ok_ = false;
            return;
        }
        if (char *p = room(n)) {
            memcpy(p, written.get(), n);
            len_ += n;
        }
    }

    // The text written (NUL-terminated, the caller frees it) with its
    // length, or NULL when memory ran out.
    char *finish(size_t *len) {
        ch('\0');
        if (!ok_) return nullptr;
        *len = len_ - 1;
        char *text = buf_;
        buf_ = nullptr;
        return text;
    }

  private:
    // More than yyjson asks for to write any double (it asks for 34 bytes).
    static constexpr size_t kNumberRoom = 64;

    struct Tail {
        char *at;
        bool taken = false;
    };
    static void *tail_alloc(void *ctx, size_t size) {
        Tail *t = static_cast<Tail *>(ctx);
        if (t->taken || size > kNumberRoom) return nullptr;
        t->taken = true;
        return t->at;
    }
    static void *tail_realloc(void *, void *, size_t, size_t) { return nullptr; }
    static void tail_free(void *, void *) {}

    void plain_str(const char *s, size_t n) {
        char *p = room(n + 2);
        if (!p) return;
        p[0] = '"';
        memcpy(p + 1, s, n);
        p[n + 1] = '"';
        len_ += n + 2;
    }

    void escaped_str(const char *s, size_t n) {
        // At most six bytes for each byte (\u00XX), and the quotes.
        char *start = room(6 * n + 2);
        if (!start) return;
        static const char hex[] = "0123456789ABCDEF";
        char *p = start;
        *p++ = '"';
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = (unsigned char)s[i];
            if (!needs_escape(c)) {
                *p++ = (char)c;
                continue;
            }
            *p++ = '\\';
            switch (c) {
                case '"':
                case '\\':
                    *p++ = (char)c;
                    break;
                case '\b':
                    *p++ = 'b';
                    break;
                case '\t':
                    *p++ = 't';
                    break;
                case '\n':
                    *p++ = 'n';
                    break;
                case '\f':
                    *p++ = 'f';
                    break;
                case '\r':
                    *p++ = 'r';
                    break;
                default:
                    memcpy(p, "u00", 3);
                    p[3] = hex[c >> 4];
                    p[4] = hex[c & 15];
                    p += 5;
            }
        }
        *p++ = '"';
        len_ += (size_t)(p - start);
    }

    // Room for `n` more bytes at the end of the text, or NULL once memory
    // ran out.
    char *room(size_t n) {
        if (!ok_) return nullptr;
        if (cap_ - len_ < n) grow(len_ + n);
        return ok_ ? buf_ + len_ : nullptr;
    }
    void grow(size_t need) {
        size_t cap = cap_ + cap_ / 2;
        if (cap < need) cap = need;
        void *grown = mem_realloc(buf_, cap);
        if (!grown) {
            ok_ = false;
            return;
        }
        buf_ = static_cast<char *>(grown);
        cap_ = cap;
    }

    char *buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool ok_ = true;
};

// Entries ahead of the one written whose key and value, and whose value's
// own blocks, are fetched.
constexpr ptrdiff_t kFar = 16, kNear = 8;
constexpr auto fetch_nothing = [](const void *) {};
// The entries of a map that is an entry's value (a container, an item's
// properties).
constexpr auto fetch_entries = [](const void *m) {
    __builtin_prefetch(static_cast<const omap *>(m)->entries);
};

struct BlobWriter {
    BlobText &d;

    // One member per map entry, its value written by `write` from the
    // entry's value. Keys, records and texts lie scattered on the heap, and
    // their cache misses, not the writing, would take most of the time: the
    // keys and values of the entries a few steps ahead are fetched early,
    // and `ahead` fetches what `write` will read through a value that
    // arrived already.
    template <typename Write, typename Ahead = decltype(fetch_nothing)>
    void section(const omap *m, Write write, Ahead ahead = fetch_nothing) {
        d.ch('{');
        const om_entry *e = m->entries, *const end = m->entries + m->used;
        bool first = true;
        for (; e < end; ++e) {
            if (end - e > kFar) {
                __builtin_prefetch(e[kFar].key);
                __builtin_prefetch(e[kFar].value);
            }
            if (end - e > kNear && e[kNear].value) ahead(e[kNear].value);
            if (!e->live) continue;
            if (!first) d.ch(',');
            first = false;
            d.key(e->key);
            write(e->value);
        }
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
        section(
            m,
            [&](void *c) {
                section(
                    static_cast<const omap *>(c),
                    [&](void *v) { typed_value(static_cast<value_rec *>(v)); },
                    [](const void *v) {
                        const value_rec *r = static_cast<const value_rec *>(v);
                        if (r->type == T_STR) __builtin_prefetch(r->str_value);
                    });
            },
            fetch_entries);
    }

    void playlists(const omap *m) {
        section(m, [&](void *name) {
            d.lit(R"({"name":)");
            d.str(static_cast<const char *>(name));
            d.ch('}');
        });
    }

    void bookmarks(const omap *m) {
        section(
            m,
            [&](void *r) {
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
            },
            [](const void *r) { __builtin_prefetch(static_cast<const bm_rec *>(r)->file); });
    }

    void favourites(const omap *m) {
        section(
            m,
            [&](void *r) {
                const fav_rec *f = static_cast<const fav_rec *>(r);
                d.lit(R"({"metadata":)");
                d.str(f->metadata);
                d.lit(R"(,"name":)");
                d.str(f->display_name);
                d.ch('}');
            },
            [](const void *r) {
                const fav_rec *f = static_cast<const fav_rec *>(r);
                __builtin_prefetch(f->metadata);
                __builtin_prefetch(f->display_name);
            });
    }

    void item_props(const omap *m) {
        section(
            m,
            [&](void *props) {
                section(static_cast<const omap *>(props),
                        [&](void *text) { d.str(static_cast<const char *>(text)); });
            },
            fetch_entries);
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
    BlobText text(initial);
    BlobWriter{text}.root(s, scope);
    size_t n = 0;
    char *blob = text.finish(&n);
    if (!blob) return nullptr;
    s->last_blob_len = n;
    if (len) *len = n;
    return blob;
}
}  // namespace kelv
