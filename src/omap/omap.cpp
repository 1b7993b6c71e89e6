#include "omap/omap.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/text.h"
#include "omap/ranks.h"

namespace kelv {
namespace {
constexpr int32_t kFirstCap = 8;
constexpr int32_t kFirstIndex = 16;
// Up to this many entries a map has no index: a search reads the entries'
// hashes in order, which costs less than an index's block and its misses.
constexpr int32_t kTinyMap = 8;
// A probe chain longer than this means colliding keys (with a random hash
// at half load, chains this long are not expected below 2^30 entries).
constexpr int32_t kLongChain = 128;

// Secrets drawn once per process: for the fast hash and for SipHash-1-3.
struct Secret {
    uint64_t k0, k1, k2, k3;
};

Secret draw_secret() {
    uint64_t k[4] = {0, 0, 0, 0};
    if (getentropy(k, sizeof k) != 0) {
        // No entropy: still unpredictable enough to defeat keys crafted in
        // advance, and never worse than FNV-1a.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        k[0] = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)(uintptr_t)&ts;
        k[1] = (uint64_t)ts.tv_sec * 0xC2B2AE3D27D4EB4Full ^ (uint64_t)getpid();
        k[2] = k[0] * 0xD6E8FEB86659FD93ull ^ k[1];
        k[3] = k[1] * 0xA0761D6478BD642Full ^ k[0];
    }
    return Secret{k[0], k[1], k[2], k[3]};
}

// Drawn at the first hash. The check is inline and the draw is not, so that
// a lookup's hash pays one test for it and no call.
Secret g_secret;
bool g_secret_drawn = false;

__attribute__((noinline)) void draw_once() {
    g_secret = draw_secret();
    g_secret_drawn = true;
}

inline const Secret &secret() {
    if (__builtin_expect(!g_secret_drawn, 0)) draw_once();
    return g_secret;
}

#ifdef KELV_TESTING
bool g_flat_hash = false;
#endif

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The 128-bit product folded to 64 bits: one multiplication mixes every
// input bit into the result.
inline uint64_t mix(uint64_t a, uint64_t b) {
    __uint128_t r = (__uint128_t)a * b;
    return (uint64_t)r ^ (uint64_t)(r >> 64);
}

// Sixteen bytes a step; the last one to fifteen bytes are read as two
// overlapping words, so every byte counts once the length is mixed in.
// Every byte read is also ORed into `seen`, so that a caller checking a
// name learns for free whether it is all ASCII.
__attribute__((always_inline)) inline uint64_t fast_hash(const char *key, size_t len,
                                                         uint64_t &seen) {
    const Secret &k = secret();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    uint64_t h = k.k0 ^ mix((uint64_t)len ^ k.k1, 0x9E3779B97F4A7C15ull);
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        uint64_t a = load_u64(p + i), b = load_u64(p + i + 8);
        seen |= a | b;
        h = mix(a ^ k.k1, b ^ h);
    }
    size_t rest = len - i;
    uint64_t a = 0, b = 0;
    if (rest >= 8) {
        a = load_u64(p + i);
        b = load_u64(p + len - 8);
    } else if (rest >= 4) {
        a = load_u32(p + i);
        b = load_u32(p + len - 4);
    } else if (rest > 0) {
        a = ((uint64_t)p[i] << 16) | ((uint64_t)p[i + rest / 2] << 8) | p[len - 1];
    }
    seen |= a | b;
    h = mix(a ^ k.k1, b ^ h);
    return mix(h ^ k.k0, 0xE7037ED1A0B428DBull);
}

inline void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

uint64_t sip_hash(const char *key, size_t len) {
    const Secret &sk = secret();
    uint64_t v0 = sk.k2 ^ 0x736f6d6570736575ull, v1 = sk.k3 ^ 0x646f72616e646f6dull;
    uint64_t v2 = sk.k2 ^ 0x6c7967656e657261ull, v3 = sk.k3 ^ 0x7465646279746573ull;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    size_t whole = len & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t w = load_u64(p + i);
        v3 ^= w;
        sip_round(v0, v1, v2, v3);
        v0 ^= w;
    }
    uint64_t last = (uint64_t)len << 56;
    for (size_t i = whole; i < len; ++i) last |= (uint64_t)p[i] << (8 * (i - whole));
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// 32 bits of a 64-bit hash, never 0 (0 marks the key found in no map).
inline uint32_t fold(uint64_t h) {
    uint32_t f = (uint32_t)(h ^ (h >> 32));
    return f ? f : 1u;
}

// The map hash of a text (the tests can make every key collide), with the
// OR of its bytes in `seen`.
__attribute__((always_inline)) inline uint32_t hash_n(const char *key, size_t len, uint64_t &seen) {
    uint32_t h = fold(fast_hash(key, len, seen));
#ifdef KELV_TESTING
    if (g_flat_hash) return 1u;
#endif
    return h;
}

uint32_t strong_hash(const char *key, size_t len) { return fold(sip_hash(key, len)); }

// The key's hash as this map stores it: the fast hash the key carries, or
// SipHash in a strong map.
inline uint32_t hash_in(const omap *m, const om_key &key) {
    if (!m->strong || key.hash == 0) return key.hash;
    return strong_hash(key.text, key.len);
}

// The index's slots (om_slot): an entry's address below kTagShift, 16 bits
// of its hash above; a tombstone has the same hash bits and 1 for address.
constexpr int kTagShift = 48;
constexpr om_slot kAddressBits = (om_slot(1) << kTagShift) - 1;
constexpr om_slot kTombstone = 1;

inline uint32_t index_mask(const omap *m) { return (uint32_t)m->index_size - 1; }
inline uint32_t slot_of(const omap *m, uint32_t hash) { return hash & index_mask(m); }
inline om_slot slot_tag(uint32_t hash) { return (om_slot)(hash >> 16) << kTagShift; }
inline om_slot slot_word(uint32_t hash, const om_entry *e) {
    return slot_tag(hash) | (om_slot)(uintptr_t)e;
}
inline om_entry *slot_entry(om_slot word) {
    return reinterpret_cast<om_entry *>((uintptr_t)(word & kAddressBits));
}
// Whether the slot leads to an entry whose hash bits are `tag`'s (never a
// tombstone's: entries are aligned, so a live address has its low bit clear).
inline bool slot_agrees(om_slot word, om_slot tag) {
    return ((word ^ tag) & (~kAddressBits | kTombstone)) == 0;
}

inline bool holds(const om_entry *e, const om_key &key) {
    return e->len == key.len && bytes_equal(e->key(), key.text, key.len);
}

// The live entry with this key and map hash, or NULL. Inline in each
// lookup, which then makes no call but for a strong map.
__attribute__((always_inline)) inline om_entry *find(const omap *m, uint32_t hash,
                                                     const om_key &key) {
    if (hash == 0) return nullptr;
    if (!m->index) {
        for (int32_t pos = 0; pos < m->used; ++pos) {
            const om_ref &r = m->entries[pos];
            if (r.hash == hash && holds(r.entry, key)) return r.entry;
        }
        return nullptr;
    }
    const uint32_t mask = index_mask(m);
    const om_slot tag = slot_tag(hash);
    for (uint32_t s = hash & mask;; s = (s + 1) & mask) {
        om_slot word = m->index[s];
        if (word == 0) return nullptr;
        if (slot_agrees(word, tag) && holds(slot_entry(word), key)) return slot_entry(word);
    }
}

inline om_entry *find(const omap *m, const om_key &key) { return find(m, hash_in(m, key), key); }

size_t index_bytes(int32_t size) { return sizeof(om_slot) * (size_t)size; }
size_t entry_block_bytes(uint32_t len) { return sizeof(om_entry) + len + 1; }

// A new entry block holding a copy of the text (NUL added), its value and
// place not yet set.
om_entry *new_entry(Arena *a, const char *text, size_t len) {
    om_entry *e = static_cast<om_entry *>(arena_alloc(a, entry_block_bytes((uint32_t)len)));
    if (!e) return nullptr;
    e->len = (uint32_t)len;
    bytes_copy(e->key(), text, len);
    e->key()[len] = '\0';
    return e;
}

void free_entry(Arena *a, om_entry *e) {
    if (e) arena_free(a, e, entry_block_bytes(e->len));
}

// An entry removed by place (om_remove_entry) stays where its slot leads,
// with a length no key has, so that probes pass it as they pass another key,
// until the index is filled again or given up. kBuriedHeld: its key is still
// the caller's; kBuriedReleased: the caller is done with it. Its `pos` keeps
// its key's length meanwhile, and its `value` links the map's buried entries.
constexpr uint32_t kBuriedHeld = 0xFFFFFFFFu;
constexpr uint32_t kBuriedReleased = 0xFFFFFFFEu;

void bury(omap *m, om_entry *e) {
    e->pos = (int32_t)e->len;
    e->len = kBuriedHeld;
    e->value = m->buried;
    m->buried = e;
}

// No slot leads to the buried entries any more: those the caller is done
// with are freed, the others go back to being plain keys, which the caller
// frees.
void exhume(omap *m) {
    for (om_entry *e = m->buried, *next; e; e = next) {
        next = static_cast<om_entry *>(e->value);
        const bool released = e->len == kBuriedReleased;
        e->len = (uint32_t)e->pos;
        if (released) free_entry(m->arena, e);
    }
    m->buried = nullptr;
}

inline om_entry *entry_of_key(char *key) { return reinterpret_cast<om_entry *>(key) - 1; }

// Files the entry in the index; the length of the chain it passed. It takes
// the first tombstone on its chain: a key removed and stored again comes
// back to the slot it left instead of adding one to its chain every time.
int32_t index_insert(omap *m, om_ref &r) {
    uint32_t mask = index_mask(m), s = r.hash & mask;
    int32_t passed = 0;
    for (om_slot word; (word = m->index[s]) != 0; s = (s + 1) & mask, ++passed)
        if ((word & kAddressBits) == kTombstone) break;
    m->index[s] = slot_word(r.hash, r.entry);
    r.slot = s;
    return passed;
}

void go_strong(omap *m);

// How many entries ahead fill_index starts loading the slot an entry goes
// to: in an index larger than the cache each insertion would wait on
// memory alone.
constexpr int32_t kFillAhead = 16;

void fill_index(omap *m) {
    exhume(m);
    memset(m->index, 0, index_bytes(m->index_size));
    int32_t longest = 0;
    for (int32_t pos = 0; pos < m->used; ++pos)
        if (m->entries[pos].entry) {
            if (pos + kFillAhead < m->used)
                __builtin_prefetch(&m->index[slot_of(m, m->entries[pos + kFillAhead].hash)], 1);
            int32_t passed = index_insert(m, m->entries[pos]);
            if (passed > longest) longest = passed;
        }
    if (longest > kLongChain && !m->strong) go_strong(m);
}

// Keys that pile onto one chain were chosen against the fast hash: this map
// hashes with SipHash from now on. Needs no memory, so it never fails.
void go_strong(omap *m) {
    m->strong = 1;
    for (int32_t pos = 0; pos < m->used; ++pos)
        if (om_ref &r = m->entries[pos]; r.entry)
            r.hash = strong_hash(r.entry->key(), r.entry->len);
    fill_index(m);
}

// ---- Ranks (omap/ranks.h) over the entries.

size_t entry_bytes(int32_t cap) { return sizeof(om_ref) * (size_t)cap; }

bool build_rank(omap *m) {
    m->rank = static_cast<int32_t *>(arena_zalloc(m->arena, rank_bytes(m->cap)));
    if (!m->rank) return false;
    rank_build(m->rank, m->used, [m](int32_t pos) { return m->entries[pos].entry != nullptr; });
    return true;
}

// How many live entries ahead compact starts loading the block whose place
// it updates.
constexpr int32_t kMoveAhead = 8;

// Moves live entries to the front (order kept) and re-indexes them, which
// clears the tombstones.
void compact(omap *m) {
    int32_t to = 0;
    for (int32_t from = 0; from < m->used; ++from)
        if (om_entry *e = m->entries[from].entry) {
            if (from + kMoveAhead < m->used)
                __builtin_prefetch(m->entries[from + kMoveAhead].entry, 1);
            e->pos = to;
            m->entries[to++] = m->entries[from];
        }
    m->used = to;
    if (m->index) fill_index(m);
    if (m->rank) rank_all_live(m->rank, m->used);
}

void release_storage(omap *m) {
    exhume(m);
    arena_free(m->arena, m->entries, entry_bytes(m->cap));
    arena_free(m->arena, m->index, index_bytes(m->index_size));
    if (m->rank) arena_free(m->arena, m->rank, rank_bytes(m->cap));
    m->entries = nullptr;
    m->index = nullptr;
    m->rank = nullptr;
    m->used = m->cap = m->count = m->index_size = m->first_dead = m->strong = 0;
}

// A map small again goes back to having no index, as it was before the
// insertion that built one: undoing that insertion gives back every block.
void drop_index_if_tiny(omap *m) {
    if (!m->index || m->count > kTinyMap) return;
    exhume(m);
    arena_free(m->arena, m->index, index_bytes(m->index_size));
    m->index = nullptr;
    m->index_size = 0;
}

// Puts the entry of `ref` last in order; `filed`: its slot is in the index
// already.
void append(omap *m, const om_ref &ref, bool filed) {
    ref.entry->pos = m->used;
    om_ref &r = m->entries[m->used++] = ref;
    ++m->count;
    if (m->rank) rank_append(m->rank, m->used);
    if (m->index && !filed && index_insert(m, r) > kLongChain && !m->strong) go_strong(m);
}

// Takes the entry out of the order (its block and value are the caller's to
// deal with).
void unlink(omap *m, const om_entry *e) {
    const int32_t pos = e->pos;
    if (m->count == m->used || pos < m->first_dead) m->first_dead = pos;
    m->entries[pos] = om_ref{};
    --m->count;
    if (m->rank) rank_kill(m->rank, m->used, pos);
}

// Takes the entry out of the order and of the index.
void kill(omap *m, const om_entry *e) {
    const om_ref &r = m->entries[e->pos];
    if (m->index) m->index[r.slot] = slot_tag(r.hash) | kTombstone;
    unlink(m, e);
}

void replace_value(omap *m, om_entry *e, void *value) {
    if (m->free_value && e->value != value) m->free_value(m->arena, e->value);
    e->value = value;
}

// Index length for n used entries: none for a tiny map, else at most half
// full.
int32_t index_size_for(int32_t n) {
    if (n <= kTinyMap) return 0;
    int32_t size = kFirstIndex;
    while (size < 2 * n) size *= 2;
    return size;
}

// Gives up an index larger than the live entries need (a map that lost most
// of them) for one of their size, before a compaction fills it: filling
// clears every slot, and a small map would pay at each compaction for all
// it once held. When memory is short, the larger one serves as before.
void shrink_index(omap *m) {
    const int32_t size = index_size_for(m->count);
    if (!m->index || size == 0 || size >= m->index_size) return;
    om_slot *smaller = static_cast<om_slot *>(arena_alloc(m->arena, index_bytes(size)));
    if (!smaller) return;
    arena_free(m->arena, m->index, index_bytes(m->index_size));
    m->index = smaller;
    m->index_size = size;
}

// Installs new storage obtained beforehand (either may be NULL: kept).
void install(omap *m, om_ref *entries, int32_t cap, om_slot *index, int32_t index_size) {
    if (entries) {
        m->entries = entries;
        m->cap = cap;
    }
    if (index) {
        arena_free(m->arena, m->index, index_bytes(m->index_size));
        m->index = index;
        m->index_size = index_size;
        fill_index(m);
    }
}

// Grows the entry array (and the ranks with it) to `cap` and the index to
// `index_size` where they are smaller; all are obtained before any is
// installed, so a failure leaves the map exactly as it was, down to the
// blocks it holds. The ranks go to a block of their own rather than being
// resized in place: a rank block grown for an entry array that then failed
// to grow would be given back later by the old capacity's size.
int32_t grow(omap *m, int32_t cap, int32_t index_size) {
    om_slot *index = nullptr;
    if (index_size > m->index_size) {
        index = static_cast<om_slot *>(arena_alloc(m->arena, index_bytes(index_size)));
        if (!index) return ERR_OOM;
    }
    om_ref *entries = nullptr;
    if (cap > m->cap) {
        int32_t *rank = nullptr;
        if (m->rank) {
            rank = static_cast<int32_t *>(arena_alloc(m->arena, rank_bytes(cap)));
            if (!rank) {
                arena_free(m->arena, index, index_bytes(index_size));
                return ERR_OOM;
            }
        }
        entries = static_cast<om_ref *>(
            arena_resize(m->arena, m->entries, entry_bytes(m->cap), entry_bytes(cap)));
        if (!entries) {
            arena_free(m->arena, rank, rank_bytes(cap));
            arena_free(m->arena, index, index_bytes(index_size));
            return ERR_OOM;
        }
        if (rank) {
            memcpy(rank, m->rank, rank_bytes(m->cap));
            arena_free(m->arena, m->rank, rank_bytes(m->cap));
            m->rank = rank;
        }
    }
    install(m, entries, cap, index, index_size);
    return OK;
}

// What follows a removal: a map left empty gives back its storage, a tiny
// one its index, and one left under a quarter of its used positions is
// compacted into an index of its live entries' size.
void after_removal(omap *m) {
    if (m->count == 0) {
        release_storage(m);
        return;
    }
    drop_index_if_tiny(m);
    if (4 * m->count < m->used) {
        shrink_index(m);
        compact(m);
    }
}

}  // namespace

