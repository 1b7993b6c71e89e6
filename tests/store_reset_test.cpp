// Resets and bulk clearing: refusal order, what each operation clears, the
// order of clear_where's events and its partial work after a failure.
#include <algorithm>
#include <cstring>

#include "support/records_snapshot.h"

namespace {
// Checks the destructive calls: resets of a scope, a container, the playlists and the favourites,
// and clearing by key prefix. Most tests fill the store, arm it, attach an event log, run one
// operation, and then check both what is gone and what must remain. A reset reports one event of
// kind 3 for all it drops, while kelv_clear_where reports one removal per key. Arming must follow
// any kelv_shutdown, which disarms. The last two tests make allocations fail to show which
// operations allocate and when.
constexpr const char *kArmMessage =
    "destructive export refused: call kelv_arm_destructive(1) first";
// A missing arming and a wrong phrase share the code KELV_ERR_NOT_ARMED, so only the message tells
// the two refusals apart.
constexpr const char *kConfirmMessage =
    "kelv_favourites_reset also needs confirm == \"REVOKE-ALL-FAVOURITES\"";

// Fixture whose fill() and everything() belong together: the first writes one entry of each kind,
// the second turns the typed store and the records into one string. Comparing that string before
// and after a call shows whether anything changed.
class Resets : public StoreTest {
  protected:
    // Something in every map a reset can touch, in both scopes.
    static void fill() {
        // A failed ASSERT here leaves only fill(), not the test that called it, which would go on
        // with a partly filled store.
        ASSERT_EQ(kelv_set_i64(0, nullptr, "n", 1), 0);
        // A delay creates delayContainer, so LOCAL has two containers after fill(), this one and
        // settings. Favourites and item properties are not counted as containers.
        ASSERT_EQ(kelv_delay_set("clip", 250), 0);
        ASSERT_EQ(kelv_set_str(1, "c", "k", "v"), 0);
        ASSERT_EQ(kelv_fav_add("tok", "m", "d"), 0);
        ASSERT_EQ(kelv_item_prop_set("item", "p", "v"), 0);
        ASSERT_EQ(kelv_playlist_add("P", "p"), 0);
        ASSERT_EQ(kelv_playlist_assign("f", "P"), 0);
        ASSERT_NE(kelv_bookmark_add_point("f", 5, "b"), nullptr);
    }
    static const PropProbes &probes() {
        // This pair must match the property that fill() writes, or the snapshot would not look at
        // it.
        static const PropProbes p = {{"item", "p"}};
        return p;
    }
    static std::string everything() { return observe_store() + records_snapshot(probes()); }
};

// Lists the keys in index order, so tests can check the order that remains after a removal as well
// as the set of keys. A count of zero gives an empty list.
std::vector<std::string> keys(int32_t scope, const char *container) {
    std::vector<std::string> out;
    int32_t n = kelv_key_count(scope, container);
    for (int32_t i = 0; i < n; ++i) out.push_back(s(kelv_key_at(scope, container, i)));
    return out;
}
}  // namespace

TEST_F(Resets, ThePhraseHasItsPublishedForm) {
    const std::string phrase = KELV_FAVOURITES_RESET_PHRASE;
    ASSERT_EQ(phrase.size(), 21u);
    // Counting starts at one because each hyphen only adds the word after it: two hyphens make
    // three words.
    int words = 1;
    for (size_t i = 0; i < phrase.size(); ++i) {
        char c = phrase[i];
        if (c == '-') {
            ++words;
            // A hyphen may not come first, last or next to another. The test i > 0 must stand
            // before phrase[i - 1], which would otherwise read before the start.
            EXPECT_TRUE(i > 0 && i + 1 < phrase.size() && phrase[i - 1] != '-');
        } else {
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << phrase;
        }
    }
    EXPECT_EQ(words, 3);
}

