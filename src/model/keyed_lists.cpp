#include "model/keyed_lists.h"

#include <string.h>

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
}  // namespace kelv
