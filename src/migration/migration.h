// The legacy migration: per-item data kept under an older layout's keys is
// planned against the host's listings and copied to the new layout's keys.
//
// Two sides are kept apart throughout: the id side (bookmarks, the three
// last-playback containers and item properties, keyed by the legacy
// identifier) and the delay side ("delayContainer", keyed by item name).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <yyjson.h>

#include "base/alloc.h"
#include "base/error.h"
#include "model/keyed_lists.h"
#include "model/records.h"
#include "omap/omap.h"

namespace kelv {
// ROAMING containers that hold one last-playback value per item identifier.
constexpr const char *kIdContainers[] = {
    "LASTPLAYBACKFILEPOSITION",
    "LASTPLAYBACKFILENAME",
    "LASTPLAYBACKPLAYLISTFILENAME",
};
constexpr int kIdContainerCount = sizeof kIdContainers / sizeof kIdContainers[0];

// ---- Planning ----
//
// A plan is built from sorted arrays rather than maps: the held keys and the
// listing pairs are gathered as references to texts that outlive the
// planning (the store's keys, the listings document's strings), sorted once
// and merged, so the work is n log n with a few allocations in all.

// A text to sort by bytes: its first 16 bytes as two big-endian words, so
// that most comparisons touch no text. Texts never hold a NUL.
struct sort_text {
    uint64_t head[2];
    const char *text;
    size_t len;
};
sort_text sort_text_of(const char *text, size_t len);

// Byte order (as strcmp orders texts without NULs): <0, 0 or >0.
inline int text_cmp(const sort_text &a, const sort_text &b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0] ? -1 : 1;
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1] ? -1 : 1;
    // Equal heads: the texts agree on their first 16 bytes, or are the same
    // shorter text (no NUL pads one of them).
    size_t ta = a.len > 16 ? a.len - 16 : 0, tb = b.len > 16 ? b.len - 16 : 0;
    size_t n = ta < tb ? ta : tb;
    int c = n ? memcmp(a.text + 16, b.text + 16, n) : 0;
    if (c != 0) return c;
    return ta < tb ? -1 : ta > tb;
}
inline bool text_less(const sort_text &a, const sort_text &b) { return text_cmp(a, b) < 0; }
inline bool text_equal(const sort_text &a, const sort_text &b) {
    return a.head[0] == b.head[0] && a.head[1] == b.head[1] && a.len == b.len &&
           (a.len <= 16 || memcmp(a.text + 16, b.text + 16, a.len - 16) == 0);
}

// A growable array of trivially copyable items, through the library's
// allocator.
template <typename T>
struct grow_array {
    T *items = nullptr;
    size_t count = 0;
    size_t cap = 0;
    grow_array() = default;
    ~grow_array() { mem_free(items); }
    grow_array(const grow_array &) = delete;
    grow_array &operator=(const grow_array &) = delete;
    // Room for `n` items in all. OK or ERR_OOM (the array unchanged).
    int32_t reserve(size_t n) {
        if (n <= cap) return OK;
        void *grown = mem_realloc(items, sizeof(T) * n);
        if (!grown) return ERR_OOM;
        items = static_cast<T *>(grown);
        cap = n;
        return OK;
    }
    int32_t push(const T &item) {
        if (count == cap && reserve(cap ? cap * 2 : 16) != OK) return ERR_OOM;
        items[count++] = item;
        return OK;
    }
};

// One candidate: a listing named `value` as the new key of `key`.
struct cand_pair {
    sort_text key;
    const char *value;
    size_t value_len;
};

// Both sides' held keys and candidates; sort_sides puts each in order,
// without repeats.
struct mig_sides {
    grow_array<sort_text> id_held;      // keys the store holds id-side data under
    grow_array<sort_text> delay_held;   // keys of LOCAL "delayContainer"
    grow_array<cand_pair> id_cands;     // legacy identifier -> new identifier
    grow_array<cand_pair> delay_cands;  // item name -> delay key
};

