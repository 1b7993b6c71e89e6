/*
 * Builds the benchmark stores through the kelv API from fixed seeds, so that runs work on the same
 * data. use_typed_store and use_large_store compare g_current and the library's own counts with
 * what is asked for, return early on a match, and otherwise shut the library down and rebuild. The
 * typed store is filled key by key from typed_keys; the large one is generated once per scale,
 * saved to blobs and then loaded from them. A failed call aborts in check, so g_current never
 * records a half-built store.
 */
#include "support/store_gen.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>

#include "kelv.h"
#include "support/large_names.h"

namespace bench {
namespace {

// splitmix64: the one source of every generated number, seeded per use.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Keeps the last `digits` of 16 zero-padded hex digits, so digits must be 0 to 16: hex(0xabcdef,
// 4) gives "cdef".
std::string hex(uint64_t v, int digits) {
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
    return std::string(buf + 16 - digits);
}

// The 4 and the second group's 8 are fixed, as in a random (version 4) UUID, so bits 12 to 15 of
// hi and 48 to 51 of lo are dropped.
std::string uuid(uint64_t hi, uint64_t lo) {
    char buf[40];
    snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
             (unsigned long long)(hi >> 32), (unsigned long long)((hi >> 16) & 0xffff),
             (unsigned long long)(hi & 0xfff), (unsigned long long)(lo >> 52),
             (unsigned long long)(lo & 0xffffffffffffull));
    return buf;
}

// A media file as the host names it: a 40-digit content hash.
std::string file_hash(Rng &r) { return hex(r.next(), 16) + hex(r.next(), 16) + hex(r.next(), 8); }

std::string fmt(const char *f, long long a) {
    char buf[128];
    snprintf(buf, sizeof buf, f, a);
    return buf;
}

std::string fmt2(const char *f, long long a, long long b) {
    char buf[256];
    snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

// What the library was last filled with. n is the key count for Typed but the scale for Large, and
// fill matters for Typed alone.
struct Current {
    enum Kind { Nothing, Typed, Large } kind = Nothing;
    int64_t n = 0;
    Fill fill = Fill::None;
} g_current;

// One generator feeds the sections in turn, so an added, dropped or reordered draw changes the
// random values of what follows.
void fill_large(int64_t scale) {
    LargeShape sh(scale);
    Rng r{42};
    // LOCAL: settings containers of mixed types.
    for (int64_t c = 0; c < sh.containers; ++c) {
        std::string cont = settings_container(c);
        for (int64_t k = 0; k < sh.keys_per_container; ++k) {
            std::string key = settings_key(c, k);
            // Must pick the same type as settings_type: container 3, key 2 gives 5 % 4 = 1, an i64
            // in both.
            switch ((c + k) % 4) {
                case 0:
                    check(kelv_set_str(0, cont.c_str(), key.c_str(), value32(c * 31 + k).c_str()),
                          "set_str");
                    break;
                case 1:
                    check(kelv_set_i64(0, cont.c_str(), key.c_str(), (int64_t)(r.next() >> 20)),
                          "set_i64");
                    break;
                case 2:
                    // The upper 53 bits over 2^53 give a fraction below 1 that a double holds
                    // exactly, then scaled to below 1000.
                    check(kelv_set_f64(0, cont.c_str(), key.c_str(),
                                       (double)(r.next() >> 11) / 9007199254740992.0 * 1000.0),
                          "set_f64");
                    break;
                default:
                    check(kelv_set_bool(0, cont.c_str(), key.c_str(), (int32_t)(r.next() & 1)),
                          "set_bool");
                    break;
            }
        }
    }
    // LOCAL: favourites under the decimal token of their access entry.
    for (int64_t i = 0; i < sh.favourites; ++i) {
        std::string token = fmt("%lld", 1000000000LL + i * 101);
        std::string meta = (i % 3 == 0) ? "video" : "audio";
        std::string name = fmt2("Artist %lld - Track %lld.flac", i / 12, i % 12);
        check(kelv_fav_add(token.c_str(), meta.c_str(), name.c_str()), "fav_add");
    }
    // LOCAL: item properties under item keys.
    static const char *const kProps[] = {"rating", "last_position_ms", "play_count"};
    for (int64_t i = 0; i < sh.items; ++i) {
        std::string name = item_name(i);
        std::string uri = item_uri(i);
        // The probe's gather derives its keys from the same name, uri and index, so the two must
        // change together.
        std::string key =
            check_text(kelv_item_hash_key(name.c_str(), uri.c_str(), i), "item_hash_key");
        for (int64_t p = 0; p < sh.props_per_item; ++p) {
            std::string value = fmt("%lld", (long long)(r.next() % 10000000));
            check(kelv_item_prop_set(key.c_str(), kProps[p % 3], value.c_str()), "item_prop_set");
        }
    }
    // ROAMING: playlists and their members.
    std::vector<std::string> ids;
    for (int64_t p = 0; p < sh.playlists; ++p) {
        ids.push_back(uuid(r.next(), r.next()));
        std::string name = fmt("My playlist %lld", p);
        check(kelv_playlist_add(ids.back().c_str(), name.c_str()), "playlist_add");
    }
    for (int64_t m = 0; m < sh.members; ++m) {
        std::string file = file_hash(r);
        // Dealt out in turn: at scale 1, 100000 members over 2000 playlists make 50 each.
        check(kelv_playlist_assign(file.c_str(), ids[(size_t)(m % sh.playlists)].c_str()),
              "assign");
    }
    // ROAMING: bookmarks, points and A-B ranges, over a set of files.
    std::vector<std::string> files;
    for (int64_t f = 0; f < sh.bookmark_files; ++f) files.push_back(file_hash(r));
    for (int64_t b = 0; b < sh.bookmarks; ++b) {
        std::string key = uuid(r.next(), r.next());
        const std::string &file = files[(size_t)(r.next() % files.size())];
        int64_t start = (int64_t)(r.next() % 7200000);
        const char *got =
            (b % 4 == 0) ? kelv_bookmark_add_ab(file.c_str(), start, start + 30000, key.c_str())
                         : kelv_bookmark_add_point(file.c_str(), start, key.c_str());
        check_text(got, "bookmark_add");
    }
}

}  // namespace

// keys_per_container and props_per_item are not scaled: scale 10 gives 2000 containers of 10 keys,
// more containers rather than fuller ones.
LargeShape::LargeShape(int64_t scale) {
    containers *= scale;
    favourites *= scale;
    items *= scale;
    playlists *= scale;
    members *= scale;
    bookmarks *= scale;
    bookmark_files *= scale;
}

void check(int32_t rc, const char *what) {
    if (rc >= 0) return;
    fprintf(stderr, "%s failed: %d %s\n", what, rc, kelv_last_error());
    abort();
}

// Null becomes a -1 for check, which aborts, so the result is never null and can go straight into
// a std::string.
const char *check_text(const char *text, const char *what) {
    if (!text) check(-1, what);
    return text;
}

// Positions wrap at 1024, so key 1025 shares the text of key 1. Each text is 6 + 16 + 10 = 32
// characters.
const std::string &value32(int64_t pos) {
    static std::vector<std::string> values = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 1024; ++i) {
            std::string s = "value-" + hex((uint64_t)i * 0x9E3779B97F4A7C15ull, 16) + "-abcdefghi";
            v.push_back(s.substr(0, 32));
        }
        return v;
    }();
    return values[(size_t)(pos & 1023)];
}