#ifdef KELV_TESTING
void om_testing_flat_hash(int on) { g_flat_hash = on != 0; }
#endif

uint32_t om_hash_n(const char *key, size_t len) {
    uint64_t seen = 0;
    return hash_n(key, len, seen);
}

namespace {
// A caller's text as a key, when it is a name: its length in range, and
// valid UTF-8 when the hash, which reads every byte, met one that is not
// ASCII.
__attribute__((always_inline)) inline bool name_key(const char *text, om_key *out) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len < 1 || len > kMaxName) return false;
    uint64_t seen = 0;
    uint32_t hash = hash_n(text, len, seen);
    if ((seen & kHighBits) != 0 && !is_utf8(text, (long)len)) return false;
    *out = om_key(text, len, hash);
    return true;
}
}  // namespace

int32_t om_name_key(const char *text, const char *what, om_key *out) {
    // check_name refuses what name_key does not take, saying why.
    return name_key(text, out) ? OK : check_name(text, what);
}

int32_t om_get_name(const omap *m, const char *text, const char *what, void **value) {
    om_key key;
    if (!name_key(text, &key)) return check_name(text, what);
    const om_entry *e = find(m, hash_in(m, key), key);  // inline: the lookup makes no call
    *value = e ? e->value : nullptr;
    return OK;
}