TEST_F(Resets, RefusalsComeInOrderAndChangeNothing) {
    fill();
    // The cases fix the order of checks: scope, then names, then arming, then whether the target
    // exists or the phrase fits. An unarmed reset of the missing container zz therefore reports
    // the arming, while an empty container name is reported even though the switch is off. In
    // kelv_clear_where the container is checked before the prefix.
    const std::vector<RefusedCall> cases = {
        {"scope unarmed", [] { return kelv_reset_scope(0); }, KELV_ERR_NOT_ARMED, kArmMessage},
        {"container unarmed", [] { return kelv_reset_container(1, "c"); }, KELV_ERR_NOT_ARMED,
         kArmMessage},
        {"missing container unarmed", [] { return kelv_reset_container(1, "zz"); },
         KELV_ERR_NOT_ARMED, kArmMessage},
        {"clear unarmed", [] { return kelv_clear_where(1, "c", "k"); }, KELV_ERR_NOT_ARMED,
         kArmMessage},
        {"playlists unarmed", [] { return kelv_playlists_reset(); }, KELV_ERR_NOT_ARMED,
         kArmMessage},
        {"favourites unarmed", [] { return kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE); },
         KELV_ERR_NOT_ARMED, kArmMessage},
        {"favourites wrong phrase unarmed", [] { return kelv_favourites_reset("no"); },
         KELV_ERR_NOT_ARMED, kArmMessage},
        {"bad scope first", [] { return kelv_reset_scope(2); }, KELV_ERR_INVALID_ARG, "bad scope"},
        {"negative scope", [] { return kelv_reset_container(-1, ""); }, KELV_ERR_INVALID_ARG,
         "bad scope"},
        {"clear bad scope", [] { return kelv_clear_where(2, "", ""); }, KELV_ERR_INVALID_ARG,
         "bad scope"},
        {"container name before arming", [] { return kelv_reset_container(0, ""); },
         KELV_ERR_INVALID_ARG, "container is empty"},
        {"clear container name", [] { return kelv_clear_where(0, "\xC0\x80", ""); },
         KELV_ERR_INVALID_ARG, "container is not valid UTF-8"},
        {"clear empty prefix", [] { return kelv_clear_where(0, nullptr, ""); },
         KELV_ERR_INVALID_ARG, "key_prefix is empty"},
        {"clear null prefix", [] { return kelv_clear_where(0, "c", nullptr); },
         KELV_ERR_INVALID_ARG, "key_prefix is NULL"},
    };
    // The watched state includes the records, because the playlist and favourites calls act
    // outside the typed containers.
    expect_refusals(cases, [&] { return everything(); });
}

TEST_F(Resets, ArmedRefusalsChangeNothing) {
    fill();
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    // With the switch on, the later checks become visible: the missing container and the exact
    // phrase. The phrase must match in case and length, so one trailing space is enough for a
    // refusal.
    const std::vector<RefusedCall> cases = {
        {"missing container", [] { return kelv_reset_container(0, "zz"); },
         KELV_ERR_NO_SUCH_CONTAINER, "no container 'zz'"},
        {"lower-case phrase", [] { return kelv_favourites_reset("revoke-all-favourites"); },
         KELV_ERR_NOT_ARMED, kConfirmMessage},
        {"null phrase", [] { return kelv_favourites_reset(nullptr); }, KELV_ERR_NOT_ARMED,
         kConfirmMessage},
        {"phrase with more", [] { return kelv_favourites_reset("REVOKE-ALL-FAVOURITES "); },
         KELV_ERR_NOT_ARMED, kConfirmMessage},
    };
    // Taken before the refusals, so the last comparison covers them and the empty clear together.
    const std::string before = everything();
    expect_refusals(cases, [&] { return everything(); });
    EXPECT_EQ(kelv_clear_where(0, "zz", "a"), 0);  // a missing container clears nothing
    EXPECT_EQ(everything(), before);
}

TEST_F(Resets, ResettingLocalKeepsOnlyFavourites) {
    fill();
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_reset_scope(0), 0);
    // One event stands for the whole scope, with neither container nor key named, however many
    // entries were dropped.
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "(null)", "(null)", 3}}));
    EXPECT_EQ(kelv_container_count(0), 0);  // settings and delayContainer
    int32_t delay = 0;
    EXPECT_EQ(kelv_delay_get("clip", &delay), KELV_ERR_NO_SUCH_CONTAINER);
    // Item properties go with LOCAL although they are not in a typed container; favourites also
    // belong to scope 0 but survive.
    EXPECT_EQ(kelv_item_prop_get("item", "p"), nullptr);
    EXPECT_EQ(kelv_fav_count(nullptr), 1);
    EXPECT_EQ(s(kelv_fav_token(0)), "tok");
    // ROAMING is untouched; arming stays on.
    EXPECT_EQ(kelv_key_count(1, "c"), 1);
    EXPECT_EQ(kelv_playlist_count(), 1);
    EXPECT_EQ(kelv_bookmark_count(nullptr), 1);
    EXPECT_EQ(kelv_is_armed(), 1);
    // Resetting a scope that is already empty succeeds, unlike resetting a container that does not
    // exist.
    EXPECT_EQ(kelv_reset_scope(0), 0);
}

