#include "model/keyed_lists.h"

#include <string.h>

#include <algorithm>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"

namespace kelv {
namespace {
strlist *list_of(omap *index, const om_key &key) {
    return static_cast<strlist *>(om_get(index, key));
}

// Position of the item, searched from both ends at once: an item is in its
// list once, and hosts mostly remove or move the newest or the oldest, so a
// long list is not walked from the front to reach its end.
int32_t find_item(const strlist *l, const char *item) {
    for (int32_t front = 0, back = l->count - 1; front <= back; ++front, --back) {
        if (strcmp(l->items[back], item) == 0) return back;
        if (strcmp(l->items[front], item) == 0) return front;
    }
    return -1;
}
}  // namespace

ListAppend::~ListAppend() {
    Arena *arena = index ? index->arena : nullptr;
    arena_free_text(arena, fresh_key);
    sl_free_v(arena, fresh);
}

int32_t list_append_prepare(ListAppend &a, omap *index, const om_key &key, const char *item) {
    a.index = index;
    a.item = const_cast<char *>(item);
    a.list = list_of(index, key);
    if (a.list) return sl_reserve(a.list, 1);
    a.fresh = sl_new(index->arena, true);
    a.fresh_key = arena_text_n(index->arena, key.text, key.len);
    a.fresh_hash = key.hash;
    if (!a.fresh || !a.fresh_key || sl_reserve(a.fresh, 1) != OK || om_prepare(index) != OK)
        return ERR_OOM;
    a.list = a.fresh;
    return OK;
}

void list_append_abort(ListAppend &a) {
    if (a.fresh && a.index) om_trim(a.index);
}

void list_append_commit(ListAppend &a) {
    if (a.fresh) {
        const om_key key = om_key::prehashed(a.fresh_key, a.fresh_hash);
        om_put_key(a.index, key, a.fresh_key, a.fresh);  // room prepared
        a.fresh_key = nullptr;
        a.fresh = nullptr;
    }
    sl_push_owned(a.list, a.item);
    a.item = nullptr;
}

void keyed_list_remove(omap *index, const om_key &key, const char *item) {
    strlist *l = list_of(index, key);
    int32_t pos = l ? find_item(l, item) : -1;
    if (pos < 0) return;
    sl_remove_at(l, pos);
    if (l->count == 0) om_del(index, key);
}

bool keyed_list_move_last(omap *index, const om_key &key, const char *item) {
    strlist *l = list_of(index, key);
    int32_t pos = l ? find_item(l, item) : -1;
    if (pos < 0) return false;
    sl_move_last(l, pos);
    return true;
}
namespace {
// One source entry in a build: its name's hash above its position (so that
// sorting by hash keeps each name's entries in source order), the name, and
// the entry's key, which its list will hold.
struct Named {
    uint64_t order;
    const char *name;
    char *key;
    uint32_t hash() const { return (uint32_t)(order >> 32); }
    int32_t pos() const { return (int32_t)(uint32_t)order; }
};

constexpr int32_t kAhead = 16;

// Sorts `n` entries by hash, keeping the order of equal hashes: three
// counting passes of 11 bits each (2,048 buckets, whose write fronts stay in
// the cache), through `tmp` (room for n); the result may end in either, and
// is returned.
Named *sort_by_hash(Named *a, Named *tmp, int32_t n) {
    constexpr int kBits = 11, kPasses = 3;
    constexpr uint32_t kMask = (1u << kBits) - 1;
    static_assert(kBits * kPasses >= 32, "every bit of the hash is sorted on");
    int32_t count[kPasses][kMask + 1] = {};
    for (int32_t i = 0; i < n; ++i)
        for (int p = 0; p < kPasses; ++p) ++count[p][(a[i].hash() >> (kBits * p)) & kMask];
    Named *from = a, *to = tmp;
    for (int p = 0; p < kPasses; ++p) {
        int32_t at = 0;
        for (int32_t &c : count[p]) {
            int32_t here = c;
            c = at;
            at += here;
        }
        for (int32_t i = 0; i < n; ++i)
            to[count[p][(from[i].hash() >> (kBits * p)) & kMask]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

// Files the list of the `n` entries at `named`, all of one name.
int32_t file_list(omap *index, const Named *named, int32_t n) {
    strlist *list = sl_new(index->arena, true);
    if (!list || sl_reserve(list, n) != OK) {
        sl_free_v(index->arena, list);
        return ERR_OOM;
    }
    for (int32_t i = 0; i < n; ++i) sl_push_owned(list, named[i].key);
    if (om_put_new(index, om_key::prehashed(named->name, named->hash()), list) != OK) {
        sl_free_v(index->arena, list);
        return ERR_OOM;
    }
    return OK;
}

// Files the lists of the sorted entries [i, j), all of one hash: one name
// but for a collision, which sorting by name then position sorts out.
int32_t file_lists(omap *index, Named *named, int32_t i, int32_t j) {
    bool one = true;
    for (int32_t x = i + 1; x < j && one; ++x) one = strcmp(named[x].name, named[i].name) == 0;
    if (one) return file_list(index, named + i, j - i);
    std::sort(named + i, named + j, [](const Named &a, const Named &b) {
        int c = strcmp(a.name, b.name);
        return c != 0 ? c < 0 : a.pos() < b.pos();
    });
    for (int32_t x = i; x < j;) {
        int32_t y = x + 1;
        while (y < j && strcmp(named[y].name, named[x].name) == 0) ++y;
        if (file_list(index, named + x, y - x) != OK) return ERR_OOM;
        x = y;
    }
    return OK;
}
}  // namespace

int32_t keyed_lists_build(omap *index, const omap *source, const char *(*name_of)(const void *)) {
    const int32_t n = om_count(source);
    if (n == 0) return OK;
    Owned<Named> named(static_cast<Named *>(mem_alloc(sizeof(Named) * (size_t)n)));
    Owned<Named> spare(static_cast<Named *>(mem_alloc(sizeof(Named) * (size_t)n)));
    if (!named || !spare) return ERR_OOM;
    Named *el = named.get();
    int32_t k = 0;
    for (int32_t pos = 0; pos < source->used; ++pos) {
        const om_entry &e = source->entries[pos];
        if (!e.live) continue;
        const char *name = name_of(e.value);
        el[k++] = {(uint64_t)om_hash(name) << 32 | (uint32_t)pos, name, e.key};
    }
    el = sort_by_hash(el, spare.get(), n);

    int32_t hashes = 1;
    for (int32_t i = 1; i < n; ++i) hashes += el[i].hash() != el[i - 1].hash();
    if (om_reserve(index, om_count(index) + hashes) != OK) return ERR_OOM;
    // The lists go in by hash, which walks the index in order; the order
    // of an index's own entries is never shown.
    for (int32_t i = 0; i < n;) {
        int32_t j = i + 1;
        for (; j < n && el[j].hash() == el[i].hash(); ++j)
            if (j + kAhead < n) __builtin_prefetch(el[j + kAhead].name);
        if (file_lists(index, el, i, j) != OK) return ERR_OOM;
        i = j;
    }
    return OK;
}
}  // namespace kelv
