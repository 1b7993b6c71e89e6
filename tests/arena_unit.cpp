// The per-scope arena, driven directly: where its blocks lie, which chunks it
// holds and what it gives back are invisible through the exported functions.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <string>

#include "base/arena.h"
#include "base/kelv_testing.h"

using namespace kelv;

namespace {
// Under AddressSanitizer every block is its own heap block: there is no
// layout to check.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCarves = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCarves = false;
#else
constexpr bool kCarves = true;
#endif
#else
constexpr bool kCarves = true;
#endif

class ArenaTest : public ::testing::Test {
  protected:
    Arena *a = nullptr;
    void SetUp() override {
        kelvtest_fail_alloc(0, 0);
        a = arena_take();
    }
    void TearDown() override {
        kelvtest_fail_alloc(0, 0);
        arena_put_back(a);
    }
};

char *addr(void *p) { return static_cast<char *>(p); }

TEST_F(ArenaTest, BlocksCarvedAsideLeaveTheOthersSideBySide) {
    if (!kCarves) GTEST_SKIP() << "every block is its own heap block in this build";
    char *first = addr(arena_alloc(a, 32));
    char *text = arena_text_aside(a, "a file hash that a lookup never reads", 37);
    char *second = addr(arena_alloc(a, 32));
    char *aside = arena_text_aside(a, "the next one, thirty-nine bytes long...", 39);
    char *third = addr(arena_alloc(a, 32));
    ASSERT_TRUE(first && text && second && aside && third);
    EXPECT_EQ(second, first + 32);
    EXPECT_EQ(third, second + 32);
    EXPECT_STREQ(text, "a file hash that a lookup never reads");
    // The blocks carved aside lie side by side too, in a chunk of their own.
    EXPECT_EQ(aside, text + 40);
    EXPECT_TRUE(text + 40 <= first || text >= third + 32);
}

TEST_F(ArenaTest, ABlockFreedAsideServesTheNextBlockOfItsClass) {
    // A block is charged its size class when carved, its size on the heap.
    const size_t charge = kCarves ? 24 : 20;
    char *text = arena_text_aside(a, "nineteen characters", 19);
    ASSERT_NE(text, nullptr);
    const ArenaUse held = arena_use(a);
    arena_free_text(a, text);
    EXPECT_EQ(arena_use(a).live, held.live - charge);
    EXPECT_EQ(arena_use(a).idle, held.idle + charge);
    if (!kCarves) return;
    void *next = arena_alloc(a, 24);
    EXPECT_EQ(next, static_cast<void *>(text));
    EXPECT_EQ(arena_use(a).live, held.live);
    EXPECT_EQ(arena_use(a).idle, held.idle);
    arena_free(a, next, 24);
}

TEST_F(ArenaTest, AFailedAllocationAsideChangesNothing) {
    char *kept = arena_text_aside(a, "kept", 4);
    ASSERT_NE(kept, nullptr);
    const ArenaUse before = arena_use(a);
    const long blocks = kelvtest_live_blocks();
    kelvtest_fail_alloc(1, 1);
    EXPECT_EQ(arena_text_aside(a, "refused", 7), nullptr);
    const std::string large(300, 'x');  // a heap block behind the arena
    EXPECT_EQ(arena_text_aside(a, large.c_str(), large.size()), nullptr);
    EXPECT_EQ(kelvtest_alloc_failed(), 2);
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(arena_use(a).live, before.live);
    EXPECT_EQ(arena_use(a).idle, before.idle);
    EXPECT_EQ(kelvtest_live_blocks(), blocks);
    EXPECT_STREQ(kept, "kept");
}

size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST_F(ArenaTest, PuttingBackGivesEveryChunkOfBothRunsToTheHeap) {
    if (!kCarves) GTEST_SKIP() << "LeakSanitizer watches the heap blocks of this build";
    const std::string large(4000, 'x');  // counted on both sides
    arena_put_back(a);
    const size_t heap = heap_in_use();
    a = arena_take();
    // Enough of each kind for several chunks, small and large blocks.
    for (int i = 0; i < 20000; ++i) {
        std::string t = "text " + std::to_string(i);
        ASSERT_NE(arena_alloc(a, 48), nullptr);
        ASSERT_NE(arena_text_aside(a, t.c_str(), t.size()), nullptr);
    }
    // Above what glibc keeps in its per-thread cache, which counts as in use.
    ASSERT_NE(arena_text_aside(a, large.c_str(), large.size()), nullptr);
    EXPECT_GT(heap_in_use(), heap + 20000 * (48 + 8));
    arena_put_back(a);
    EXPECT_EQ(heap_in_use(), heap);
    a = arena_take();
}
}  // namespace
