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
        om_put_new_key(a.index, key, a.fresh_key, a.fresh);  // absent, room prepared
        a.fresh_key = nullptr;
        a.fresh = nullptr;
    }
    sl_push_owned(a.list, a.item);
    a.item = nullptr;
}

bool keyed_list_holds(const omap *index, const om_key &key, const char *item) {
    const strlist *l = static_cast<const strlist *>(om_get(index, key));
    return l && find_item(l, item) >= 0;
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

// A new borrowing list with room for `n` items; NULL when memory is short.
strlist *list_of_size(Arena *a, int32_t n) {
    strlist *list = sl_new(a, true);
    if (list && sl_reserve(list, n) != OK) {
        sl_free_v(a, list);
        return nullptr;
    }
    return list;
}

// Files the list of the `n` entries at `named`, all of one name.
int32_t file_list(omap *index, const Named *named, int32_t n) {
    strlist *list = list_of_size(index->arena, n);
    if (!list) return ERR_OOM;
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
        const om_entry &e = source->entries[pos];
        if (!e.live()) continue;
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
        for (uint32_t x = filed; x < count; ++x) arena_free_text(arena, at.get()[x].key);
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
        while (next < source->used && !source->entries[next].live()) ++next;
        if (next == source->used) return;
        key = om_key(name_of(source->entries[next++].value));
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
            char *copy = arena_text_n(groups.arena, key.text, key.len);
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
    Owned<strlist *> lists(static_cast<strlist **>(mem_alloc(sizeof(strlist *) * groups.count)));
    if (!lists || om_reserve(index, om_count(index) + (int32_t)groups.count) != OK) return ERR_OOM;
    for (; groups.filed < groups.count; ++groups.filed) {
        const Group &g = groups.at.get()[groups.filed];
        strlist *list = list_of_size(index->arena, g.count);
        if (!list || om_put_new_key(index, om_key::prehashed(g.key, g.hash), g.key, list) != OK) {
            sl_free_v(index->arena, list);
            return ERR_OOM;
        }
        lists.get()[groups.filed] = list;
    }
    for (int32_t pos = 0; pos < source->used; ++pos)
        if (source->entries[pos].live())
            sl_push_owned(lists.get()[*of++], source->entries[pos].key);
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
            const om_key name(names->entries[name_at[k]].key);
            char *copy = arena_text_n(groups.arena, name.text, name.len);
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
