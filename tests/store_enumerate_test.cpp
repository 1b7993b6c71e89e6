// Removal of single values and enumeration of containers and keys by position.
#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/numbered.h"

// Checks that keys and containers are listed by position in the order they were first stored, and
// that removals close the gaps without disturbing the rest. The two helpers read a whole listing
// through the count and position calls, and the tests compare it with an expected list, in the
// longer tests one kept up to date alongside the store. Other tests cover refused removals,
// positions out of range, and which queries leave a message. The last one repeats storing and
// removing with all keys sharing one hash, where lookups are hardest.
class Enumerate : public StoreTest {
  protected:
    // The names are copied into strings, so the list stays usable after later changes to the
    // store. An error code from the count is expected to be negative only by the loop's reading of
    // it: with n below 1 the list is empty.
    std::vector<std::string> keys(int32_t scope, const char *container) {
        std::vector<std::string> out;
        int32_t n = kelv_key_count(scope, container);
        for (int32_t i = 0; i < n; ++i) out.push_back(s(kelv_key_at(scope, container, i)));
        return out;
    }
    std::vector<std::string> containers(int32_t scope) {
        std::vector<std::string> out;
        int32_t n = kelv_container_count(scope);
        for (int32_t i = 0; i < n; ++i) out.push_back(s(kelv_container_at(scope, i)));
        return out;
    }
    using Names = std::vector<std::string>;
};

TEST_F(Enumerate, KeysKeepFirstInsertionOrderAndCloseUpAfterRemoval) {
    for (const char *k : {"k1", "k2", "k3"}) ASSERT_EQ(kelv_set_i64(0, "c", k, 1), 0);
    // Replacing a value, even with one of another type, keeps the key's position.
    ASSERT_EQ(kelv_set_str(0, "c", "k1", "replaced"), 0);
    EXPECT_EQ(keys(0, "c"), (Names{"k1", "k2", "k3"}));
    ASSERT_EQ(kelv_remove(0, "c", "k2"), 0);
    EXPECT_EQ(keys(0, "c"), (Names{"k1", "k3"}));
    // A key that was removed counts as new when it is stored again, so k2 now comes last.
    ASSERT_EQ(kelv_set_i64(0, "c", "k2", 2), 0);
    EXPECT_EQ(keys(0, "c"), (Names{"k1", "k3", "k2"}));
    EXPECT_EQ(kelv_key_count(1, "c"), 0) << "scopes are independent";
}

TEST_F(Enumerate, ContainersComeAndGoWithTheirKeys) {
    ASSERT_EQ(kelv_set_i64(1, "a", "k", 1), 0);
    ASSERT_EQ(kelv_set_i64(1, nullptr, "k", 1), 0);
    // This creates delayContainer in LOCAL, between two ROAMING containers, and so must not show
    // up in the ROAMING list.
    ASSERT_EQ(kelv_delay_set("d", 3), 0);
    ASSERT_EQ(kelv_set_i64(1, "b", "k", 1), 0);
    EXPECT_EQ(containers(1), (Names{"a", "settings", "b"}));
    EXPECT_EQ(containers(0), (Names{"delayContainer"}));

    // The log is attached after the stores above, so the first event it holds is that of the
    // removal.
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_remove(1, "a", "k"), 0);
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "a", "k", 2}}))
        << "one event, none for the container";
    EXPECT_EQ(containers(1), (Names{"settings", "b"}));
    int64_t v;
    EXPECT_EQ(kelv_get_i64(1, "a", "k", &v), KELV_ERR_NO_SUCH_CONTAINER);
    // The failed lookup just before leaves a message, so the empty text expected below shows that
    // the count has cleared it.
    EXPECT_EQ(kelv_key_count(1, "a"), 0);
    EXPECT_EQ(last_error(), "") << "a missing container counts 0 without a message";
    ASSERT_EQ(kelv_set_i64(1, "a", "k", 1), 0);
    EXPECT_EQ(containers(1), (Names{"settings", "b", "a"}));
    EXPECT_EQ(kelv_remove(1, nullptr, "k"), 0);
    EXPECT_EQ(log.events.back(), (Event{1, "settings", "k", 2}));
}

