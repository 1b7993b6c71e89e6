#include "base/alloc.h"

#include <stdlib.h>
#include <yyjson.h>

#ifdef KELV_TESTING
#include "base/kelv_testing.h"
#endif

namespace kelv {
#ifdef KELV_TESTING
// Allocation-failure injection, compiled only into the test build. Counting
// starts at 1 with the first allocation after kelvtest_fail_alloc.
namespace {
long g_seen = 0;      // allocations since the last arm
long g_fail_at = 0;   // 0: never fail
int g_fail_mode = 0;  // 0: only allocation g_fail_at; 1: it and all later
long g_failed = 0;    // allocations refused since the last arm
long g_live = 0;      // blocks currently held by the library

// Distinct code addresses whose allocation was refused, over the whole run:
// the measure of how much of the library's failure handling tests reach.
constexpr long kMaxSites = 8192;
const void *g_sites[kMaxSites];
long g_nsites = 0;

void note_site(const void *site) {
    for (long i = 0; i < g_nsites; ++i)
        if (g_sites[i] == site) return;
    if (g_nsites < kMaxSites) g_sites[g_nsites++] = site;
}

bool should_fail(const void *site) {
    ++g_seen;
    if (g_fail_at == 0) return false;
    bool fail = g_fail_mode == 0 ? g_seen == g_fail_at : g_seen >= g_fail_at;
    if (fail) {
        ++g_failed;
        note_site(site);
    }
    return fail;
}
}  // namespace

bool alloc_refused(const void *site) { return should_fail(site); }
void alloc_count_live(long delta) { g_live += delta; }

void *mem_alloc_for(size_t size, const void *site) {
    if (should_fail(site)) return nullptr;
    void *p = malloc(size ? size : 1);
    if (p) ++g_live;
    return p;
}
void *mem_alloc(size_t size) { return mem_alloc_for(size, __builtin_return_address(0)); }
void *mem_calloc(size_t count, size_t size) {
    if (should_fail(__builtin_return_address(0))) return nullptr;
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (p) ++g_live;
    return p;
}
namespace {
void *realloc_from(void *ptr, size_t size, const void *site) {
    if (should_fail(site)) return nullptr;
    void *p = realloc(ptr, size ? size : 1);
    if (p && !ptr) ++g_live;
    return p;
}
}  // namespace
void *mem_realloc(void *ptr, size_t size) {
    return realloc_from(ptr, size, __builtin_return_address(0));
}
void *mem_realloc_for(void *ptr, size_t size, const void *site) {
    return realloc_from(ptr, size, site);
}
void mem_free(void *ptr) {
    if (ptr) --g_live;
    free(ptr);
}
#else
void *mem_alloc(size_t size) { return malloc(size ? size : 1); }
void *mem_alloc_for(size_t size, const void *) { return mem_alloc(size); }
void *mem_realloc_for(void *ptr, size_t size, const void *) { return mem_realloc(ptr, size); }
namespace {
void *realloc_from(void *ptr, size_t size, const void *) { return mem_realloc(ptr, size); }
}  // namespace
void *mem_calloc(size_t count, size_t size) { return calloc(count ? count : 1, size ? size : 1); }
void *mem_realloc(void *ptr, size_t size) { return realloc(ptr, size ? size : 1); }
void mem_free(void *ptr) { free(ptr); }
#endif

namespace {
// yyjson's own allocations are told apart by the yyjson code that asks.
void *yy_malloc(void *, size_t size) { return mem_alloc_for(size, __builtin_return_address(0)); }
void *yy_realloc(void *, void *ptr, size_t, size_t size) {
    return realloc_from(ptr, size, __builtin_return_address(0));
}
void yy_free(void *, void *ptr) { mem_free(ptr); }
const yyjson_alc k_yy_alc = {yy_malloc, yy_realloc, yy_free, nullptr};
}  // namespace

const yyjson_alc *const g_yy_alc = &k_yy_alc;
}  // namespace kelv

#ifdef KELV_TESTING
using namespace kelv;

extern "C" {
KELVTEST_API void kelvtest_fail_alloc(long nth, int mode) {
    g_seen = 0;
    g_failed = 0;
    g_fail_at = nth;
    g_fail_mode = mode;
}
KELVTEST_API long kelvtest_alloc_seen(void) { return g_seen; }
KELVTEST_API long kelvtest_alloc_failed(void) { return g_failed; }
KELVTEST_API long kelvtest_live_blocks(void) { return g_live; }
KELVTEST_API long kelvtest_failed_sites(void) { return g_nsites; }
KELVTEST_API const void *kelvtest_failed_site(long i) {
    return i >= 0 && i < g_nsites ? g_sites[i] : nullptr;
}
}
#endif