TEST_F(Resets, ResettingRoamingDropsItsRecords) {
    fill();
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_reset_scope(1), 0);
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "(null)", "(null)", 3}}));
    EXPECT_EQ(kelv_container_count(1), 0);
    EXPECT_EQ(kelv_playlist_count(), 0);
    EXPECT_EQ(kelv_playlist_of("f"), nullptr);
    // An unknown playlist counts as having no members; it is not an error.
    EXPECT_EQ(kelv_playlist_member_count("P"), 0);
    EXPECT_EQ(kelv_bookmark_count(nullptr), 0);
    EXPECT_EQ(kelv_bookmark_count("f"), 0);
    EXPECT_EQ(s(kelv_bookmarks_json(nullptr, -1)), "[]");
    // LOCAL keeps both its containers, settings and delayContainer, and its item properties.
    EXPECT_EQ(kelv_container_count(0), 2);
    EXPECT_EQ(s(kelv_item_prop_get("item", "p")), "v");
    // Records can be added again from scratch.
    ASSERT_EQ(kelv_playlist_add("P", "again"), 0);
    ASSERT_EQ(kelv_playlist_assign("f", "P"), 0);
    ASSERT_NE(kelv_bookmark_add_point("f", 1, "b"), nullptr);
    EXPECT_EQ(kelv_bookmark_count("f"), 1);
}

TEST_F(Resets, ResetContainerDropsOneContainer) {
    fill();
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    EventLog log;
    log.attach();
    // A null container means settings, and the event carries that resolved name.
    ASSERT_EQ(kelv_reset_container(0, nullptr), 0);
    ASSERT_EQ(kelv_reset_container(1, "c"), 0);
    EXPECT_EQ(log.events,
              (std::vector<Event>{{0, "settings", "(null)", 3}, {1, "c", "(null)", 3}}));
    EXPECT_EQ(kelv_container_count(0), 1);
    EXPECT_EQ(s(kelv_container_at(0, 0)), "delayContainer");
    EXPECT_EQ(kelv_container_count(1), 0);
    // The container itself is gone, not merely emptied, so a second reset finds nothing to drop.
    EXPECT_EQ(kelv_reset_container(1, "c"), KELV_ERR_NO_SUCH_CONTAINER);
    EXPECT_EQ(last_error(), "no container 'c'");
}

TEST_F(Resets, ClearWhereWalksFromTheLastKey) {
    // The keys are chosen around the prefix ab: xab has it in the wrong place, ABc in the wrong
    // case, and a is too short. Only abc, ab and abd match, and they are removed in reverse order
    // of insertion: abd, ab, abc.
    for (const char *k : {"abc", "xab", "ab", "a", "ABc", "abd"})
        ASSERT_EQ(kelv_set_i64(1, "c", k, 1), 0);
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    EventLog log;
    log.attach();
    EXPECT_EQ(kelv_clear_where(1, "c", "ab"), 3);
    EXPECT_EQ(log.events,
              (std::vector<Event>{{1, "c", "abd", 2}, {1, "c", "ab", 2}, {1, "c", "abc", 2}}));
    // The keys that stay keep their relative order although neighbours between them were removed.
    EXPECT_EQ(keys(1, "c"), (std::vector<std::string>{"xab", "a", "ABc"}));
    log.clear();
    // A call that matches nothing returns 0 and sends no event.
    EXPECT_EQ(kelv_clear_where(1, "c", "abcd"), 0);
    EXPECT_TRUE(log.events.empty());
    // Clearing every key removes the container too.
    EXPECT_EQ(kelv_clear_where(1, "c", "x"), 1);
    EXPECT_EQ(kelv_clear_where(1, "c", "A"), 1);
    EXPECT_EQ(kelv_clear_where(1, "c", "a"), 1);
    EXPECT_EQ(kelv_container_count(1), 0);
    // The container no longer exists, and clearing it still returns 0, where kelv_reset_container
    // would report an error.
    EXPECT_EQ(kelv_clear_where(1, "c", "a"), 0);
}