// Fills both held-key sets from the store. OK, or ERR_OOM when memory is short.
int32_t gather_held_keys(mig_sides *s);

// The items array of a listings value: the value itself when it is an
// array, an object's first "items" member of any type, otherwise NULL.
yyjson_val *listing_items(yyjson_val *listing);

// Reads the listings document by its shapes, collecting every item. The
// pairs refer to the document's strings, which must outlive them.
// OK, ERR_INVALID_ARG when the document has none of the accepted shapes,
// ERR_OOM on lack of memory.
int32_t collect_listings(yyjson_val *root, mig_sides *s);

// Sorts all four arrays and drops repeats. OK, or ERR_OOM.
int32_t sort_sides(mig_sides *s);

enum mig_status : uint8_t { ST_UNIQUE, ST_AMBIGUOUS, ST_ORPHAN, ST_SKIPPED };

struct mig_entry {
    const sort_text *legacy;  // the key data is kept under now
    const cand_pair *v2;      // candidate new keys (their values), ascending
    int32_t count;
    mig_status status;
};

// One side's entries in key order, merged from its sorted held keys and
// candidates.
struct entry_walk {
    const sort_text *held, *held_end;
    const cand_pair *cand, *cand_end;
    entry_walk(const grow_array<sort_text> &h, const grow_array<cand_pair> &c)
        : held(h.items), held_end(h.items + h.count), cand(c.items), cand_end(c.items + c.count) {}
    // The next entry into *e; false past the last.
    bool next(mig_entry *e);
};

// ---- Copying (apply and resolve-on-open) ----

// The LOCAL value that records an applied migration.
constexpr const char *kMarkerContainer = "kelv_migration";
constexpr const char *kMarkerKey = "legacy-v2";

// The maps a copy looks a legacy key up in, one role each.
enum slot_role : int {
    kRoleBookmarkFiles,  // ROAMING bookmarks by file
    kRolePlayback,       // kIdContainerCount roles, kIdContainers order
    kRoleItemProps = kRolePlayback + kIdContainerCount,  // LOCAL item properties
    kRoleDelays,                                         // LOCAL "delayContainer"
    kSlotRoles
};

// Bits for the keys of the maps a run of copies reads, so that a copy
// neither looks up nor fetches the slot of a key a map does not hold. A
// large plan looks most of its legacy keys up in maps that do not hold them,
// and in a store too large for the cache each such lookup waits on memory
// for its index slot, where the bits stay in the cache far longer. Each
// role has its own bits, a bit a key at a spot its hash chooses: a clear bit
// means the key is not in that role's map. The bits never miss a key,
// because a copy sets the new key's bit in each map it may add it to. A role
// without bits (`words` NULL) may hold any key.
struct key_filter {
    struct role_bits {
        uint64_t *words = nullptr;
        uint32_t shift = 0;  // 32 - log2 of the number of bits
    } roles[kSlotRoles];
    uint64_t *block = nullptr;  // the bits of every role
};

struct slot_maps;
// Bits for the maps of roles first_role .. end_role - 1, at least 16 a key,
// for each map worth it for a plan of `plan_size` entries (not tiny, not
// strong, not many times the plan's size). OK, or ERR_OOM (no bits).
int32_t key_filter_build(key_filter *f, const slot_maps &maps, int first_role, int end_role,
                         size_t plan_size);
void key_filter_free(key_filter *f);