uint32_t om_hash(const char *key) { return om_hash_n(key, strlen(key)); }

void om_init(omap *m, void (*free_value)(Arena *, void *), Arena *arena) {
    *m = omap{};
    m->free_value = free_value;
    m->arena = arena;
}

void *om_get(const omap *m, const om_key &key) {
    const om_entry *e = find(m, key);
    return e ? e->value : nullptr;
}

bool om_has(const omap *m, const om_key &key) { return find(m, key) != nullptr; }

int32_t om_find(const omap *m, const om_key &key) {
    const om_entry *e = find(m, key);
    return e ? e->pos : -1;
}

om_entry *om_find_entry(const omap *m, const om_key &key) { return find(m, key); }

const char *om_stored_key(const omap *m, const om_key &key) {
    const om_entry *e = find(m, key);
    return e ? e->key() : nullptr;
}

void om_clear_values(omap *m, int32_t from) {
    for (int32_t i = from; i < m->used; ++i)
        if (m->entries[i].entry) m->entries[i].entry->value = nullptr;
}

void om_prefetch(const omap *m, const om_key &key) {
    // A strong map would need the slower hash here: it is left to the lookup.
    if (m && m->index && !m->strong && key.hash != 0)
        __builtin_prefetch(&m->index[slot_of(m, key.hash)]);
}

