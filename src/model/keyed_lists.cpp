#include "model/keyed_lists.h"

#include <string.h>

#include <algorithm>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "omap/ranks.h"

namespace kelv {
namespace {
size_t items_bytes(int32_t cap) { return sizeof(char *) * (size_t)cap; }

// Moves the live items to the front, order kept. Needs no memory.
void close_up(klist *l) {
    int32_t to = 0;
    for (int32_t from = 0; from < l->used; ++from)
        if (l->items[from]) l->items[to++] = l->items[from];
    l->used = to;
    if (l->rank) rank_all_live(l->rank, l->used);
}

// Up to this many slots a list is shifted rather than given holes, as most
// lists are a few items long: it never has holes, and so never ranks, and a
// move to its end needs no room.
constexpr int32_t kShortList = 32;

// Ranks for a long list with holes; when memory is short the list closes
// up, which serves positional reads as well.
void need_ranks(Arena *a, klist *l) {
    if (l->count == l->used || l->rank) return;
    l->rank = static_cast<int32_t *>(arena_zalloc(a, rank_bytes(l->cap)));
    if (l->rank)
        rank_build(l->rank, l->used, [l](int32_t pos) { return l->items[pos] != nullptr; });
    else
        close_up(l);
}

// Slot of the live item at a position (below count), after need_ranks.
int32_t slot_at(const klist *l, int32_t pos) {
    if (l->count == l->used || pos < l->first_dead) return pos;
    return rank_select(l->rank, l->used, pos);
}

// Room for one more item: the holes closed up when they are half the
// slots, else twice the room (the ranks with it, in a block of their own
// obtained first). ERR_OOM leaves the list's content as it was.
int32_t make_room(Arena *a, klist *l) {
    if (l->used < l->cap) return OK;
    if (2 * l->count <= l->used && l->count < l->used) {
        close_up(l);
        return OK;
    }
    const int32_t cap = l->cap ? 2 * l->cap : 4;
    int32_t *rank = nullptr;
    if (l->rank && !(rank = static_cast<int32_t *>(arena_alloc(a, rank_bytes(cap)))))
        return ERR_OOM;
    void *items = arena_resize(a, l->items, items_bytes(l->cap), items_bytes(cap));
    if (!items) {
        arena_free(a, rank, rank_bytes(cap));
        return ERR_OOM;
    }
    if (rank) {
        memcpy(rank, l->rank, rank_bytes(l->cap));
        arena_free(a, l->rank, rank_bytes(l->cap));
        l->rank = rank;
    }
    l->items = static_cast<char **>(items);
    l->cap = cap;
    return OK;
}

// Moves the items after `slot` one down over it; the last slot keeps its
// old item.
void shift_down(klist *l, int32_t slot) {
    memmove(&l->items[slot], &l->items[slot + 1], items_bytes(l->used - slot - 1));
}

// Removes the item in `slot`. A short list shifts the items after it down;
// a long one leaves a hole, or, at the end, the end moves back past it and
// any holes before it. Holes that outnumber the live items close up, which
// the removals since the last close-up pay for, and so do the holes of a
// list that became short.
void remove_slot(klist *l, int32_t slot) {
    if (l->used <= kShortList) {
        shift_down(l, slot);
        --l->used;
        --l->count;
        if (l->rank) rank_all_live(l->rank, l->used);
        return;
    }
    if (l->count == l->used || slot < l->first_dead) l->first_dead = slot;
    l->items[slot] = nullptr;
    --l->count;
    if (l->rank) rank_kill(l->rank, l->used, slot);
    while (l->used > 0 && !l->items[l->used - 1]) --l->used;
    if (2 * l->count < l->used || (l->count < l->used && l->used <= kShortList)) close_up(l);
}

klist *list_of(omap *index, const om_key &key) { return static_cast<klist *>(om_get(index, key)); }

// Slot of `item` in `l`, or -1. The list is in the source's order: the last
// and the first item are tried (hosts mostly remove or move the newest or
// the oldest), then a binary search on source positions finds the rest. A
// short list is walked from both ends instead.
int32_t find_item(Arena *a, klist *l, const omap *source, const char *item) {
    if (l->count == 0) return -1;
    if (strcmp(l->items[l->used - 1], item) == 0) return l->used - 1;
    if (l->used <= kShortList) {
        for (int32_t front = 0, back = l->used - 2; front <= back; ++front, --back) {
            if (strcmp(l->items[back], item) == 0) return back;
            if (strcmp(l->items[front], item) == 0) return front;
        }
        return -1;
    }
    need_ranks(a, l);
    const int32_t first = slot_at(l, 0);
    if (strcmp(l->items[first], item) == 0) return first;
    const int32_t target = om_find(source, om_key(item));
    if (target < 0) return -1;
    int32_t lo = 1, hi = l->count - 1;  // positions in the list, the ends tried
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (om_find(source, om_key(l->items[slot_at(l, mid)])) < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo >= l->count - 1) return -1;
    const int32_t slot = slot_at(l, lo);
    return strcmp(l->items[slot], item) == 0 ? slot : -1;
}
}  // namespace

klist *klist_new(Arena *a, int32_t n) {
    klist *l = static_cast<klist *>(arena_zalloc(a, sizeof(klist)));
    if (!l || n <= 0) return l;
    l->items = static_cast<char **>(arena_alloc(a, items_bytes(n)));
    if (!l->items) {
        arena_free(a, l, sizeof(klist));
        return nullptr;
    }
    l->cap = n;
    return l;
}

void klist_free_v(Arena *a, void *list) {
    klist *l = static_cast<klist *>(list);
    if (!l) return;
    arena_free(a, l->items, items_bytes(l->cap));
    if (l->rank) arena_free(a, l->rank, rank_bytes(l->cap));
    arena_free(a, l, sizeof(klist));
}

void klist_push(klist *l, char *item) {
    l->items[l->used++] = item;
    ++l->count;
    if (l->rank) rank_append(l->rank, l->used);
}

const char *klist_at(Arena *a, klist *l, int32_t pos) {
    if (!l || pos < 0 || pos >= l->count) return nullptr;
    if (l->count < l->used && pos >= l->first_dead) need_ranks(a, l);
    return l->items[slot_at(l, pos)];
}

ListAppend::~ListAppend() {
    Arena *arena = index ? index->arena : nullptr;
    om_key_free(arena, fresh_key);
    klist_free_v(arena, fresh);
}

int32_t list_append_prepare(ListAppend &a, omap *index, const om_key &key, const char *item) {
    a.index = index;
    a.item = const_cast<char *>(item);
    a.list = list_of(index, key);
    if (a.list) return make_room(index->arena, a.list);
    a.fresh = klist_new(index->arena, 1);
    a.fresh_key = om_key_copy(index->arena, key.text, key.len);
    a.fresh_hash = key.hash;
    if (!a.fresh || !a.fresh_key || om_prepare(index) != OK) return ERR_OOM;
    a.list = a.fresh;
    return OK;
}

void list_append_abort(ListAppend &a) {
    if (a.fresh && a.index) om_trim(a.index);
}

void list_append_commit(ListAppend &a) {
    if (a.fresh) {
        const om_key key = om_key::prehashed(a.fresh_key, a.fresh_hash);
        om_put_new_key(a.index, key, a.fresh_key, a.fresh);  // absent, room prepared
        a.fresh_key = nullptr;
        a.fresh = nullptr;
    }
    klist_push(a.list, a.item);
    a.item = nullptr;
}

int32_t keyed_list_move_prepare(omap *index, const om_key &key) {
    klist *l = list_of(index, key);
    return l && l->used > kShortList ? make_room(index->arena, l) : OK;
}

void keyed_list_remove(omap *index, const omap *source, const om_key &key, const char *item) {
    klist *l = list_of(index, key);
    int32_t slot = l ? find_item(index->arena, l, source, item) : -1;
    if (slot < 0) return;
    remove_slot(l, slot);
    if (l->count == 0) om_del(index, key);
}

bool keyed_list_move_last(omap *index, const omap *source, const om_key &key, const char *item) {
    klist *l = list_of(index, key);
    int32_t slot = l ? find_item(index->arena, l, source, item) : -1;
    if (slot < 0) return false;
    if (slot == l->used - 1) return true;
    char *moved = l->items[slot];
    if (l->used <= kShortList) {
        shift_down(l, slot);
        l->items[l->used - 1] = moved;
        return true;
    }
    remove_slot(l, slot);  // never the last slot: the room prepared stays
    klist_push(l, moved);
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
    klist *list = klist_new(index->arena, n);
    if (!list) return ERR_OOM;
    for (int32_t i = 0; i < n; ++i) klist_push(list, named[i].key);
    if (om_put_new(index, om_key::prehashed(named->name, named->hash()), list) != OK) {
        klist_free_v(index->arena, list);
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

// The build by sorting: every entry's name hash and position sorted, then
// each run of one hash filed as one list per name. It takes any keys in
// n log n, crafted ones included.
int32_t build_by_sorting(omap *index, const omap *source, const char *(*name_of)(const void *)) {
    const int32_t n = om_count(source);
    Owned<Named> named(static_cast<Named *>(mem_alloc(sizeof(Named) * (size_t)n)));
    Owned<Named> spare(static_cast<Named *>(mem_alloc(sizeof(Named) * (size_t)n)));
    if (!named || !spare) return ERR_OOM;
    Named *el = named.get();
    int32_t k = 0;
    for (int32_t pos = 0; pos < source->used; ++pos) {
        om_entry *e = source->entries[pos].entry;
        if (!e) continue;
        const char *name = name_of(e->value);
        el[k++] = {(uint64_t)om_hash(name) << 32 | (uint32_t)pos, name, e->key()};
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

// One name met in a build by grouping: the index's copy of it (made when
// first met, so that the names compared against lie together), its hash,
// and how many entries bear it.
struct Group {
    char *key;
    uint32_t hash;
    int32_t count;
};

// A slot of the grouping table: a name's hash beside its group (+1; 0 for
// an empty slot), so that a probe passes other names without reading them.
struct GroupSlot {
    uint32_t hash;
    uint32_t group;
};

// Where grouping gives way to sorting: probes past which names pile up on
// one slot (crafted against the hash: grouping would turn quadratic), and
// names past which the table and the names compared against no longer stay
// in the cache, so that sorting touches memory in a better order.
constexpr int32_t kMaxProbes = 64;
constexpr uint32_t kMaxGroups = 1u << 15;

// The names met so far, in a table at most half full, grown by doubling.
class GroupTable {
  public:
    bool init(uint32_t size) {
        slots_.reset(static_cast<GroupSlot *>(mem_calloc(size, sizeof(GroupSlot))));
        mask_ = size - 1;
        return (bool)slots_;
    }
    void prefetch(uint32_t hash) const { __builtin_prefetch(&slots_.get()[hash & mask_]); }
    // The slot of `name`: its group's, or the empty one where it goes; NULL
    // once the probe chain grew past kMaxProbes.
    GroupSlot *find(const Group *groups, const char *name, uint32_t hash) {
        uint32_t i = hash & mask_;
        for (int32_t probes = 0; probes <= kMaxProbes; ++probes, i = (i + 1) & mask_) {
            GroupSlot &slot = slots_.get()[i];
            if (slot.group == 0) return &slot;
            if (slot.hash == hash && strcmp(groups[slot.group - 1].key, name) == 0) return &slot;
        }
        return nullptr;
    }
    // Room for one more group; false when memory is short.
    bool make_room(const Group *groups, uint32_t ngroups) {
        if (2 * (ngroups + 1) <= mask_ + 1) return true;
        GroupTable bigger;
        if (!bigger.init(2 * (mask_ + 1))) return false;
        for (uint32_t x = 0; x < ngroups; ++x) {
            uint32_t i = groups[x].hash & bigger.mask_;
            while (bigger.slots_.get()[i].group) i = (i + 1) & bigger.mask_;
            bigger.slots_.get()[i] = {groups[x].hash, x + 1};
        }
        slots_.reset(bigger.slots_.release());
        mask_ = bigger.mask_;
        return true;
    }

  private:
    Owned<GroupSlot> slots_;
    uint32_t mask_ = 0;
};

// The groups of a build with the key copies not yet filed in the index,
// which go back to the arena with them.
struct Groups {
    Arena *arena;
    Owned<Group> at;
    uint32_t count = 0;  // groups met
    uint32_t filed = 0;  // groups whose key the index took
    ~Groups() {
        for (uint32_t x = filed; x < count; ++x) om_key_free(arena, at.get()[x].key);
    }
};

enum class Grouping { Done, TooManyNames, OutOfMemory };

// Finds each entry's group, in source order, into `of`: `name_of` of an
// entry is compared with its name's copy alone, which stays in the cache
// while the entries' own texts are read front to back.
Grouping group_entries(const omap *source, const char *(*name_of)(const void *), Groups &groups,
                       uint32_t *of) {
    GroupTable table;
    if (!table.init(256)) return Grouping::OutOfMemory;
    // Names are hashed kAhead entries before their turn, so that their
    // table slots are on the way by then and the texts still in the cache.
    om_key ring[kAhead];
    int32_t next = 0;  // the next source position to hash
    auto hash_next = [&](om_key &key) {
        while (next < source->used && !source->entries[next].entry) ++next;
        if (next == source->used) return;
        key = om_key(name_of(source->entries[next++].entry->value));
        table.prefetch(key.hash);
    };
    for (om_key &key : ring) hash_next(key);
    Group *const g = groups.at.get();
    for (int32_t k = 0, n = om_count(source); k < n; ++k) {
        const om_key key = ring[k % kAhead];
        hash_next(ring[k % kAhead]);
        GroupSlot *slot = table.find(g, key.text, key.hash);
        if (slot && slot->group == 0) {
            if (groups.count == kMaxGroups) return Grouping::TooManyNames;
            char *copy = om_key_copy(groups.arena, key.text, key.len);
            if (!copy) return Grouping::OutOfMemory;
            g[groups.count++] = {copy, key.hash, 0};
            if (!table.make_room(g, groups.count - 1)) return Grouping::OutOfMemory;
            slot = table.find(g, key.text, key.hash);  // the table may have moved
            if (slot) *slot = {key.hash, groups.count};
        }
        if (!slot) return Grouping::TooManyNames;
        ++g[slot->group - 1].count;
        of[k] = slot->group - 1;
    }
    return Grouping::Done;
}

// Files one list per group, made at its final size and filled in source
// order: `of` holds the group of each live source entry.
int32_t file_groups(omap *index, const omap *source, Groups &groups, const uint32_t *of) {
    Owned<klist *> lists(static_cast<klist **>(mem_alloc(sizeof(klist *) * groups.count)));
    if (!lists || om_reserve(index, om_count(index) + (int32_t)groups.count) != OK) return ERR_OOM;
    for (; groups.filed < groups.count; ++groups.filed) {
        const Group &g = groups.at.get()[groups.filed];
        klist *list = klist_new(index->arena, g.count);
        if (!list || om_put_new_key(index, om_key::prehashed(g.key, g.hash), g.key, list) != OK) {
            klist_free_v(index->arena, list);
            return ERR_OOM;
        }
        lists.get()[groups.filed] = list;
    }
    for (int32_t pos = 0; pos < source->used; ++pos)
        if (om_entry *e = source->entries[pos].entry) klist_push(lists.get()[*of++], e->key());
    return OK;
}

// The build by grouping: each name's entries found in one pass, then the
// lists filed. `grouped` false (nothing changed) when the names are too many
// or pile up on one slot: the caller sorts instead.
int32_t build_by_grouping(omap *index, const omap *source, const char *(*name_of)(const void *),
                          bool *grouped) {
    const int32_t n = om_count(source);
    const size_t most = (uint32_t)n < kMaxGroups ? (size_t)n : kMaxGroups;
    Groups groups{index->arena,
                  Owned<Group>(static_cast<Group *>(mem_alloc(sizeof(Group) * most)))};
    Owned<uint32_t> group_of(static_cast<uint32_t *>(mem_alloc(sizeof(uint32_t) * (size_t)n)));
    if (!groups.at || !group_of) return ERR_OOM;
    const Grouping grouping = group_entries(source, name_of, groups, group_of.get());
    *grouped = grouping == Grouping::Done;
    if (grouping != Grouping::Done) return grouping == Grouping::OutOfMemory ? ERR_OOM : OK;
    return file_groups(index, source, groups, group_of.get());
}
}  // namespace

int32_t keyed_lists_build(omap *index, const omap *source, const char *(*name_of)(const void *)) {
    if (om_count(source) == 0) return OK;
    bool grouped = false;
    if (build_by_grouping(index, source, name_of, &grouped) != OK) return ERR_OOM;
    return grouped ? OK : build_by_sorting(index, source, name_of);
}

int32_t keyed_lists_build_from(omap *index, const omap *source, const omap *names,
                               const int32_t *name_at) {
    const int32_t n = om_count(source);
    if (n == 0) return OK;
    // A group for each key of `names` in use, in the order first used.
    Owned<uint32_t> group_at(
        static_cast<uint32_t *>(mem_calloc((size_t)names->used, sizeof(uint32_t))));
    Owned<uint32_t> group_of(static_cast<uint32_t *>(mem_alloc(sizeof(uint32_t) * (size_t)n)));
    Groups groups{
        index->arena,
        Owned<Group>(static_cast<Group *>(mem_alloc(sizeof(Group) * (size_t)om_count(names))))};
    if (!group_at || !group_of || !groups.at) return ERR_OOM;
    for (int32_t k = 0; k < n; ++k) {
        uint32_t &g = group_at.get()[name_at[k]];  // the group + 1, or 0
        if (!g) {
            const om_key name(names->entries[name_at[k]].entry->key());
            char *copy = om_key_copy(groups.arena, name.text, name.len);
            if (!copy) return ERR_OOM;
            groups.at.get()[groups.count] = {copy, name.hash, 0};
            g = ++groups.count;
        }
        ++groups.at.get()[g - 1].count;
        group_of.get()[k] = g - 1;
    }
    return file_groups(index, source, groups, group_of.get());
}
}  // namespace kelv
