// Indexes of lists (an omap of klist): a file's bookmark keys, a
// playlist's member files. The lists borrow their items: each item is the
// key text of the map the index is derived from (the bookmarks, the
// members), which must take the item out of its list before that key goes.
// A list holds its items in that source map's order, so in a long list an
// item is found by a binary search on source positions, and a removal leaves
// a hole rather than shifting the items after it: removing or moving any
// item costs O(log n) lookups, amortised (short lists are walked and shifted).
// Appending is split into a preparation that can fail and a commit that
// cannot, so callers can finish every allocation before their first change.
#pragma once

#include "base/alloc.h"
#include "omap/omap.h"

namespace kelv {
// One list. A list of up to 32 slots shifts its items on a removal, as an
// array does. A longer one leaves holes, which stay until they outnumber the
// live items (then the list closes up in place) or reach the end (then
// `used` drops back), so dead slots stay under the live ones; positional
// reads past a hole count ranks (omap/ranks.h), built on first need.
struct klist {
    char **items;        // borrowed texts; NULL in a removed item's slot
    int32_t *rank;       // live counts by slot, or NULL
    int32_t used;        // slots in use, live or removed; the last one is live
    int32_t count;       // live items
    int32_t cap;         // allocated length of items
    int32_t first_dead;  // lowest removed slot, while count < used
};

// A new empty list in the arena with room for `n` items; NULL when memory
// is short.
klist *klist_new(Arena *a, int32_t n);
void klist_free_v(Arena *a, void *list);
// Appends into room made beforehand (klist_new, list_append_prepare).
void klist_push(klist *l, char *item);
// The live item at a position, or NULL. Past a hole it counts ranks, built
// in the list's arena `a` on first need (when memory is short, the list
// closes up instead): O(log n).
const char *klist_at(Arena *a, klist *l, int32_t pos);
// Calls fn(item) for every live item in order. fn must not change the list.
template <typename Fn>
void klist_each(const klist *l, Fn fn) {
    for (int32_t i = 0; l && i < l->used; ++i)
        if (l->items[i]) fn(static_cast<const char *>(l->items[i]));
}

struct ListAppend {
    omap *index = nullptr;
    klist *list = nullptr;      // the list the item goes to (existing or fresh)
    klist *fresh = nullptr;     // a new list, not yet in the index
    char *fresh_key = nullptr;  // its key copy
    uint32_t fresh_hash = 0;    // and that key's hash
    char *item = nullptr;       // the text to append (borrowed)
    ListAppend() = default;
    ListAppend(const ListAppend &) = delete;
    ListAppend &operator=(const ListAppend &) = delete;
    // A fresh list and key copy not handed over go back to the arena.
    ~ListAppend();
};

// Makes every allocation the append needs; ERR_OOM when memory is short.
// `item` is the text the list will hold: a key text of the source map (or
// the copy about to become one).
int32_t list_append_prepare(ListAppend &a, omap *index, const om_key &key, const char *item);
// Undoes what a successful preparation left in the index (a caller whose
// later step failed).
void list_append_abort(ListAppend &a);
// Appends the item as the list's last entry. Cannot fail.
void list_append_commit(ListAppend &a);

// Room in the list under `key` for keyed_list_move_last; OK (also when there
// is no such list) or ERR_OOM, the content unchanged either way.
int32_t keyed_list_move_prepare(omap *index, const om_key &key);

// The rest take `source`, the map whose keys the lists hold, with `item`
// still in it: an item is found by its position there.
// Removes `item` from the list under `key`; an emptied list goes.
void keyed_list_remove(omap *index, const omap *source, const om_key &key, const char *item);
// Moves `item` to the end of the list under `key`, after
// keyed_list_move_prepare; false when it is not there.
bool keyed_list_move_last(omap *index, const omap *source, const om_key &key, const char *item);

// Fills an empty index at once from the map it indexes: each list holds, in
// the source's order, the keys of the source entries whose value `name_of`
// files under one name, as appending entry by entry would have made it (the
// lists themselves stand in no order anybody sees). A loader builds the
// index so, after the source: grouping the entries by name through a table
// of the names met (few names) or sorting them by name hash (many) touches
// memory in a better order than looking each name up in the index would.
// OK or ERR_OOM (the index then holds some of the lists, whole).
int32_t keyed_lists_build(omap *index, const omap *source, const char *(*name_of)(const void *));
// keyed_lists_build for a source whose entries are filed under keys of
// another map, `names`, already found there: the k-th live entry of
// `source` goes under the key at position name_at[k] of names->entries.
// Nothing is hashed or compared. OK or ERR_OOM, as keyed_lists_build.
int32_t keyed_lists_build_from(omap *index, const omap *source, const omap *names,
                               const int32_t *name_at);
}  // namespace kelv