TEST_F(Resets, ClearWhereOfAWholeContainer) {
    for (const char *k : {"k1", "k2", "k3"}) ASSERT_EQ(kelv_set_str(0, nullptr, k, "v"), 0);
    // Holds a key that matches the same prefix in another container, to show that the clearing
    // stays within the one named.
    ASSERT_EQ(kelv_set_str(0, "other", "k1", "v"), 0);
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    EventLog log;
    log.attach();
    EXPECT_EQ(kelv_clear_where(0, nullptr, "k"), 3);
    EXPECT_EQ(log.events,
              (std::vector<Event>{
                  {0, "settings", "k3", 2}, {0, "settings", "k2", 2}, {0, "settings", "k1", 2}}));
    EXPECT_EQ(kelv_container_count(0), 1);
    EXPECT_EQ(s(kelv_container_at(0, 0)), "other");
}

// A callback that reads during clear_where sees each removal whole, as the
// same removal by kelv_remove shows it: the key that empties the container
// takes the container with it, so no dump shows an empty container.
TEST_F(Resets, ClearWhereEventsSeeEachRemovalWhole) {
    // Records, at each event, the container count, the key count and the full dump, so a
    // half-finished removal would differ in at least one of them.
    struct Seen {
        std::vector<std::string> views;
        static void cb(void *user, int32_t scope, const char *c, const char *k, int32_t) {
            static_cast<Seen *>(user)->views.push_back(
                std::string(k) + " containers=" + std::to_string(kelv_container_count(scope)) +
                " keys=" + std::to_string(kelv_key_count(scope, c)) + " " +
                s(kelv_dump_json(scope)));
        }
    };
    auto fill_c = [] {
        for (const char *k : {"a1", "a2"}) ASSERT_EQ(kelv_set_i64(1, "c", k, 1), 0);
    };
    // Filled before the callback is set, so the views contain removals only.
    fill_c();
    Seen by_remove;
    kelv_set_change_cb(&Seen::cb, &by_remove);
    // Removes the last key first, which is the order kelv_clear_where uses; the two lists of views
    // can then be compared entry by entry.
    ASSERT_EQ(kelv_remove(1, "c", "a2"), 0);
    ASSERT_EQ(kelv_remove(1, "c", "a1"), 0);
    // Detached before the refill, or the two sets would be added to by_remove.views and spoil the
    // comparison.
    kelv_set_change_cb(nullptr, nullptr);
    ASSERT_EQ(by_remove.views.size(), 2u);
    EXPECT_NE(by_remove.views[1].find("a1 containers=0 keys=0 "), std::string::npos);

    fill_c();
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    Seen by_clear;
    kelv_set_change_cb(&Seen::cb, &by_clear);
    EXPECT_EQ(kelv_clear_where(1, "c", "a"), 2);
    kelv_set_change_cb(nullptr, nullptr);
    EXPECT_EQ(by_clear.views, by_remove.views);
    EXPECT_EQ(kelv_container_count(1), 0);
}

TEST_F(Resets, PlaylistsResetKeepsBookmarks) {
    fill();
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_playlists_reset(), 0);
    // The event names PlaylistService in scope 1, a name for the record group and not a container
    // that fill() created.
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "PlaylistService", "(null)", 3}}));
    EXPECT_EQ(kelv_playlist_count(), 0);
    EXPECT_EQ(kelv_playlist_of("f"), nullptr);
    EXPECT_EQ(kelv_playlist_member_count("P"), 0);
    // The bookmark belongs to the same item f that lost its playlist, so the reset must not drop
    // everything tied to that item.
    EXPECT_EQ(kelv_bookmark_count("f"), 1);
    EXPECT_EQ(kelv_bookmark_start_ms("b"), 5);
    EXPECT_EQ(kelv_key_count(1, "c"), 1);
}

