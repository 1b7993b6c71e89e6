// Indexes of lists (an omap of strlist): a file's bookmark keys, a
// playlist's member files. The lists borrow their items: each item is the
// key text of the map the index is derived from (the bookmarks, the
// members), which must take the item out of its list before that key goes.
// Appending is split into a preparation that can
// fail and a commit that cannot, so callers can finish every allocation
// before their first change.
#pragma once

#include "base/alloc.h"
#include "omap/omap.h"

namespace kelv {
struct ListAppend {
    omap *index = nullptr;
    strlist *list = nullptr;    // the list the item goes to (existing or fresh)
    strlist *fresh = nullptr;   // a new list, not yet in the index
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

// Whether `item` is in the list under `key`.
bool keyed_list_holds(const omap *index, const om_key &key, const char *item);
// Removes the first `item` from the list under `key`; an emptied list goes.
void keyed_list_remove(omap *index, const om_key &key, const char *item);
// Moves `item` to the end of the list under `key`; false when it is not there.
bool keyed_list_move_last(omap *index, const om_key &key, const char *item);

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