// Each n is built once and stays at its heap address, so references handed out earlier survive
// calls with another n.
const TypedKeys &typed_keys(int64_t n) {
    static std::map<int64_t, std::unique_ptr<TypedKeys>> cache;
    auto &slot = cache[n];
    if (slot) return *slot;
    slot = std::make_unique<TypedKeys>();
    TypedKeys &t = *slot;
    for (int c = 0; c < 100; ++c) t.containers.push_back(fmt("container_%03lld", c));
    Rng r{7};
    for (int64_t i = 0; i < n; ++i) {
        t.keys.push_back(fmt("setting.%08lld", i));
        t.container_of.push_back((int32_t)(i % 100));
        t.access.push_back((int32_t)i);
    }
    // Fisher-Yates shuffle: each position is swapped with one at or below it, so access stays a
    // permutation and a pass visits every key once.
    for (int64_t i = n - 1; i > 0; --i)
        std::swap(t.access[(size_t)i], t.access[r.next() % (uint64_t)(i + 1)]);
    return t;
}

void forget_store() { g_current = Current{}; }

// Other benchmarks (the migration's) reset the library too: a store counts
// as in place only while the library still holds what was put there.
bool still_holds(int64_t containers, int64_t bookmarks) {
    // Compares counts only: a changed value, or anything else that leaves both counts alone, goes
    // unnoticed unless forget_store was called.
    return kelv_container_count(0) + kelv_container_count(1) == containers &&
           kelv_bookmark_count(nullptr) == bookmarks;
}

void use_typed_store(int64_t n, Fill fill) {
    // With fewer than 100 keys only n containers are in use: 40 keys make 40 containers, 250 keys
    // make 100.
    if (g_current.kind == Current::Typed && g_current.n == n && g_current.fill == fill &&
        still_holds(fill == Fill::None ? 0 : std::min<int64_t>(n, 100), 0))
        return;
    kelv_shutdown();
    const TypedKeys &t = typed_keys(n);
    for (int64_t i = 0; i < n && fill != Fill::None; ++i) {
        int32_t rc = fill == Fill::I64
                         ? kelv_set_i64(t.scope_of(i), t.container(i), t.keys[i].c_str(), i)
                         : kelv_set_str(t.scope_of(i), t.container(i), t.keys[i].c_str(),
                                        value32(i).c_str());
        check(rc, "fill typed store");
    }
    g_current = Current{Current::Typed, n, fill};
}

// The first call for a scale replaces whatever the library held and leaves it shut down; later
// calls only return the cached blobs.
const Blobs &large_blobs(int64_t scale) {
    static std::map<int64_t, std::unique_ptr<Blobs>> cache;
    auto &slot = cache[scale];
    if (slot) return *slot;
    kelv_shutdown();
    forget_store();
    fill_large(scale);
    check(kelv_use_memory_backend(), "use_memory_backend");
    check(kelv_save(), "save");
    slot = std::make_unique<Blobs>();
    slot->local = check_text(kelv_memory_blob(0), "memory_blob local");
    slot->roaming = check_text(kelv_memory_blob(1), "memory_blob roaming");
    kelv_shutdown();
    return *slot;
}

void use_large_store(int64_t scale) {
    LargeShape sh(scale);
    if (g_current.kind == Current::Large && g_current.n == scale &&
        still_holds(sh.containers, sh.bookmarks))
        return;
    const Blobs &b = large_blobs(scale);
    // Needed even after large_blobs, which returns without a shutdown when the scale is already
    // cached.
    kelv_shutdown();
    check(kelv_use_memory_backend(), "use_memory_backend");
    check(kelv_memory_set_blob(0, b.local.c_str()), "memory_set_blob");
    check(kelv_memory_set_blob(1, b.roaming.c_str()), "memory_set_blob");
    check(kelv_load(), "load");
    g_current = Current{Current::Large, scale, Fill::None};
}

}  // namespace bench