char *om_key_copy(Arena *a, const char *text, size_t len) {
    om_entry *e = new_entry(a, text, len);
    return e ? e->key() : nullptr;
}

void om_key_free(Arena *a, char *key_copy) {
    if (!key_copy) return;
    om_entry *e = entry_of_key(key_copy);
    if (e->len == kBuriedHeld)
        e->len = kBuriedReleased;  // a slot still leads to it: the map frees it
    else
        free_entry(a, e);
}

void om_key_free_v(Arena *a, void *key_copy) { om_key_free(a, static_cast<char *>(key_copy)); }

namespace {
// Whether a compaction left the index room for less than an eighth of the
// entries it takes (and it can still double). A map held just below what its
// index takes would compact at every insertion that follows a removal: the
// index doubles instead, so that the next compaction waits for a share of
// the entries this one moved. Above an eighth, the index stays as it is, and
// a long editing session keeps its memory.
bool little_room(const omap *m) {
    return m->index && m->index_size <= (1 << 29) && 16 * (m->used + 1) > 7 * m->index_size;
}
}  // namespace

int32_t om_prepare(omap *m) {
    // Nearly always there is room for one more entry in the array and in
    // the index (or the map stays tiny), and nothing is to be done.
    if (m->used < m->cap && (m->index ? 2 * (m->used + 1) <= m->index_size : m->used < kTinyMap))
        return OK;
    // The entry array grows by the count of used slots before any
    // compaction.
    int32_t cap = m->used >= m->cap ? (m->cap ? m->cap * 2 : kFirstCap) : m->cap;
    if (index_size_for(m->used + 1) > m->index_size && m->count < m->used) {
        compact(m);
        // When memory is short, the room the compaction won back serves.
        if (little_room(m) && grow(m, cap, 2 * m->index_size) == OK) return OK;
    }
    return grow(m, cap, index_size_for(m->used + 1));
}