TEST_F(Resets, FavouritesResetNeedsThePhrase) {
    fill();
    // With a second favourite, a reset that dropped only one entry would leave a count of 1.
    ASSERT_EQ(kelv_fav_add("tok2", "", ""), 0);
    ASSERT_EQ(kelv_arm_destructive(1), 0);
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE), 0);
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "FutureAccessList", "(null)", 3}}));
    EXPECT_EQ(kelv_fav_count(nullptr), 0);
    EXPECT_EQ(kelv_fav_contains("tok"), 0);
    // Item properties and the typed containers share scope 0 with the favourites but are kept.
    EXPECT_EQ(s(kelv_item_prop_get("item", "p")), "v");
    EXPECT_EQ(kelv_container_count(0), 2);
}

TEST_F(Resets, OnlyClearWhereAllocates) {
    // Starts from an empty store each time and arms last, because the shutdown switches arming off
    // and an unarmed call would be refused before doing any work.
    auto setup = [] {
        kelv_shutdown();
        fill();
        kelv_arm_destructive(1);
    };
    // Called only if an operation meets a failed allocation, which for these resets is itself the
    // test failure.
    auto none = [](int32_t) { ADD_FAILURE() << "an allocation was made"; };
    for (int mode : {0, 1}) {
        EXPECT_EQ(sweep_alloc_failures(setup, [] { return kelv_reset_scope(0); }, none, {mode}), 0);
        EXPECT_EQ(sweep_alloc_failures(setup, [] { return kelv_reset_scope(1); }, none, {mode}), 0);
        EXPECT_EQ(
            sweep_alloc_failures(setup, [] { return kelv_reset_container(1, "c"); }, none, {mode}),
            0);
        EXPECT_EQ(sweep_alloc_failures(setup, kelv_playlists_reset, none, {mode}), 0);
        EXPECT_EQ(sweep_alloc_failures(
                      setup, [] { return kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE); },
                      none, {mode}),
                  0);
    }
}

// clear_where allocates only before its first removal (its copies of the
// caller's texts): a failed allocation removes nothing and reports nothing,
// and what it releases leaves no block behind.
TEST_F(Resets, ClearWhereFailsOnlyBeforeItsFirstRemoval) {
    // Matching and other keys alternate, so the removals must step over q and r instead of cutting
    // off one block at the end.
    const std::vector<std::string> all = {"p1", "q", "p2", "p3", "r", "p4"};
    auto setup = [&] {
        kelv_shutdown();
        for (const std::string &k : all) ASSERT_EQ(kelv_set_i64(1, "c", k.c_str(), 1), 0);
        ASSERT_EQ(kelv_fav_add("tok", "", ""), 0);
        kelv_arm_destructive(1);
    };
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // Reset for each mode, since the expected two failures are counted per sweep.
        int failures = 0;
        auto op = [&] { return kelv_clear_where(1, "c", "p"); };
        auto check = [&](int32_t rc) {
            ++failures;
            EXPECT_EQ(rc, KELV_ERR_OOM);
            EXPECT_EQ(last_error(), "out of memory");
        };
        // The sweep itself holds the store, the events and the blocks to
        // what they were.
        long seen = sweep_alloc_failures(setup, op, check, {mode, false});
        EXPECT_GT(seen, 0);
        EXPECT_EQ(failures, 2);  // the copies of the container name and the prefix
    }
    // The sweep has already run the operation on this store, so the successful run below needs it
    // filled and armed afresh.
    setup();
    EventLog log;
    log.attach();
    EXPECT_EQ(kelv_clear_where(1, "c", "p"), 4);
    // Reverse insertion order again, p4 down to p1, with q and r passed over.
    const std::vector<Event> want = {
        {1, "c", "p4", 2}, {1, "c", "p3", 2}, {1, "c", "p2", 2}, {1, "c", "p1", 2}};
    EXPECT_EQ(log.events, want);
    EXPECT_EQ(keys(1, "c"), (std::vector<std::string>{"q", "r"}));
    kelv_set_change_cb(nullptr, nullptr);
    // Must come before the block count: q, r and the favourite are still stored and would be
    // counted as live.
    kelv_shutdown();
    EXPECT_EQ(kelvtest_live_blocks(), 0);
}
