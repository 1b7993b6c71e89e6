#include "base/arena.h"

#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/bytes.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELV_ARENA_EVERY_BLOCK_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELV_ARENA_EVERY_BLOCK_ON_HEAP 1
#endif
#endif

namespace kelv {
namespace {
constexpr size_t kGrain = 8;
constexpr size_t kClasses = kArenaSmall / kGrain + 1;  // class 0 unused
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 1024 * 1024;
constexpr int kPoolSize = 8;

#ifdef KELV_ARENA_EVERY_BLOCK_ON_HEAP
constexpr bool kCarve = false;
#else
constexpr bool kCarve = true;
#endif

struct Chunk {
    Chunk *next;
    size_t size;  // bytes after the header
};

// A block above kArenaSmall: a heap block behind this header, in the arena's
// ring of such blocks.
struct alignas(16) Large {
    Large *prev;
    Large *next;
};

struct FreeBlock {
    FreeBlock *next;
};

// Where the next carved block of a run goes: the rest of its newest chunk.
struct Run {
    char *cur;
    char *end;
};
}  // namespace

struct Arena {
    bool in_use;
    Chunk *chunks;  // of both runs
    Run main;
    Run aside;  // blocks lookups do not read
    size_t next_chunk;
    FreeBlock *free_list[kClasses];
    Large ring;   // sentinel of the large blocks
    size_t live;  // bytes handed out
    size_t idle;  // bytes on the free lists
    long blocks;  // blocks handed out (the test build's live count)
};

namespace {
Arena g_pool[kPoolSize];

inline bool carved(size_t size) { return kCarve && size <= kArenaSmall; }
inline size_t class_of(size_t size) { return size ? (size + kGrain - 1) / kGrain : 1; }

void reset(Arena *a) {
    bool in_use = a->in_use;
    memset(a, 0, sizeof *a);
    a->in_use = in_use;
    a->ring.prev = a->ring.next = &a->ring;
    a->next_chunk = kFirstChunk;
}

bool new_chunk(Arena *a, Run *run, size_t need) {
    // Past half the address space a doubling would wrap to 0 and never
    // reach `need`; no allocator could give such a chunk anyway.
    if (need > (SIZE_MAX - sizeof(Chunk)) / 2) return false;
    size_t size = a->next_chunk;
    while (size < need) size *= 2;
    Chunk *c = static_cast<Chunk *>(malloc(sizeof(Chunk) + size));
    if (!c) return false;
    c->next = a->chunks;
    c->size = size;
    a->chunks = c;
    run->cur = reinterpret_cast<char *>(c + 1);
    run->end = run->cur + size;
    if (a->next_chunk < kLargestChunk) a->next_chunk *= 2;
    return true;
}

void *carve(Arena *a, Run *run, size_t size) {
    size_t cls = class_of(size);
    if (FreeBlock *f = a->free_list[cls]) {
        a->free_list[cls] = f->next;
        a->idle -= cls * kGrain;
        return f;
    }
    size_t bytes = cls * kGrain;
    if ((size_t)(run->end - run->cur) < bytes && !new_chunk(a, run, bytes)) return nullptr;
    void *p = run->cur;
    run->cur += bytes;
    return p;
}

void *large_alloc(Arena *a, size_t size) {
    Large *l = static_cast<Large *>(malloc(sizeof(Large) + (size ? size : 1)));
    if (!l) return nullptr;
    l->prev = &a->ring;
    l->next = a->ring.next;
    a->ring.next->prev = l;
    a->ring.next = l;
    return l + 1;
}

void large_free(void *p) {
    Large *l = static_cast<Large *>(p) - 1;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    free(l);
}

inline size_t charge(size_t size) { return carved(size) ? class_of(size) * kGrain : size; }

void *alloc_at(Arena *a, size_t size, const void *site, bool aside = false) {
    if (!a) return mem_alloc_for(size, site);
#ifdef KELV_TESTING
    if (alloc_refused(site)) return nullptr;
#else
    (void)site;
#endif
    void *p = carved(size) ? carve(a, aside ? &a->aside : &a->main, size) : large_alloc(a, size);
    if (!p) return nullptr;
    a->live += charge(size);
    ++a->blocks;
#ifdef KELV_TESTING
    alloc_count_live(1);
#endif
    return p;
}
}  // namespace

Arena *arena_take() {
    for (Arena &a : g_pool)
        if (!a.in_use) {
            a.in_use = true;
            reset(&a);
            return &a;
        }
    // At most a few scope records exist at once (the two scopes and one
    // being loaded): running out is a fault of the library itself.
    abort();
}

void arena_drop_all(Arena *a) {
    for (Chunk *c = a->chunks; c;) {
        Chunk *next = c->next;
        free(c);
        c = next;
    }
    for (Large *l = a->ring.next; l != &a->ring;) {
        Large *next = l->next;
        free(l);
        l = next;
    }
#ifdef KELV_TESTING
    alloc_count_live(-a->blocks);
#endif
    reset(a);
}

void arena_put_back(Arena *a) {
    if (!a) return;
    arena_drop_all(a);
    a->in_use = false;
}

bool arena_reserve(Arena *a, size_t bytes) {
    if (!kCarve || !a || (size_t)(a->main.end - a->main.cur) >= bytes) return true;
#ifdef KELV_TESTING
    if (alloc_refused(__builtin_return_address(0))) return false;
#endif
    return new_chunk(a, &a->main, bytes);
}

void *arena_alloc(Arena *a, size_t size) { return alloc_at(a, size, __builtin_return_address(0)); }

void *arena_zalloc(Arena *a, size_t size) {
    void *p = alloc_at(a, size, __builtin_return_address(0));
    if (p) memset(p, 0, size);
    return p;
}

void arena_free(Arena *a, void *p, size_t size) {
    if (!p) return;
    if (!a) {
        mem_free(p);
        return;
    }
    if (carved(size)) {
        size_t cls = class_of(size);
        FreeBlock *f = static_cast<FreeBlock *>(p);
        f->next = a->free_list[cls];
        a->free_list[cls] = f;
        a->idle += cls * kGrain;
    } else {
        large_free(p);
        // With every block on the heap, small blocks still count as idle
        // once freed, so that the scope compacts as it would otherwise.
        if (!kCarve && size <= kArenaSmall) a->idle += size;
    }
    a->live -= charge(size);
    --a->blocks;
#ifdef KELV_TESTING
    alloc_count_live(-1);
#endif
}

void *arena_resize(Arena *a, void *p, size_t old_size, size_t size) {
    if (!a) return mem_realloc_for(p, size, __builtin_return_address(0));
    if (!p) return alloc_at(a, size, __builtin_return_address(0));
    if (carved(old_size) && carved(size) && class_of(old_size) == class_of(size)) return p;
    if (!carved(old_size) && !carved(size)) {
#ifdef KELV_TESTING
        if (alloc_refused(__builtin_return_address(0))) return nullptr;
#endif
        Large *l = static_cast<Large *>(p) - 1;
        Large *prev = l->prev, *next = l->next;
        Large *moved = static_cast<Large *>(realloc(l, sizeof(Large) + (size ? size : 1)));
        if (!moved) return nullptr;
        prev->next = moved;
        next->prev = moved;
        a->live = a->live - old_size + size;
        return moved + 1;
    }
    void *q = alloc_at(a, size, __builtin_return_address(0));
    if (!q) return nullptr;
    memcpy(q, p, old_size < size ? old_size : size);
    arena_free(a, p, old_size);
    return q;
}

namespace {
char *text_at(Arena *a, const char *s, size_t len, const void *site, bool aside) {
    char *c = static_cast<char *>(alloc_at(a, len + 1, site, aside));
    if (!c) return nullptr;
    bytes_copy(c, s, len);
    c[len] = 0;
    return c;
}
}  // namespace

char *arena_text_n(Arena *a, const char *s, size_t len) {
    return text_at(a, s, len, __builtin_return_address(0), false);
}

char *arena_text_aside(Arena *a, const char *s, size_t len) {
    return text_at(a, s, len, __builtin_return_address(0), true);
}

char *arena_text(Arena *a, const char *s) {
    if (!s) return nullptr;
    return text_at(a, s, strlen(s), __builtin_return_address(0), false);
}

void arena_free_text(Arena *a, char *s) {
    if (s) arena_free(a, s, strlen(s) + 1);
}

void arena_free_text_v(Arena *a, void *s) { arena_free_text(a, static_cast<char *>(s)); }

ArenaUse arena_use(const Arena *a) { return a ? ArenaUse{a->live, a->idle} : ArenaUse{0, 0}; }
}  // namespace kelv
