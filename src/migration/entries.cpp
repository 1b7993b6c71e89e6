// Turning one side's held keys and candidates into sorted, classified entries.
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "migration/migration.h"

namespace kelv {
namespace {
constexpr int32_t kFirstEntries = 16;

struct entry_list {
    mig_entry *items = nullptr;
    int32_t count = 0;
    int32_t cap = 0;
};

// A zeroed entry at the end of the list (so a half-filled one still frees).
mig_entry *next_entry(entry_list *l) {
    if (l->count == l->cap) {
        int32_t cap = l->cap ? l->cap * 2 : kFirstEntries;
        void *grown = mem_realloc(l->items, sizeof(mig_entry) * (size_t)cap);
        if (!grown) return nullptr;
        l->items = static_cast<mig_entry *>(grown);
        l->cap = cap;
    }
    mig_entry *e = &l->items[l->count++];
    *e = mig_entry{};
    return e;
}

const char *status_of(bool held, int32_t count) {
    if (!held) return "skipped";
    if (count == 1) return "unique";
    return count >= 2 ? "ambiguous" : "orphan";
}

int32_t add_entry(entry_list *l, const char *key, const strlist *cands, bool held) {
    mig_entry *e = next_entry(l);
    if (!e) return ERR_OOM;
    int32_t n = cands ? cands->count : 0;
    strcpy(e->status, status_of(held, n));
    if (!(e->legacy = text_copy(key))) return ERR_OOM;
    if (n == 0) return OK;
    e->v2 = static_cast<char **>(mem_calloc((size_t)n, sizeof(char *)));
    if (!e->v2) return ERR_OOM;
    for (int32_t i = 0; i < n; ++i) {
        if (!(e->v2[i] = text_copy(cands->items[i]))) return ERR_OOM;
        e->count = i + 1;
    }
    return OK;
}

// Byte order; legacy keys and candidates are distinct, so the order is total.
int cmp_entries(const void *a, const void *b) {
    return strcmp(static_cast<const mig_entry *>(a)->legacy,
                  static_cast<const mig_entry *>(b)->legacy);
}

int cmp_texts(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int32_t fill_entries(entry_list *l, const omap *held, const omap *cands) {
    int32_t rc = OK;
    om_each(cands, [&](const om_entry &e) {
        if (rc != OK) return;
        const cand_list *c = static_cast<const cand_list *>(e.value);
        rc = add_entry(l, e.key, &c->texts, om_has(held, e.key) != 0);
    });
    om_each(held, [&](const om_entry &e) {
        if (rc == OK && !om_has(cands, e.key)) rc = add_entry(l, e.key, nullptr, true);
    });
    return rc;
}
}  // namespace

int32_t build_entries(const omap *held, const omap *cands, mig_entry **out, int32_t *count) {
    entry_list l;
    if (fill_entries(&l, held, cands) != OK) {
        free_entries(l.items, l.count);
        return ERR_OOM;
    }
    if (l.count > 1) qsort(l.items, (size_t)l.count, sizeof(mig_entry), cmp_entries);
    for (int32_t i = 0; i < l.count; ++i)
        if (l.items[i].count > 1)
            qsort(l.items[i].v2, (size_t)l.items[i].count, sizeof(char *), cmp_texts);
    *out = l.items;
    *count = l.count;
    return OK;
}

void free_entries(mig_entry *entries, int32_t count) {
    if (!entries) return;
    for (int32_t i = 0; i < count; ++i) {
        for (int32_t j = 0; j < entries[i].count; ++j) mem_free(entries[i].v2[j]);
        mem_free(entries[i].v2);
        mem_free(entries[i].legacy);
    }
    mem_free(entries);
}
}  // namespace kelv
