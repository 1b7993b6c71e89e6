// Every allocation the library makes goes through these four functions, and
// yyjson's goes through `g_yy_alc`, so a test build can make any of them fail.
#pragma once

#include <stddef.h>

struct yyjson_alc;

namespace kelv {

void *mem_alloc(size_t size);
void *mem_calloc(size_t count, size_t size);
void *mem_realloc(void *ptr, size_t size);
void mem_free(void *ptr);
// mem_alloc on behalf of the code at `site`: helpers that allocate for
// their callers (text copies) name the caller, so the test build can tell
// which call site an injected failure reached.
void *mem_alloc_for(size_t size, const void *site);
void *mem_realloc_for(void *ptr, size_t size, const void *site);

#ifdef KELV_TESTING
// For allocators built on top of these (the arena): whether the injected
// failure refuses this allocation, and a change in the count of live blocks.
bool alloc_refused(const void *site);
void alloc_count_live(long delta);
#endif

// Allocator handed to every yyjson call that takes one.
extern const yyjson_alc *const g_yy_alc;

// Owns one block, or one record, and hands it to `Drop` when it goes out of
// scope, unless released. Owned (heap) and InArena (base/arena.h) are its
// two kinds.
template <typename T, typename Drop>
class Owner {
  public:
    Owner(T *p, Drop drop) : p_(p), drop_(drop) {}
    // Most owners end released, on paths as hot as loading every value of
    // a blob, so an empty one calls nothing.
    ~Owner() {
        if (p_) drop_(p_);
    }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    // Drops the block held (if any) and takes `p`.
    void reset(T *p) {
        if (p_) drop_(p_);
        p_ = p;
    }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T *p_;
    [[no_unique_address]] Drop drop_;
};

template <void (*Free)(void *)>
struct HeapDrop {
    void operator()(void *p) const { Free(p); }
};

// Owns a heap block, or a record of a kind with its own destructor `Free`.
template <typename T, void (*Free)(void *) = mem_free>
class Owned : public Owner<T, HeapDrop<Free>> {
  public:
    explicit Owned(T *p = nullptr) : Owner<T, HeapDrop<Free>>(p, {}) {}
};
}  // namespace kelv