// The bit of a hash: the top bits of its product with an odd constant,
// which depend on every bit of it.
inline uint32_t key_filter_bit(const key_filter::role_bits &b, uint32_t hash) {
    return (hash * 0x9E3779B1u) >> b.shift;
}
inline bool key_filter_may_hold(const key_filter &f, int role, const om_key &k) {
    const key_filter::role_bits &b = f.roles[role];
    if (!b.words) return true;
    uint32_t bit = key_filter_bit(b, k.hash);
    return b.words[bit / 64] >> (bit % 64) & 1;
}
inline void key_filter_add(key_filter *f, int role, uint32_t hash) {
    key_filter::role_bits &b = f->roles[role];
    if (!b.words) return;
    uint32_t bit = key_filter_bit(b, hash);
    b.words[bit / 64] |= uint64_t(1) << (bit % 64);
}

// The maps the copies read from, found once for a run of copies: copying
// adds entries to them but never adds or removes a container (a container
// is NULL when it does not exist). `filter`, when set, tells which keys the
// maps may hold (kept by the caller).
struct slot_maps {
    const omap *playback[kIdContainerCount];  // kIdContainers order
    const omap *delays;                       // LOCAL "delayContainer"
    key_filter *filter = nullptr;
    class bookmark_times *times = nullptr;  // the apply's, or NULL: one per copy
};

// The type and times of the bookmarks of new keys, as a set: a copy checks
// each legacy bookmark against it rather than against the new key's whole
// list. Checking k bookmarks of one item against a list that grows with
// every copy, or the bookmarks of k legacy items brought to one new key,
// would cost k^2 lookups; with the set, k. An apply keeps one set for all
// its entries, so each new key's list is read into it once; while the apply
// runs only its own copies add bookmarks, and each goes into the set too.
// Heap blocks, given back with the set.
class bookmark_times {
  public:
    bookmark_times() { om_init(&targets_, nullptr); }
    ~bookmark_times() {
        mem_free(slots_);
        om_free(&targets_);
    }
    bookmark_times(const bookmark_times &) = delete;
    bookmark_times &operator=(const bookmark_times &) = delete;

    // The id under which the bookmarks of `target` are in the set, or 0.
    uint32_t id_of(const om_key &target) const {
        return (uint32_t)(uintptr_t)om_get(&targets_, target);
    }
    // Puts the bookmarks `keys` holds (the list of `target`, or NULL) in the
    // set with room for `more` after them: their id, or 0 when memory is
    // short.
    uint32_t load(const om_key &target, const klist *keys, int32_t more);
    // Room for `more` bookmarks; false when memory is short.
    bool reserve(size_t more);
    bool has(uint32_t id, const bm_rec &b) const { return slots_[slot_of(id, b)].id != 0; }
    // Adds into room made beforehand.
    void add(uint32_t id, const bm_rec &b);

  private:
    struct Slot {
        int64_t start_ms, end_ms;
        int32_t type;
        uint32_t id;  // 0: empty
    };
    // The slot holding id's bookmark of b's times, or the empty one where it
    // would go.
    size_t slot_of(uint32_t id, const bm_rec &b) const;
    Slot *slots_ = nullptr;
    size_t mask_ = 0, count_ = 0;
    omap targets_;  // new key -> id, on the heap
    uint32_t ids_ = 0;
};
slot_maps current_slot_maps();
// The map of a role.
const omap *role_map(const slot_maps &maps, int role);

// Copies the id-side data of `legacy` to `target` without overwriting
// anything, one event per copy. The keys must be the caller's own texts.
// Returns the number of bookmarks, last-playback values and property maps
// copied, or ERR_OOM on failure (work done before stays).
int32_t copy_slots(const slot_maps &maps, const om_key &legacy, const om_key &target);
// Copies the delay of `legacy` to `target` unless it has one: 1, 0 or ERR_OOM.
int32_t copy_delay(const slot_maps &maps, const om_key &legacy, const om_key &target);
// Start loading the slots copy_slots and copy_delay look `legacy` and
// `target` up at, in the maps that may hold `legacy`.
void prefetch_slots(const slot_maps &maps, const om_key &legacy, const om_key &target);
void prefetch_delay(const slot_maps &maps, const om_key &legacy, const om_key &target);
}  // namespace kelv
