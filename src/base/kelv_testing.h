/* Hooks of the test build of the library (never in the release library). */
#ifndef KELV_TESTING_H
#define KELV_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELV_BUILDING_LIBRARY)
#define KELVTEST_API __attribute__((visibility("default")))
#else
#define KELVTEST_API
#endif

/* From now on, allocation number nth (counting from 1) fails; with mode 1,
 * it and every later one fails. nth 0 turns failures off. Resets counters. */
KELVTEST_API void kelvtest_fail_alloc(long nth, int mode);
/* Allocations attempted since the last kelvtest_fail_alloc. */
KELVTEST_API long kelvtest_alloc_seen(void);
/* Allocations refused since the last kelvtest_fail_alloc. */
KELVTEST_API long kelvtest_alloc_failed(void);
/* Blocks the library holds right now. */
KELVTEST_API long kelvtest_live_blocks(void);
/* Distinct call sites (code addresses that asked for memory) whose
 * allocation was made to fail since the library was loaded. */
KELVTEST_API long kelvtest_failed_sites(void);
/* Code address of the i-th of those sites (0 <= i < kelvtest_failed_sites()),
 * or NULL: with dladdr a test tells the library's own sites from yyjson's. */
KELVTEST_API const void *kelvtest_failed_site(long i);
/* Bytes of a scope's arena freed and not reused yet (-1: no such scope). */
KELVTEST_API long kelvtest_idle_bytes(int scope);
/* While on, every text gets the same fast hash, as texts crafted against it
 * would (maps then fall back to their keyed hash). */
KELVTEST_API void kelvtest_flat_hash(int on);

#ifdef __cplusplus
}
#endif

#endif