TEST_F(Enumerate, RefusedRemovalsChangeNothing) {
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    EventLog log;
    log.attach();
    struct Case {
        int32_t scope;
        const char *container;
        const char *key;
        int32_t code;
        const char *message;
    };
    // The first row has a bad scope, an empty container and a null key at once, and expects the
    // scope message: the scope is checked first. A null container stands for "settings", as the
    // message in its row shows.
    const std::vector<Case> cases = {
        {2, "", nullptr, KELV_ERR_INVALID_ARG, "scope must be 0 (LOCAL) or 1 (ROAMING)"},
        {-1, "c", "k", KELV_ERR_INVALID_ARG, "scope must be 0 (LOCAL) or 1 (ROAMING)"},
        {0, "", "k", KELV_ERR_INVALID_ARG, "container is empty"},
        {0, "\xC0\x80", "k", KELV_ERR_INVALID_ARG, "container is not valid UTF-8"},
        {0, "c", nullptr, KELV_ERR_INVALID_ARG, "key is NULL"},
        {0, "c", "", KELV_ERR_INVALID_ARG, "key is empty"},
        {0, "nope", "k", KELV_ERR_NO_SUCH_CONTAINER, "no container 'nope'"},
        {0, nullptr, "k", KELV_ERR_NO_SUCH_CONTAINER, "no container 'settings'"},
        {1, "c", "k", KELV_ERR_NO_SUCH_CONTAINER, "no container 'c'"},
        {0, "c", "zz", KELV_ERR_NO_SUCH_KEY, "no key 'zz'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(kelv_remove(c.scope, c.container, c.key), c.code);
        EXPECT_EQ(last_error(), c.message);
    }
    // Checked once after all the rows, as a single event or a lost key from any of them would
    // still show here.
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(keys(0, "c"), (Names{"k"}));
}

TEST_F(Enumerate, CountAndPositionQueriesOutOfRange) {
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    EXPECT_EQ(kelv_key_count(5, "c"), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "bad scope");
    EXPECT_EQ(kelv_key_count(0, ""), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "container is empty");
    EXPECT_EQ(kelv_container_count(2), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "bad scope");

    int64_t v;
    ASSERT_EQ(kelv_get_i64(0, "c", "zz", &v), KELV_ERR_NO_SUCH_KEY);  // leaves "no key 'zz'"
    // With one key stored, position 0 is the only valid one, and 1 is the first past the end.
    // These seven queries, even those with a bad scope, return null and must leave the message of
    // the failed lookup in place.
    EXPECT_EQ(kelv_key_at(0, "c", -1), nullptr);
    EXPECT_EQ(kelv_key_at(0, "c", 1), nullptr);
    EXPECT_EQ(kelv_key_at(0, "other", 0), nullptr);
    EXPECT_EQ(kelv_key_at(-1, "c", 0), nullptr);
    EXPECT_EQ(kelv_container_at(2, 0), nullptr);
    EXPECT_EQ(kelv_container_at(0, 1), nullptr);
    EXPECT_EQ(kelv_container_at(0, INT32_MIN), nullptr);
    EXPECT_EQ(last_error(), "no key 'zz'");
    EXPECT_EQ(kelv_key_at(0, nullptr, 0), nullptr);
    // Text that is not valid UTF-8 is the exception among the position queries: it does replace
    // the message.
    EXPECT_EQ(kelv_key_at(0, "\xFF", 0), nullptr);
    EXPECT_EQ(last_error(), "container is not valid UTF-8");
    EXPECT_EQ(s(kelv_key_at(0, "c", 0)), "k");
}

TEST_F(Enumerate, ManyKeysEnumerateInOrderAcrossRemovals) {
    // Enough keys to grow the index several times, with removals between.
    Names want;
    for (int i = 0; i < 100; ++i) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(kelv_set_i64(1, "big", k.c_str(), i), 0);
        want.push_back(k);
    }
    // This removes key0, key3 and so on up to key99, 34 keys in all, and leaves 66. Erasing from
    // the list keeps the order of the others, as the store must.
    for (int i = 0; i < 100; i += 3) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(kelv_remove(1, "big", k.c_str()), 0);
        want.erase(std::find(want.begin(), want.end(), k));
    }
    EXPECT_EQ(keys(1, "big"), want);
    for (const std::string &k : want) {
        // The value stored under a key is the number in its name, so a lookup that lands on
        // another key's entry is noticed. Starting from -1 exposes a call that reports success
        // without writing.
        int64_t v = -1;
        ASSERT_EQ(kelv_get_i64(1, "big", k.c_str(), &v), 0) << k;
        EXPECT_EQ("key" + std::to_string(v), k);
    }
    // Taking away the last key also drops the container, which is why the count ends at 0.
    while (!want.empty()) {
        ASSERT_EQ(kelv_remove(1, "big", want.back().c_str()), 0);
        want.pop_back();
    }
    EXPECT_EQ(kelv_container_count(1), 0);
}

