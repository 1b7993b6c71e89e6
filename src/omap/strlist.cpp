/*
 * Keeps an ordered, growable array of text pointers, searched linearly by content and closed up
 * after each removal. A list either owns its texts or, when created as borrowing, only points at
 * them; that flag decides whether removal and teardown free them. Room is reserved before a
 * pointer is stored, so a push that runs out of memory leaves the listed texts as they were.
 */
#include <string.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "omap/omap.h"

namespace kelv {
int32_t sl_reserve(strlist *l, int32_t extra) {
    if (l->count + extra <= l->cap) return OK;
    // Starts at 4 and doubles until the request fits: with cap 4, count 4 and extra 5, 8 is too
    // small and 16 is taken.
    int32_t cap = l->cap ? l->cap * 2 : 4;
    while (cap < l->count + extra) cap *= 2;
    void *grown = arena_resize(l->arena, l->items, sizeof(char *) * (size_t)l->cap,
                               sizeof(char *) * (size_t)cap);
    if (!grown) return ERR_OOM;
    l->items = static_cast<char **>(grown);
    l->cap = cap;
    return OK;
}

// Checks no bounds and cannot fail: the caller must have made room through sl_reserve.
void sl_push_owned(strlist *l, char *owned) { l->items[l->count++] = owned; }

int32_t sl_push(strlist *l, const char *text) {
    if (sl_reserve(l, 1) != OK) return ERR_OOM;
    char *copy = arena_text(l->arena, text);
    if (!copy) return ERR_OOM;
    sl_push_owned(l, copy);
    return OK;
}

int32_t sl_find(const strlist *l, const char *text) {
    for (int32_t i = 0; i < l->count; ++i)
        if (strcmp(l->items[i], text) == 0) return i;
    return -1;
}

void sl_remove_at(strlist *l, int32_t pos) {
    if (!l->borrows) arena_free_text(l->arena, l->items[pos]);
    memmove(&l->items[pos], &l->items[pos + 1], sizeof(char *) * (size_t)(l->count - pos - 1));
    --l->count;
}

bool sl_remove(strlist *l, const char *text) {
    int32_t i = sl_find(l, text);
    if (i < 0) return false;
    sl_remove_at(l, i);
    return true;
}

void sl_move_last(strlist *l, int32_t pos) {
    char *item = l->items[pos];
    memmove(&l->items[pos], &l->items[pos + 1], sizeof(char *) * (size_t)(l->count - pos - 1));
    l->items[l->count - 1] = item;
}

strlist *sl_new(Arena *a, bool borrows) {
    strlist *l = static_cast<strlist *>(arena_zalloc(a, sizeof(strlist)));
    if (!l) return nullptr;
    l->arena = a;
    l->borrows = borrows ? 1 : 0;
    return l;
}

void sl_free_v(Arena *a, void *list) {
    strlist *l = static_cast<strlist *>(list);
    if (!l) return;
    if (!l->borrows)
        for (int32_t i = 0; i < l->count; ++i) arena_free_text(a, l->items[i]);
    arena_free(a, l->items, sizeof(char *) * (size_t)l->cap);
    arena_free(a, l, sizeof(strlist));
}
}  // namespace kelv
