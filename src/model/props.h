// The properties of one media item: names and texts, in the order each name
// was first set.
//
// Nearly every item has a handful of properties, read one at a time by item
// key and name. Up to kPackedProps of them are packed into one block of the
// scope's arena after a small header, each as its two lengths, its name and
// its text: a lookup that found the item reads one block, where a map would
// lead on to its entries, then to the name and the text, each elsewhere.
// An item with more properties keeps them in an omap of name -> text, so
// that a host setting thousands of them on one item pays for no copying.
// Which of the two an item has is not observable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/alloc.h"
#include "base/arena.h"
#include "base/bytes.h"
#include "omap/omap.h"

namespace kelv {
constexpr int32_t kPackedProps = 8;

struct props_rec {
    uint32_t bytes;  // the block's size as allocated
    int32_t count;   // properties
    omap *map;       // NULL while packed; else the properties, the block a header only
    // Packed: `count` properties follow, each a u32 name length, a u32 text
    // length, the name and its NUL, the text and its NUL, unaligned.
};

// One property: its name and text with their lengths. Those a reader is
// given end in a NUL; those handed in need not.
struct prop_view {
    const char *name;
    size_t name_len;
    const char *text;
    size_t text_len;
};

// Packed properties built from `n` (1 .. kPackedProps) properties with
// distinct valid names, in order. NULL when memory is short.
props_rec *props_packed(Arena *a, const prop_view *props, int32_t n);
// No properties yet, to be filled with props_set: the map form, room made
// for `expected` of them. NULL when memory is short.
props_rec *props_mapped(Arena *a, int32_t expected);
// A copy in the arena; NULL when memory is short.
props_rec *props_copy(Arena *a, const props_rec *from);
// Frees the properties and their texts (a map value destructor).
void props_free(Arena *a, void *rec);
using OwnedProps = InArena<props_rec, props_free>;

inline int32_t props_count(const props_rec *p) { return p->count; }
// Whether the property `name` (len bytes) is there, filling *out when it is.
bool props_get(const props_rec *p, const char *name, size_t len, prop_view *out);

// The next two leave the properties to keep in *kept: `p` itself, changed,
// or a new record for the caller to put in p's place (which frees `p`), `p`
// left as it was.
//
// Sets the property (a present name keeps its place). ERR_OOM when memory
// is short: `p` unchanged.
int32_t props_set(Arena *a, props_rec *p, const prop_view &prop, props_rec **kept);
// Removes the property `name` (len bytes); ERR_NO_SUCH_KEY when it is not
// there. Never fails otherwise: a small block closes up in place, and a
// large one left mostly unused moves to a block of its size, or closes up
// in place too when memory for that is short.
int32_t props_remove(Arena *a, props_rec *p, const char *name, size_t len, props_rec **kept);

// Calls fn(const prop_view &) for every property in order.
template <typename Fn>
void props_each(const props_rec *p, Fn fn);

namespace props_detail {
inline const char *first(const props_rec *p) { return reinterpret_cast<const char *>(p + 1); }
// The packed property at `at`; the next one starts at `at + packed_size(v)`.
inline prop_view read(const char *at) {
    prop_view v;
    v.name_len = load_u32(at);
    v.text_len = load_u32(at + sizeof(uint32_t));
    v.name = at + 2 * sizeof(uint32_t);
    v.text = v.name + v.name_len + 1;
    return v;
}
inline size_t packed_size(size_t name_len, size_t text_len) {
    return 2 * sizeof(uint32_t) + name_len + 1 + text_len + 1;
}
}  // namespace props_detail

template <typename Fn>
void props_each(const props_rec *p, Fn fn) {
    if (p->map) {
        om_each(p->map, [&](const om_entry &e) {
            const char *text = static_cast<const char *>(e.value);
            fn(prop_view{e.key(), e.len, text, strlen(text)});
        });
        return;
    }
    const char *at = props_detail::first(p);
    for (int32_t i = 0; i < p->count; ++i) {
        prop_view v = props_detail::read(at);
        fn(v);
        at += props_detail::packed_size(v.name_len, v.text_len);
    }
}
}  // namespace kelv