int32_t om_reserve(omap *m, int32_t n) {
    if (n <= m->cap && index_size_for(n) <= m->index_size) return OK;
    if (m->count < m->used) compact(m);
    // Exactly what was asked for: a loader knows its count, and a map that
    // grows further doubles from there.
    int32_t cap = n > m->cap ? n : m->cap;
    return grow(m, cap, index_size_for(n));
}

void om_trim(omap *m) {
    if (m->count == 0)
        release_storage(m);
    else
        drop_index_if_tiny(m);
}

int32_t om_put_key(omap *m, const om_key &key, char *owned_copy, void *value) {
    if (om_entry *e = find(m, key)) {
        replace_value(m, e, value);
        om_key_free(m->arena, owned_copy);
        return OK;
    }
    return om_put_new_key(m, key, owned_copy, value);
}

int32_t om_put(omap *m, const om_key &key, void *value) {
    if (om_entry *e = find(m, key)) {
        replace_value(m, e, value);
        return OK;
    }
    return om_put_new(m, key, value);
}

int32_t om_put_new(omap *m, const om_key &key, void *value) {
    char *copy = om_key_copy(m->arena, key.text, key.len);
    if (!copy) return ERR_OOM;
    if (om_put_new_key(m, key, copy, value) != OK) {
        om_key_free(m->arena, copy);
        return ERR_OOM;
    }
    return OK;
}

