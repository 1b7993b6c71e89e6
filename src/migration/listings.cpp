// Reading the host's listings into candidate pairs, and the keys the store
// already holds data under.
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "core/state.h"
#include "migration/migration.h"
#include "model/records.h"
#include "model/scope.h"

namespace kelv {
namespace {
// The first 8 bytes of a text as a big-endian word, zeros past its end.
uint64_t big_endian_word(const char *bytes, size_t len) {
    uint64_t w = 0;
    if (len >= 8) {
        w = load_u64(bytes);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        return w;
    }
    for (size_t i = 0; i < 8; ++i) w = w << 8 | (i < len ? (uint8_t)bytes[i] : 0u);
    return w;
}

const sort_text &sort_key(const sort_text &t) { return t; }
const sort_text &sort_key(const cand_pair &p) { return p.key; }

// Byte order of two texts with their lengths.
int bytes_cmp(const char *a, size_t a_len, const char *b, size_t b_len) {
    int c = memcmp(a, b, a_len < b_len ? a_len : b_len);
    if (c != 0) return c;
    return a_len < b_len ? -1 : a_len > b_len;
}

bool item_less(const sort_text &a, const sort_text &b) { return text_less(a, b); }
bool item_less(const cand_pair &a, const cand_pair &b) {
    int c = text_cmp(a.key, b.key);
    return c != 0 ? c < 0 : bytes_cmp(a.value, a.value_len, b.value, b.value_len) < 0;
}

bool item_equal(const sort_text &a, const sort_text &b) { return text_equal(a, b); }
bool item_equal(const cand_pair &a, const cand_pair &b) {
    return text_equal(a.key, b.key) && a.value_len == b.value_len &&
           memcmp(a.value, b.value, a.value_len) == 0;
}

// Byte d (0 the first) of a key's head.
unsigned head_byte(const sort_text &t, int d) {
    return (unsigned)(t.head[d / 8] >> (8 * (7 - d % 8))) & 0xffu;
}

// Below this many items a comparison sort is quicker than a radix pass.
constexpr size_t kRadixFrom = 64;

template <typename T>
void comparison_sort(T *items, size_t count) {
    std::sort(items, items + count, [](const T &x, const T &y) { return item_less(x, y); });
}

// The first head byte, from `from` on, in which the items' keys differ; 16
// when their heads are all the same.
template <typename T>
int first_differing_byte(const T *items, size_t count, int from) {
    const sort_text &first = sort_key(items[0]);
    uint64_t diff[2] = {0, 0};
    for (size_t i = 1; i < count; ++i) {
        diff[0] |= sort_key(items[i]).head[0] ^ first.head[0];
        diff[1] |= sort_key(items[i]).head[1] ^ first.head[1];
    }
    int d = diff[0]   ? __builtin_clzll(diff[0]) / 8
            : diff[1] ? 8 + __builtin_clzll(diff[1]) / 8
                      : 16;
    return d > from ? d : from;
}

// Moves the items from `from` into `to` in the order of their keys' head
// byte `byte`, given where each byte value's run starts. Its own frame, so
// that the recursion's frames stay small.
template <typename T>
__attribute__((noinline)) void distribute(const T *from, T *to, size_t count, int byte,
                                          const size_t at[257]) {
    size_t next[256];
    memcpy(next, at, sizeof next);
    for (size_t i = 0; i < count; ++i) to[next[head_byte(sort_key(from[i]), byte)]++] = from[i];
}

// Sorts the `count` items at `from` by a radix sort on the heads of their
// keys, most significant byte first, skipping the bytes they all share;
// ranges that are small or agree on the whole head are finished by
// comparisons. `to` is room for as many, and `out` (one of the two) where
// the sorted items are to end: each pass moves them across and the next one
// back, so no pass copies them home. Numbered names, which listings are full
// of, send std::sort to its heap fallback, and each radix pass soon works on
// a range that fits the cache.
template <typename T>
void radix_sort(T *from, T *to, size_t count, int byte, T *out) {
    if (count >= kRadixFrom) byte = first_differing_byte(from, count, byte);
    if (count < kRadixFrom || byte == 16) {
        comparison_sort(from, count);
        if (out != from) memcpy(out, from, count * sizeof(T));
        return;
    }
    size_t at[257] = {};
    for (size_t i = 0; i < count; ++i) ++at[head_byte(sort_key(from[i]), byte) + 1];
    for (int b = 0; b < 256; ++b) at[b + 1] += at[b];
    distribute(from, to, count, byte, at);
    for (int b = 0; b < 256; ++b) {
        size_t n = at[b + 1] - at[b];
        if (n > 1)
            radix_sort(to + at[b], from + at[b], n, byte + 1, out + at[b]);
        else if (n == 1 && out != to)
            out[at[b]] = to[at[b]];
    }
}

// Sorted, each item once; `spare` has room for all items.
template <typename T>
void sort_unique(grow_array<T> *a, void *spare) {
    if (a->count < 2) return;
    radix_sort(a->items, static_cast<T *>(spare), a->count, 0, a->items);
    T *end = std::unique(a->items, a->items + a->count,
                         [](const T &x, const T &y) { return item_equal(x, y); });
    a->count = (size_t)(end - a->items);
}

template <typename T>
size_t bytes_of(const grow_array<T> &a) {
    return sizeof(T) * a.count;
}

sort_text key_of(const om_entry &e) { return sort_text_of(e.key(), e.len); }

void hold_keys(grow_array<sort_text> *set, const omap *map) {
    om_each(map, [&](const om_entry &e) { set->items[set->count++] = key_of(e); });
}

int32_t count_of(const omap *map) { return map ? om_count(map) : 0; }

// The first member of that name, when it is a string; NULL otherwise.
yyjson_val *first_str(yyjson_val *item, const char *name) {
    yyjson_val *v = yyjson_obj_get(item, name);
    return yyjson_is_str(v) ? v : nullptr;
}

// Keys in the store are names: never empty and never holding a NUL. Any other
// text can never name one, so it contributes no candidate; cut at its NUL it
// would pass for a different text.
bool usable(yyjson_val *v, sort_text *out) {
    if (!v) return false;
    size_t len = yyjson_get_len(v);
    const char *text = yyjson_get_str(v);
    if (len == 0 || memchr(text, '\0', len) != nullptr) return false;
    *out = sort_text_of(text, len);
    return true;
}

// Adds one listing item to both sides' candidates; the arrays have room.
void collect_item(yyjson_val *item, mig_sides *s) {
    if (!yyjson_is_obj(item)) return;
    yyjson_val *name_val = first_str(item, "name");
    if (!name_val) return;
    sort_text name, id, legacy_id, delay_v2;
    bool has_name = usable(name_val, &name);
    bool has_id = usable(first_str(item, "id"), &id);
    if (usable(first_str(item, "legacy_id"), &legacy_id) && has_id)
        s->id_cands.items[s->id_cands.count++] = cand_pair{legacy_id, id.text, id.len};
    if (has_name && usable(first_str(item, "delay_v2"), &delay_v2))
        s->delay_cands.items[s->delay_cands.count++] = cand_pair{name, delay_v2.text, delay_v2.len};
}

// Calls fn(items) for the items of every listing the document holds.
// OK, or ERR_INVALID_ARG when it has none of the accepted shapes.
template <typename Fn>
int32_t each_items(yyjson_val *root, Fn fn) {
    yyjson_val *listings = yyjson_is_arr(root) ? root : yyjson_obj_get(root, "listings");
    if (!yyjson_is_arr(listings)) {
        // A single listing: the root's own "items", whatever it holds.
        yyjson_val *items = listing_items(root);
        if (!items) return ERR_INVALID_ARG;
        if (yyjson_is_arr(items)) fn(items);
        return OK;
    }
    size_t idx, max;
    yyjson_val *listing;
    yyjson_arr_foreach(listings, idx, max, listing) {
        yyjson_val *items = listing_items(listing);
        if (yyjson_is_arr(items)) fn(items);
    }
    return OK;
}
}  // namespace

sort_text sort_text_of(const char *text, size_t len) {
    sort_text t;
    t.head[0] = big_endian_word(text, len);
    t.head[1] = len > 8 ? big_endian_word(text + 8, len - 8) : 0;
    t.text = text;
    t.len = len;
    return t;
}

int32_t gather_held_keys(mig_sides *s) {
    scope_rec *roaming = &G.scopes[KELV_SCOPE_ROAMING];
    scope_rec *local = &G.scopes[KELV_SCOPE_LOCAL];
    const omap *delays = scope_container(local, kDelayContainer, 0);
    size_t ids = (size_t)om_count(&roaming->bookmarks) + (size_t)om_count(&local->item_props);
    for (const char *name : kIdContainers)
        ids += (size_t)count_of(scope_container(roaming, name, 0));
    if (s->id_held.reserve(ids) != OK || s->delay_held.reserve((size_t)count_of(delays)) != OK)
        return ERR_OOM;
    om_each(&roaming->bookmarks, [&](const om_entry &e) {
        const char *file = static_cast<const bm_rec *>(e.value)->file;
        s->id_held.items[s->id_held.count++] = sort_text_of(file, strlen(file));
    });
    for (const char *name : kIdContainers) {
        const omap *c = scope_container(roaming, name, 0);
        if (c) hold_keys(&s->id_held, c);
    }
    hold_keys(&s->id_held, &local->item_props);
    if (delays) hold_keys(&s->delay_held, delays);
    return OK;
}

yyjson_val *listing_items(yyjson_val *listing) {
    if (yyjson_is_arr(listing)) return listing;
    if (yyjson_is_obj(listing)) return yyjson_obj_get(listing, "items");
    return nullptr;
}

int32_t collect_listings(yyjson_val *root, mig_sides *s) {
    size_t items = 0;
    int32_t rc = each_items(root, [&](yyjson_val *arr) { items += yyjson_arr_size(arr); });
    if (rc != OK) return rc;
    if (s->id_cands.reserve(items) != OK || s->delay_cands.reserve(items) != OK) return ERR_OOM;
    each_items(root, [&](yyjson_val *arr) {
        size_t idx, max;
        yyjson_val *item;
        yyjson_arr_foreach(arr, idx, max, item) collect_item(item, s);
    });
    return OK;
}

int32_t sort_sides(mig_sides *s) {
    // One spare block serves every sort: the largest array's size.
    size_t size = std::max(std::max(bytes_of(s->id_held), bytes_of(s->delay_held)),
                           std::max(bytes_of(s->id_cands), bytes_of(s->delay_cands)));
    if (size == 0) return OK;
    void *spare = mem_alloc(size);
    if (!spare) return ERR_OOM;
    sort_unique(&s->id_held, spare);
    sort_unique(&s->delay_held, spare);
    sort_unique(&s->id_cands, spare);
    sort_unique(&s->delay_cands, spare);
    mem_free(spare);
    return OK;
}
}  // namespace kelv
