/*
 * Reads and rewrites an item's properties in two forms, told apart by whether p->map is set: a
 * packed run behind the header, searched front to back, or a map. A packed change is made in place
 * or in a second block that leaves the old one to the caller, who must go on with *kept. Setting a
 * ninth distinct name turns a packed record into a map, and nothing here turns it back. In the map
 * form count is refreshed from the map after a change, so props_count works for both.
 */
#include "model/props.h"

#include <string.h>

#include "base/bytes.h"
#include "base/error.h"

namespace kelv {
namespace {
using props_detail::packed_size;
using props_detail::read;

char *first_mut(props_rec *p) { return reinterpret_cast<char *>(p + 1); }

// Writes one property at `at`; returns where the next one goes.
char *put(char *at, const prop_view &v) {
    // The lengths leave out the NULs and are written with memcpy because a property may start at
    // any address. A name of 5 bytes and a text of 3 take 8 + 5 + 1 + 3 + 1 = 18 bytes;
    // packed_size must give the same sum, or the walk loses its place after this property.
    const uint32_t lens[2] = {(uint32_t)v.name_len, (uint32_t)v.text_len};
    memcpy(at, lens, sizeof lens);
    char *name = at + sizeof lens;
    bytes_copy(name, v.name, v.name_len);
    name[v.name_len] = '\0';
    char *text = name + v.name_len + 1;
    bytes_copy(text, v.text, v.text_len);
    text[v.text_len] = '\0';
    return text + v.text_len + 1;
}

size_t size_of(const prop_view &v) { return packed_size(v.name_len, v.text_len); }

// Bytes the packed properties take after the header.
size_t payload_of(const props_rec *p) {
    // Walks the properties instead of using p->bytes, which keeps the allocated size after a
    // removal in place and can then exceed what is in use.
    size_t bytes = 0;
    props_each(p, [&](const prop_view &v) { bytes += size_of(v); });
    return bytes;
}

props_rec *packed_block(Arena *a, size_t payload, int32_t count) {
    size_t bytes = sizeof(props_rec) + payload;
    props_rec *p = static_cast<props_rec *>(arena_alloc(a, bytes));
    if (p) *p = props_rec{(uint32_t)bytes, count, nullptr};
    return p;
}

// The packed property named `name`, or NULL.
const char *find_packed(const props_rec *p, const char *name, size_t len) {
    const char *at = props_detail::first(p);
    for (int32_t i = 0; i < p->count; ++i) {
        prop_view v = read(at);
        // The result is the address of the property's lengths, not of its name, so callers can
        // pass it to read() and measure offsets from it.
        if (v.name_len == len && bytes_equal(v.name, name, len)) return at;
        at += size_of(v);
    }
    return nullptr;
}

// A text copy put under its name in a mapped record; false when memory is
// short (nothing changed).
bool map_put(Arena *a, props_rec *p, const prop_view &v) {
    char *copy = arena_text_n(a, v.text, v.text_len);
    if (!copy) return false;
    // The map owns the copy only once om_put succeeds, so a failed put has to free it here.
    if (om_put(p->map, om_key(v.name, v.name_len), copy) != OK) {
        arena_free_text(a, copy);
        return false;
    }
    p->count = om_count(p->map);
    return true;
}

// The packed properties of `p` in the map form, with `more` set as well.
props_rec *to_mapped(Arena *a, const props_rec *p, const prop_view &more) {
    OwnedProps to(a, props_mapped(a, p->count + 1));
    if (!to) return nullptr;
    bool ok = true;
    // props_each cannot stop early, so after the first failure `ok` turns the remaining calls into
    // no-ops. The half-filled map then goes with `to`, while p stays untouched.
    props_each(p, [&](const prop_view &v) { ok = ok && map_put(a, to.get(), v); });
    if (!ok || !map_put(a, to.get(), more)) return nullptr;
    return to.release();
}

// A copy of packed `p` with the property at `at` (of `old_size` bytes)
// replaced by `with` (none: dropped).
props_rec *repacked(Arena *a, const props_rec *p, const char *at, size_t old_size,
                    const prop_view *with) {
    const char *from = props_detail::first(p);
    // With properties of 18, 20 and 30 bytes and the second one replaced, before = 18 and after =
    // 68 - 18 - 20 = 30; both runs are copied unchanged around the new property, which keeps its
    // place.
    size_t before = (size_t)(at - from), after = payload_of(p) - before - old_size;
    props_rec *to = packed_block(a, before + (with ? size_of(*with) : 0) + after,
                                 with ? p->count : p->count - 1);
    if (!to) return nullptr;
    char *out = first_mut(to);
    memcpy(out, from, before);
    out += before;
    if (with) out = put(out, *with);
    memcpy(out, at + old_size, after);
    return to;
}

props_rec *set_packed(Arena *a, props_rec *p, const prop_view &v) {
    const char *at = find_packed(p, v.name, v.name_len);
    if (at) {
        prop_view old = read(at);
        if (old.text_len == v.text_len) {  // the same length: in place
            memcpy(const_cast<char *>(old.text), v.text, v.text_len);
            return p;
        }
        return repacked(a, p, at, size_of(old), &v);
    }
    // Reached only for a new name, so a full record of 8 stays packed when one of its texts is
    // replaced.
    if (p->count == kPackedProps) return to_mapped(a, p, v);
    size_t payload = payload_of(p);
    props_rec *to = packed_block(a, payload + size_of(v), p->count + 1);
    if (!to) return nullptr;
    memcpy(first_mut(to), props_detail::first(p), payload);
    put(first_mut(to) + payload, v);
    return to;
}

int32_t remove_packed(Arena *a, props_rec *p, const char *name, size_t len, props_rec **kept) {
    char *at = const_cast<char *>(find_packed(p, name, len));
    if (!at) return ERR_NO_SUCH_KEY;
    size_t size = size_of(read(at)), payload = payload_of(p);
    // The test below asks whether the rest would fill less than half of the block's body: of 1000
    // bytes, left = 400 moves (400 < 600) and left = 600 does not. The last property is removed in
    // place whatever the size, so an empty record keeps its block.
    size_t left = payload - size;
    // What a small block leaves unused stays within its few hundred bytes;
    // a large one left mostly unused would hold a removed text's size.
    if (p->bytes > kArenaSmall && p->count > 1 && left < p->bytes - sizeof(props_rec) - left &&
        (*kept = repacked(a, p, at, size, nullptr)))
        return OK;
    // The ranges overlap when the tail is longer than the gap, hence memmove; for the last
    // property the length is 0. p->bytes stays as it is because props_free must pass the allocated
    // size.
    memmove(at, at + size, (size_t)(first_mut(p) + payload - (at + size)));
    --p->count;
    *kept = p;
    return OK;
}
}  // namespace

props_rec *props_packed(Arena *a, const prop_view *props, int32_t n) {
    size_t payload = 0;
    for (int32_t i = 0; i < n; ++i) payload += size_of(props[i]);
    props_rec *p = packed_block(a, payload, n);
    if (!p) return nullptr;
    char *at = first_mut(p);
    for (int32_t i = 0; i < n; ++i) at = put(at, props[i]);
    return p;
}

props_rec *props_mapped(Arena *a, int32_t expected) {
    OwnedProps p(a, packed_block(a, 0, 0));
    if (!p) return nullptr;
    omap *m = static_cast<omap *>(arena_alloc(a, sizeof(omap)));
    if (!m) return nullptr;
    om_init(m, arena_free_text_v, a);
    // Attached after om_init and before om_reserve: if the reserve fails, the owner's props_free
    // finds a valid map to free along with the header.
    p->map = m;
    if (om_reserve(m, expected) != OK) return nullptr;
    return p.release();
}

props_rec *props_copy(Arena *a, const props_rec *from) {
    if (from->map) {
        OwnedProps to(a, props_mapped(a, 0));
        if (!to || !om_copy_into(to->map, from->map, [a](void *text) {
                return static_cast<void *>(arena_text(a, static_cast<const char *>(text)));
            }))
            return nullptr;
        to->count = om_count(to->map);
        return to.release();
    }
    // Only the bytes in use are copied, so slack left by removals is not carried into the new
    // block.
    size_t payload = payload_of(from);
    props_rec *to = packed_block(a, payload, from->count);
    if (to) memcpy(first_mut(to), props_detail::first(from), payload);
    return to;
}

void props_free(Arena *a, void *rec) {
    props_rec *p = static_cast<props_rec *>(rec);
    if (!p) return;
    if (p->map) {
        // Frees the texts through the destructor and arena given to om_init, so `a` must be the
        // arena the record was made in.
        om_free(p->map);
        arena_free(a, p->map, sizeof(omap));
    }
    arena_free(a, p, p->bytes);
}

bool props_get(const props_rec *p, const char *name, size_t len, prop_view *out) {
    if (p->map) {
        const om_key key(name, len);
        const om_entry *e = om_find_entry(p->map, key);
        if (!e) return false;
        const char *text = static_cast<const char *>(e->value);
        *out = prop_view{e->key(), e->len, text, strlen(text)};
        return true;
    }
    const char *at = find_packed(p, name, len);
    if (at) *out = read(at);
    return at != nullptr;
}

int32_t props_set(Arena *a, props_rec *p, const prop_view &prop, props_rec **kept) {
    *kept = p->map ? (map_put(a, p, prop) ? p : nullptr) : set_packed(a, p, prop);
    return *kept ? OK : ERR_OOM;
}

// On ERR_NO_SUCH_KEY *kept is not written, so a caller may read it only after OK.
int32_t props_remove(Arena *a, props_rec *p, const char *name, size_t len, props_rec **kept) {
    if (!p->map) return remove_packed(a, p, name, len, kept);
    if (!om_del(p->map, om_key(name, len))) return ERR_NO_SUCH_KEY;
    p->count = om_count(p->map);
    *kept = p;
    return OK;
}
}  // namespace kelv