int32_t om_put_new_key(omap *m, const om_key &key, char *owned_copy, void *value) {
    if (om_prepare(m) != OK) return ERR_OOM;
    om_entry *e = entry_of_key(owned_copy);
    e->value = value;
    append(m, om_ref{e, hash_in(m, key), 0}, false);  // the map may have turned strong
    return OK;
}

int32_t om_put_last(omap *m, const om_key &key, void *value) {
    om_entry *e = find(m, key);
    if (!e) return om_put_new(m, key, value);
    // A compaction or the turn to SipHash in om_prepare changes the entry's
    // place and hash, never the entry.
    if (om_prepare(m) != OK) return ERR_OOM;
    replace_value(m, e, value);
    // The entry's block stays, and with it its slot: it only moves in order.
    const om_ref r = m->entries[e->pos];
    unlink(m, e);
    append(m, r, true);
    return OK;
}

bool om_del(omap *m, const om_key &key) {
    om_entry *e = find(m, key);
    if (!e) return false;
    // The lookup brought the slot in: its tombstone costs nothing more.
    if (m->free_value) m->free_value(m->arena, e->value);
    kill(m, e);
    after_removal(m);
    free_entry(m->arena, e);
    return true;
}

char *om_remove_entry(omap *m, om_entry *e) {
    if (m->free_value) m->free_value(m->arena, e->value);
    unlink(m, e);
    if (m->index) bury(m, e);
    after_removal(m);
    return e->key();
}

om_entry *om_at(omap *m, int32_t pos) {
    if (pos < 0 || pos >= m->count) return nullptr;
    if (m->count == m->used || pos < m->first_dead) return m->entries[pos].entry;
    if (!m->rank && !build_rank(m)) {
        compact(m);  // no memory for the ranks: compaction answers as well
        return m->entries[pos].entry;
    }
    return m->entries[rank_select(m->rank, m->used, pos)].entry;
}

void om_clear(omap *m) {
    for (int32_t i = 0; i < m->used; ++i) {
        om_entry *e = m->entries[i].entry;
        if (!e) continue;
        if (m->free_value) m->free_value(m->arena, e->value);
        free_entry(m->arena, e);
    }
    release_storage(m);
}

void om_free(omap *m) { om_clear(m); }
}  // namespace kelv
