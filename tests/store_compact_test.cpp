// Long editing: a scope whose arena holds more freed bytes than live ones
// moves into a fresh arena at the next change call, with nothing a host can
// observe changing, and a move that runs out of memory leaves it as it was.
#include <string>
#include <vector>

#include "support/numbered.h"
#include "support/persist_helpers.h"

class Compaction : public StoreTest {};

namespace {
// Fills a container of the scope with `n` keys and resets it in one call:
// more than a megabyte of small blocks freed at once, little left in use.
void churn_container(int32_t scope, int n) {
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(kelv_set_i64(scope, "churn", numbered("churn-key-", i).c_str(), i), 0);
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    ASSERT_EQ(kelv_reset_container(scope, "churn"), 0);
    ASSERT_EQ(kelv_arm_destructive(0), 0);
}

// A change call refused after its entry: it runs the compaction and changes
// nothing else.
int32_t refused_change() { return kelv_set_i64(1, nullptr, "", 1); }

// What the snapshot leaves out: the per-file and per-playlist lists.
std::string lists() {
    std::string out;
    for (const char *file : {"file1", "file9"})
        for (int32_t i = 0; i < kelv_bookmark_count(file); ++i)
            out += std::string(file) + ":" + s(kelv_bookmark_key(file, i)) + " ";
    for (const char *id : {"pl-a", "pl-b"})
        for (int32_t i = 0; i < kelv_playlist_member_count(id); ++i)
            out += std::string(id) + ":" + s(kelv_playlist_member(id, i)) + " ";
    return out;
}
}  // namespace

TEST_F(Compaction, AMostlyFreedScopeMovesWithNothingObservableChanging) {
    for (int32_t scope : {0, 1}) {
        SCOPED_TRACE(scope);
        kelv_shutdown();
        ASSERT_EQ(kelv_use_memory_backend(), 0);
        fill_store();
        ASSERT_NE(kelv_bookmark_add_point("file1", 5, "bm-4"), nullptr);
        // A favourite filed again goes last, after a freed one's blocks.
        ASSERT_EQ(kelv_fav_remove("token-1"), 0);
        ASSERT_EQ(kelv_fav_add("token-1", "again", "last"), 0);
        churn_container(scope, 40000);
        const std::string before = observe_store(), lists_before = lists();
        EXPECT_GT(kelvtest_idle_bytes(scope), 1024 * 1024);

        EXPECT_EQ(refused_change(), KELV_ERR_INVALID_ARG);
        EXPECT_EQ(kelvtest_idle_bytes(scope), 0);  // moved: nothing freed yet in the new arena
        EXPECT_EQ(observe_store(), before);
        EXPECT_EQ(lists(), lists_before);

        // The moved scope works as before: lookups, edits, lists, a save and
        // a load.
        EXPECT_EQ(kelv_fav_contains("token-1"), 1);
        EXPECT_EQ(s(kelv_fav_metadata(1)), "again");
        ASSERT_EQ(kelv_fav_remove("token-2"), 0);
        EXPECT_EQ(s(kelv_fav_token(0)), "token-1");
        ASSERT_NE(kelv_bookmark_add_point("file9", 1, "bm-6"), nullptr);
        EXPECT_EQ(s(kelv_bookmark_key("file9", 1)), "bm-6");
        ASSERT_EQ(kelv_playlist_assign("file1", "pl-a"), 0);
        EXPECT_EQ(s(kelv_playlist_member("pl-a", 2)), "file1");
        EXPECT_EQ(kelv_save(), 0);
        const std::string saved = observe_store();
        EXPECT_EQ(kelv_load(), 0);
        EXPECT_EQ(observe_store(), saved);
    }
}

TEST_F(Compaction, AMoveThatRunsOutOfMemoryLeavesTheScopeAsItWas) {
    for (int32_t scope : {0, 1}) {
        SCOPED_TRACE(scope);
        kelv_shutdown();
        fill_store();
        churn_container(scope, 40000);
        const std::string before = observe_store(), lists_before = lists();
        const long idle = kelvtest_idle_bytes(scope), blocks = kelvtest_live_blocks();
        // Allocation 1, 2, 3, ... of the move fails until one move completes.
        long nth = 1;
        for (;; ++nth) {
            kelvtest_fail_alloc(nth, 0);
            EXPECT_EQ(refused_change(), KELV_ERR_INVALID_ARG);
            const bool failed = kelvtest_alloc_failed() > 0;
            kelvtest_fail_alloc(0, 0);
            if (!failed) break;
            ASSERT_EQ(kelvtest_idle_bytes(scope), idle) << "allocation " << nth;
            ASSERT_EQ(kelvtest_live_blocks(), blocks) << "allocation " << nth;
            ASSERT_EQ(lists(), lists_before) << "allocation " << nth;
        }
        EXPECT_GT(nth, 20);
        EXPECT_EQ(kelvtest_idle_bytes(scope), 0);
        EXPECT_EQ(observe_store(), before);
        EXPECT_EQ(lists(), lists_before);
    }
}