TEST_F(Enumerate, KeysStoredAndRemovedAgainAndAgainStayFoundInOrder) {
    // A key stored again takes over a slot a removal left, possibly another
    // key's; with one hash for every key, every slot is on every key's way.
    for (const int flat : {0, 1}) {
        SCOPED_TRACE(flat ? "one hash for every key" : "keys hashed apart");
        kelvtest_flat_hash(flat);
        Names want;
        // Storing and noting the key belong together: the list matches the store only if this is
        // used for keys not held at the moment, since a replaced key would keep its old position.
        auto store = [&](const std::string &k, int64_t v) {
            ASSERT_EQ(kelv_set_i64(0, "c", k.c_str(), v), 0);
            want.push_back(k);
        };
        for (int i = 0; i < 40; ++i) store(numbered("k", i), i);
        for (int round = 0; round < 600; ++round) {
            // Each round also stores and removes an extra key, which leaves a freed slot behind
            // just before the round's own key is stored or removed.
            ASSERT_EQ(kelv_set_i64(0, "c", "undone", round), 0);
            ASSERT_EQ(kelv_remove(0, "c", "undone"), 0);
            // 7 and 60 share no factor, so every 60 rounds visit each of k0 to k59 once; round 9,
            // for example, gives 63 % 60, which is k3. Each visit switches a key between held and
            // removed. After 600 rounds each key has had ten visits, so k0 to k39 are held again,
            // in a new order.
            const std::string k = numbered("k", round * 7 % 60);
            auto at = std::find(want.begin(), want.end(), k);
            if (at == want.end()) {
                store(k, round * 7 % 60);
            } else {
                ASSERT_EQ(kelv_remove(0, "c", k.c_str()), 0);
                want.erase(at);
            }
        }
        EXPECT_EQ(keys(0, "c"), want);
        // All 60 names are looked up, because a removed key must be reported as missing even when
        // the search passes over other keys' slots.
        for (int i = 0; i < 60; ++i) {
            const std::string k = numbered("k", i);
            const bool held = std::find(want.begin(), want.end(), k) != want.end();
            int64_t v = -1;
            EXPECT_EQ(kelv_get_i64(0, "c", k.c_str(), &v), held ? 0 : KELV_ERR_NO_SUCH_KEY) << k;
            if (held) {
                EXPECT_EQ(v, i) << k;
            }
        }
        EXPECT_EQ(kelv_has(0, "c", "undone"), 0);
        kelvtest_flat_hash(0);
        // Emptying the scope lets the second pass build its container from nothing under the other
        // hash.
        ASSERT_EQ(kelv_arm_destructive(1), 0);
        ASSERT_EQ(kelv_reset_scope(0), 0);
    }
}
