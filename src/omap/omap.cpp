#include "omap/omap.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/alloc.h"
#include "base/text.h"

namespace kelv {
namespace {
constexpr int32_t kFirstCap = 8;
constexpr int32_t kFirstIndex = 16;

// SipHash-1-3 under a secret drawn once per process.
struct SpreadKey {
    uint64_t k0, k1;
};

SpreadKey draw_spread_key() {
    uint64_t k[2] = {0, 0};
    if (getentropy(k, sizeof k) != 0) {
        // No entropy: still unpredictable enough to defeat keys crafted in
        // advance, and never worse than FNV-1a.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        k[0] = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)(uintptr_t)&ts;
        k[1] = (uint64_t)ts.tv_sec * 0xC2B2AE3D27D4EB4Full ^ (uint64_t)getpid();
    }
    return SpreadKey{k[0], k[1]};
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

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

uint32_t keyed_hash(const char *key, size_t len) {
    static const SpreadKey sk = draw_spread_key();
    uint64_t v0 = sk.k0 ^ 0x736f6d6570736575ull, v1 = sk.k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = sk.k0 ^ 0x6c7967656e657261ull, v3 = sk.k1 ^ 0x7465646279746573ull;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    size_t whole = len & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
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
    uint64_t h = v0 ^ v1 ^ v2 ^ v3;
    return (uint32_t)(h ^ (h >> 32));
}

inline int32_t slot_of(const omap *m, uint32_t hash) {
    return (int32_t)(hash & (uint32_t)(m->index_size - 1));
}

// Index slot holding the live entry with this key, or -1.
int32_t probe(const omap *m, const om_key &key) {
    if (!m->index) return -1;
    int32_t mask = m->index_size - 1;
    for (int32_t s = slot_of(m, key.hash);; s = (s + 1) & mask) {
        int32_t pos = m->index[s];
        if (pos < 0) return -1;
        const om_entry &e = m->entries[pos];
        if (e.live && e.hash == key.hash && strcmp(e.key, key.text) == 0) return s;
    }
}

void index_insert(omap *m, int32_t pos) {
    int32_t mask = m->index_size - 1;
    int32_t s = slot_of(m, m->entries[pos].hash);
    while (m->index[s] >= 0) s = (s + 1) & mask;
    m->index[s] = pos;
}

void fill_index(omap *m) {
    for (int32_t s = 0; s < m->index_size; ++s) m->index[s] = -1;
    for (int32_t pos = 0; pos < m->used; ++pos)
        if (m->entries[pos].live) index_insert(m, pos);
}

// Moves live entries to the front (order kept) and re-indexes them.
void compact(omap *m) {
    int32_t to = 0;
    for (int32_t from = 0; from < m->used; ++from)
        if (m->entries[from].live) m->entries[to++] = m->entries[from];
    m->used = to;
    if (m->index) fill_index(m);
}

void release_storage(omap *m) {
    mem_free(m->entries);
    mem_free(m->index);
    m->entries = nullptr;
    m->index = nullptr;
    m->used = m->cap = m->count = m->index_size = 0;
}

void append(omap *m, char *owned_key, uint32_t h, void *value) {
    int32_t pos = m->used;
    m->entries[pos] = om_entry{owned_key, value, h, 1};
    index_insert(m, pos);
    ++m->used;
    ++m->count;
}

void replace_value(omap *m, om_entry &e, void *value) {
    if (m->free_value && e.value != value) m->free_value(e.value);
    e.value = value;
}
}  // namespace

uint32_t om_hash_n(const char *key, size_t len) {
    uint32_t h = keyed_hash(key, len);
    return h ? h : 1u;
}

uint32_t om_hash(const char *key) { return om_hash_n(key, strlen(key)); }

void om_init(omap *m, void (*free_value)(void *)) {
    *m = omap{};
    m->free_value = free_value;
}

void *om_get(const omap *m, const om_key &key) {
    int32_t s = probe(m, key);
    return s < 0 ? nullptr : m->entries[m->index[s]].value;
}

int om_has(const omap *m, const om_key &key) { return probe(m, key) >= 0; }

int om_prepare(omap *m) {
    // Both arrays are obtained before either is installed, so a failure
    // leaves the map exactly as it was, down to the blocks it holds. The
    // entry array grows by the count of used slots before any compaction.
    bool grow_entries = m->used >= m->cap;
    if (2 * m->used + 2 > m->index_size && m->count < m->used) compact(m);
    int32_t *index = nullptr;
    int32_t size = m->index_size;
    if (2 * m->used + 2 > m->index_size) {
        size = kFirstIndex;
        while (size < 2 * m->used + 2) size *= 2;
        index = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * (size_t)size));
        if (!index) return -1;
    }
    if (grow_entries) {
        int32_t cap = m->cap ? m->cap * 2 : kFirstCap;
        void *grown = mem_realloc(m->entries, sizeof(om_entry) * (size_t)cap);
        if (!grown) {
            mem_free(index);
            return -1;
        }
        m->entries = static_cast<om_entry *>(grown);
        m->cap = cap;
    }
    if (index) {
        mem_free(m->index);
        m->index = index;
        m->index_size = size;
        fill_index(m);
    }
    return 0;
}

void om_trim(omap *m) {
    if (m->count == 0) release_storage(m);
}

int om_put_key(omap *m, const om_key &key, char *owned_copy, void *value) {
    int32_t s = probe(m, key);
    if (s >= 0) {
        replace_value(m, m->entries[m->index[s]], value);
        mem_free(owned_copy);
        return 0;
    }
    if (om_prepare(m) != 0) return -1;
    append(m, owned_copy, key.hash, value);
    return 0;
}

int om_put(omap *m, const om_key &key, void *value) {
    int32_t s = probe(m, key);
    if (s >= 0) {
        replace_value(m, m->entries[m->index[s]], value);
        return 0;
    }
    char *copy = text_copy(key.text);
    if (!copy) return -1;
    if (om_prepare(m) != 0) {
        mem_free(copy);
        return -1;
    }
    append(m, copy, key.hash, value);
    return 0;
}

int om_put_last(omap *m, const om_key &key, void *value) {
    if (probe(m, key) < 0) return om_put(m, key, value);
    if (om_prepare(m) != 0) return -1;  // may compact: probe again afterwards
    om_entry &old = m->entries[m->index[probe(m, key)]];
    char *owned_key = old.key;
    replace_value(m, old, value);
    old = om_entry{nullptr, nullptr, old.hash, 0};
    --m->count;
    append(m, owned_key, key.hash, value);
    return 0;
}

int om_del(omap *m, const om_key &key) {
    int32_t s = probe(m, key);
    if (s < 0) return 0;
    om_entry &e = m->entries[m->index[s]];
    mem_free(e.key);
    if (m->free_value) m->free_value(e.value);
    e.key = nullptr;
    e.value = nullptr;
    e.live = 0;
    if (--m->count == 0) {
        release_storage(m);
        return 1;
    }
    if (4 * m->count < m->used) compact(m);
    return 1;
}

om_entry *om_at(omap *m, int32_t pos) {
    if (pos < 0 || pos >= m->count) return nullptr;
    if (m->count != m->used) compact(m);
    return &m->entries[pos];
}

void om_clear(omap *m) {
    for (int32_t i = 0; i < m->used; ++i) {
        om_entry &e = m->entries[i];
        if (!e.live) continue;
        mem_free(e.key);
        if (m->free_value) m->free_value(e.value);
    }
    release_storage(m);
}

void om_free(omap *m) { om_clear(m); }
}  // namespace kelv
