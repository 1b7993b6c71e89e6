// The ordered, string-keyed map that holds every collection of the library.
//
// An omap keeps its entries in insertion order in one array of places, each
// the entry and its key's hash (empty once removed, until compaction), and
// finds them through an open-addressing index of at most half load whose
// slots lead straight to the entries; a map of at most eight entries has no
// index and is searched in order. Each entry is one block: the value, the
// key's length and place, and the key's text. The map owns its entries
// and, through free_value, their values. Entries and storage come from the
// map's arena (NULL: the heap); the values a caller stores must come from
// the same arena, which free_value is given.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/alloc.h"
#include "base/arena.h"
#include "base/error.h"

namespace kelv {
// One key of a map and its value, in one block with the key's text right
// after it. An entry stays where it is while its key is in the map, so its
// text may be held elsewhere (a list of a map's keys holds them).
struct om_entry {
    void *value;   // may be NULL
    uint32_t len;  // the key's length
    int32_t pos;   // where the map's entries array holds it
    char *key() { return reinterpret_cast<char *>(this + 1); }
    const char *key() const { return reinterpret_cast<const char *>(this + 1); }
};

// A place in a map's order: the entry there, and the map's hash of its key
// (om_hash; SipHash once the map is strong), never 0; both 0 once the entry
// is removed. The hashes lie together, so that the index is filled again
// and a tiny map searched without reading the entries. `slot` is where the
// index files the entry (while the map has an index), so that a removal
// leaves its tombstone without a probe.
struct om_ref {
    om_entry *entry;
    uint32_t hash;
    uint32_t slot;
};

// One index slot, one word: 0 when empty; else the entry's address in the
// low 48 bits (user addresses fit in them) and the top 16 bits of its hash
// above, so that a probe passes other keys without reading their entries.
// A removed entry leaves a tombstone, its hash bits and a 1 for address,
// until the index is filled again: the chains through it hold.
using om_slot = uint64_t;

struct omap {
    om_ref *entries;
    om_slot *index;  // NULL while the map is tiny
    int32_t *rank;   // live counts by position (a Fenwick tree), or NULL
    Arena *arena;    // where entries, storage and values live (NULL: the heap)
    void (*free_value)(Arena *, void *);
    int32_t used;        // positions in use, live or dead
    int32_t cap;         // allocated length of entries
    int32_t count;       // live entries
    int32_t index_size;  // 0, or a power of two >= 16
    int32_t first_dead;  // lowest dead position, while count < used
    int32_t strong;      // 1 once probe chains grew long: keys hashed by SipHash
    om_entry *buried;    // entries removed by place whose slots still lead to them
};

// Keyed hash of a key under a secret drawn once per process, never 0. Keys
// come from blobs made on other devices, so nobody may choose keys that pile
// onto one index slot (as they can for any unkeyed hash such as FNV-1a). It
// is a fast multiply-mix hash; a map whose probe chains still grow past a
// bound moves to the keyed SipHash-1-3 for good (the `strong` maps).
uint32_t om_hash(const char *key);
uint32_t om_hash_n(const char *key, size_t len);

// A key with its hash. Converts implicitly from a plain text, hashing it; a
// caller that looks the same key up in several maps (the blob reader, the
// record insertions) makes one om_key and hashes the text once.
struct om_key {
    const char *text = nullptr;
    uint32_t hash = 0;  // 0 (no key's hash): found in no map
    uint32_t len = 0;   // the text's length (a name is at most 65536 bytes)
    om_key() = default;
    om_key(const char *t) : om_key(t, strlen(t)) {}  // NOLINT: implicit on purpose
    om_key(const char *t, size_t n) : text(t), hash(om_hash_n(t, n)), len((uint32_t)n) {}
    // A text whose om_hash is already known (the same text kept elsewhere).
    om_key(const char *t, size_t n, uint32_t h) : text(t), hash(h), len((uint32_t)n) {}
    static om_key prehashed(const char *t, uint32_t h) { return om_key(t, strlen(t), h); }
};

// check_name and om_key in one pass: the hash reads every byte of the text
// and tells whether all are ASCII, so a name needs no check of its own but
// its length (and UTF-8 only when it has other bytes). OK with the key in
// `out`, else check_name's code and message.
int32_t om_name_key(const char *text, const char *what, om_key *out);

// om_name_key and om_get in one pass, for a lookup by a caller's name: OK
// with the value in *value (NULL when the name is not in the map), else
// check_name's code and message.
int32_t om_get_name(const omap *m, const char *text, const char *what, void **value);

void om_init(omap *m, void (*free_value)(Arena *, void *), Arena *arena = nullptr);
void *om_get(const omap *m, const om_key &key);
// The map's own copy of the key's text, or NULL when the key is absent. It
// stays where it is until the key is removed.
const char *om_stored_key(const omap *m, const om_key &key);
bool om_has(const omap *m, const om_key &key);
// Position of the key's entry in m->entries, or -1 when the key is absent.
int32_t om_find(const omap *m, const om_key &key);
// The key's entry, or NULL when the key is absent.
om_entry *om_find_entry(const omap *m, const om_key &key);
// Starts loading the index slot a lookup of `key` begins at, so that a batch
// of lookups in large maps waits on memory once rather than once per key.
// Changes nothing a caller can observe.
void om_prefetch(const omap *m, const om_key &key);
// OK, or ERR_OOM when memory is short (content unchanged, value not adopted).
int32_t om_put(omap *m, const om_key &key, void *value);
// om_put of a key the caller has just found absent: the map is not searched
// again.
int32_t om_put_new(omap *m, const om_key &key, void *value);
// Whether an entry was removed (false: the key was absent).
bool om_del(omap *m, const om_key &key);
// Removes the live entry `e` (as om_at returned it) without looking its key
// up, and releases its value. The key's text is handed to the caller, who
// frees it with om_key_free(m->arena, key) once done with it (an event
// names it). Other entries may move in the entries array. The entry's slot
// is left as it is (a walk that removes by place would otherwise write
// one far-off slot a key): the entry stays, marked as no key, until the
// index is next filled and its key is freed.
char *om_remove_entry(omap *m, om_entry *e);
inline int32_t om_count(const omap *m) { return m->count; }
// Live entry at a position in insertion order, or NULL. Never moves entries:
// past a dead entry it counts ranks, O(log n) after a first O(n) count that
// later deletions and appends keep up to date, so a walk by position that
// removes as it goes stays n log n.
om_entry *om_at(omap *m, int32_t pos);
void om_clear(omap *m);
void om_free(omap *m);
// See om_remake_values.
void om_clear_values(omap *m, int32_t from);

// Building blocks for operations that must either complete or change nothing.
// om_prepare makes room for one more entry, so that the next om_put_key or
// om_put_last of that map cannot fail; ERR_OOM when memory is short (content
// unchanged).
int32_t om_prepare(omap *m);
// Makes room for `n` entries in all, so that a loader filling the map up to
// that count grows nothing on the way; ERR_OOM when memory is short (content
// and blocks unchanged). Dead entries may be compacted away.
int32_t om_reserve(omap *m, int32_t n);
// Gives back what om_prepare obtained for an insertion that did not happen:
// all storage of a map that holds no live entry (as deleting its last key
// would), the index of a map that is small enough to do without one.
void om_trim(omap *m);
// A key made ahead of its insertion, for a caller that must have everything
// that can fail done before its first change: an entry block holding the
// key's text, which om_put_key adopts. The text is the entry's own once
// adopted, so a caller may hold it as the map's key text. NULL when memory
// is short. om_key_free gives back one that was not adopted (or one that
// om_remove_entry handed over); MapKey owns one until it is released.
char *om_key_copy(Arena *a, const char *text, size_t len);
void om_key_free(Arena *a, char *key_copy);
void om_key_free_v(Arena *a, void *key_copy);
using MapKey = InArena<char, om_key_free_v>;

// om_put with a key the caller made by om_key_copy in the map's arena; the
// map adopts it on success (and frees it when the key was present). ERR_OOM:
// nothing adopted.
int32_t om_put_key(omap *m, const om_key &key, char *owned_copy, void *value);
// om_put_key of a key the caller has just found absent: the map is not
// searched again.
int32_t om_put_new_key(omap *m, const om_key &key, char *owned_copy, void *value);
// Stores the value under the key as the last entry, as a delete followed by
// a put would, but changes nothing when memory is short (ERR_OOM).
int32_t om_put_last(omap *m, const om_key &key, void *value);

// Stores `value` under `key` as the last entry of `m`, after om_prepare(m)
// made room, so that it cannot fail. A new key needs the spare copy in
// `key_copy`, made beforehand (om_put would allocate one now); a present key
// leaves it unused.
inline void om_put_last_prepared(omap *m, MapKey &key_copy, const om_key &key, void *value) {
    if (om_has(m, key))
        om_put_last(m, key, value);
    else
        om_put_key(m, key, key_copy.release(), value);
}

// Calls fn(entry) for every live entry in order. fn must not change the map.
template <typename Fn>
void om_each(const omap *m, Fn fn) {
    for (int32_t i = 0; i < m->used; ++i)
        if (m->entries[i].entry) fn(*m->entries[i].entry);
}

// Calls fn(hash) with the map hash of every live key, in order, without
// reading the entries.
template <typename Fn>
void om_each_hash(const omap *m, Fn fn) {
    for (int32_t i = 0; i < m->used; ++i)
        if (m->entries[i].hash) fn(m->entries[i].hash);
}

// Values made after their keys: a caller that files a run of keys first,
// each entry holding what its value will be made from, has the keys lie
// together in the arena and the values after them. om_remake_values
// replaces the value of every live entry from position `from` of the
// entries array on (the map's `used` before the run) by make(value), in
// order; when make returns NULL (memory short), that entry and every later
// one hold NULL, and it returns false. om_clear_values sets them all to
// NULL, for a run given up before its values were made: no entry is left
// holding what is not a value of the map.
template <typename Make>
bool om_remake_values(omap *m, int32_t from, Make make) {
    for (int32_t i = from; i < m->used; ++i) {
        om_entry *e = m->entries[i].entry;
        if (!e) continue;
        if (!(e->value = make(e->value))) {
            om_clear_values(m, i);
            return false;
        }
    }
    return true;
}

// Fills the empty map `to` with the entries of `from` in order, each value
// copied by `copy` (returning NULL when memory is short). false when memory
// ran out; what was copied by then stays in `to`, for its owner to free.
template <typename Copy>
bool om_copy_into(omap *to, const omap *from, Copy copy) {
    if (om_reserve(to, om_count(from)) != OK) return false;
    bool ok = true;
    om_each(from, [&](const om_entry &e) {
        if (!ok) return;
        void *value = copy(e.value);
        ok = value && om_put_new(to, om_key(e.key(), e.len), value) == OK;
        if (!ok && value) to->free_value(to->arena, value);
    });
    return ok;
}

#ifdef KELV_TESTING
// Test builds: every key gets the same fast hash while on, as keys crafted
// against it would (the map must then fall back to SipHash).
void om_testing_flat_hash(int on);
#endif

}  // namespace kelv
