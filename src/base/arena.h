// The per-scope arena: every block a scope's maps and records hold comes from
// the scope's arena, so that dropping a scope is a handful of frees instead
// of one per key, value and text.
//
// Small blocks (up to kArenaSmall bytes) are carved from chunks and, when
// freed, kept on a free list of their size class for the next block of that
// class. Larger blocks are heap blocks linked into the arena, so that the
// arena can give them back without anybody walking the maps. The caller of
// arena_free states the block's size: every block in the model has a size
// its owner knows (a record's type, a text's length, an array's capacity).
//
// A NULL arena means the plain heap (mem_alloc / mem_free), for maps that
// belong to no scope.
//
// Allocation-failure injection sees every arena block, as it sees every heap
// block: in the test build each arena_alloc is one allocation that can fail.
// A build with sanitizers makes every block its own heap block, so that
// overruns and uses after a drop are caught; its freed small blocks still
// count as idle, so that a scope compacts there as it would otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/alloc.h"

namespace kelv {
struct Arena;

constexpr size_t kArenaSmall = 256;

// An empty arena from a fixed pool (a handful of scopes exist at once); it
// never fails. Give it back with arena_put_back.
Arena *arena_take();
// Frees every block of the arena and returns it to the pool.
void arena_put_back(Arena *a);
// Frees every block of the arena, which stays in use, empty.
void arena_drop_all(Arena *a);

// Makes sure the arena can hand out `bytes` more bytes of small blocks
// without asking the heap again (one chunk of that size at most): a loader
// that knows about how much it will keep asks for it in one block. false
// when memory is short (nothing changed).
bool arena_reserve(Arena *a, size_t bytes);

// A block of at least `size` bytes aligned for any scalar; NULL when memory
// is short.
void *arena_alloc(Arena *a, size_t size);
// A zero-filled block.
void *arena_zalloc(Arena *a, size_t size);
// Gives back a block of `size` bytes (the size it was asked for). NULL: none.
void arena_free(Arena *a, void *p, size_t size);
// Grows or shrinks a block from `old_size` to `size` bytes, content kept up
// to the smaller size; NULL when memory is short (the block unchanged).
void *arena_resize(Arena *a, void *p, size_t old_size, size_t size);

// Copies of a text (NUL added) in the arena; NULL when memory is short.
char *arena_text(Arena *a, const char *s);
char *arena_text_n(Arena *a, const char *s, size_t len);
// The same for a text that lookups by key do not read (a record's text that
// only a dump or a getter of that field reads), carved from chunks of its
// own: the blocks lookups do read then lie closer together and fit the
// caches better. Freed (arena_free_text), it is a block like any other and
// serves the next block of its size class, wherever that one belongs.
char *arena_text_aside(Arena *a, const char *s, size_t len);
// Gives back a text made by arena_text. NULL: none.
void arena_free_text(Arena *a, char *s);

// arena_free_text for an untyped pointer, as map value destructors take it.
void arena_free_text_v(Arena *a, void *s);

template <void (*Free)(Arena *, void *)>
struct ArenaDrop {
    Arena *a;
    void operator()(void *p) const { Free(a, p); }
};

// Owns one block of an arena, or one record of a kind with its own
// destructor `Free`, and gives it back when it goes out of scope, unless
// released.
template <typename T, void (*Free)(Arena *, void *) = arena_free_text_v>
class InArena : public Owner<T, ArenaDrop<Free>> {
  public:
    InArena(Arena *a, T *p) : Owner<T, ArenaDrop<Free>>(p, {a}) {}
};
using ArenaText = InArena<char>;

// Bytes handed out and not given back, and bytes given back and not yet
// reused, for the memory figures of a long editing session.
struct ArenaUse {
    size_t live;
    size_t idle;
};
ArenaUse arena_use(const Arena *a);
}  // namespace kelv
