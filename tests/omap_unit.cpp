// The ordered map, the string list, the warning list and the returned-text
// slot, driven directly: their sizes and released storage are invisible
// through the exported functions.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/error.h"
#include "base/kelv_testing.h"
#include "base/text.h"
#include "core/returned.h"
#include "kelv.h"
#include "omap/omap.h"
#include "support/numbered.h"

using namespace kelv;

namespace {
std::vector<void *> g_released;
void record_release(Arena *, void *v) { g_released.push_back(v); }

// A map whose values are plain tags; releases are recorded, not freed.
class Map : public ::testing::Test {
  protected:
    omap m;
    void SetUp() override {
        kelvtest_fail_alloc(0, 0);
        g_released.clear();
        om_init(&m, record_release);
    }
    void TearDown() override {
        kelvtest_fail_alloc(0, 0);
        om_free(&m);
        EXPECT_EQ(kelvtest_live_blocks(), 0) << "map storage leaked";
    }
    static void *tag(intptr_t n) { return reinterpret_cast<void *>(n); }
    void put_keys(int from, int to) {
        for (int i = from; i <= to; ++i) ASSERT_EQ(om_put(&m, numbered("k", i).c_str(), tag(i)), 0);
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (int32_t i = 0; i < om_count(&m); ++i) out.push_back(om_at(&m, i)->key());
        return out;
    }
};

struct Shape {
    int32_t used, cap, count, index_size;
    bool operator==(const Shape &o) const {
        return used == o.used && cap == o.cap && count == o.count && index_size == o.index_size;
    }
};
std::ostream &operator<<(std::ostream &os, const Shape &s) {
    return os << "{used " << s.used << ", cap " << s.cap << ", count " << s.count << ", index "
              << s.index_size << "}";
}
Shape shape(const omap &m) { return {m.used, m.cap, m.count, m.index_size}; }

// Every live entry is filed once, in a slot its probe reaches (no empty slot
// between its home slot and it), under its address and the top 16 bits of
// its hash, and knows its own position (where its hash and slot lie). Every
// other occupied slot is a tombstone, which stays until the next rebuild or
// until a new entry takes it over, or leads to an entry removed by place,
// which stays until the next rebuild.
void expect_index_files_every_entry(const omap &m) {
    std::map<const om_entry *, int> filed;
    for (int32_t pos = 0; pos < m.used; ++pos)
        if (const om_entry *e = m.entries[pos].entry) {
            EXPECT_EQ(e->pos, pos);
            EXPECT_NE(m.entries[pos].hash, 0u);
            filed[e] = 0;
        }
    if (!m.index) return;
    uint32_t mask = (uint32_t)m.index_size - 1;
    int32_t occupied = 0;
    for (uint32_t s = 0; s <= mask; ++s) {
        om_slot word = m.index[s];
        if (word == 0) continue;
        ++occupied;
        const auto *e = reinterpret_cast<const om_entry *>((uintptr_t)(word & ((1ull << 48) - 1)));
        if ((uintptr_t)e == 1) continue;      // a tombstone
        if (e->len >= 0xFFFFFFFEu) continue;  // removed by place, until the next fill
        ASSERT_EQ(filed.count(e), 1u) << "slot " << s << " leads to no live entry";
        ++filed[e];
        const uint32_t hash = m.entries[e->pos].hash;
        EXPECT_EQ(m.entries[e->pos].slot, s) << "entry " << e->pos << " names another slot";
        EXPECT_EQ(word >> 48, hash >> 16) << "slot " << s;
        for (uint32_t t = hash & mask; t != s; t = (t + 1) & mask)
            ASSERT_NE(m.index[t], 0u) << "slot " << s << " is past an empty slot";
    }
    EXPECT_LE(occupied, m.used) << "more slots taken than positions used";
    for (const auto &[e, times] : filed) EXPECT_EQ(times, 1) << "entry " << e->pos;
}

// `len` bytes of 'a' with `bytes` put at `at`, built by appends.
std::string placed(size_t len, size_t at, const char *bytes) {
    std::string s(at, 'a');
    s.append(bytes);
    s.append(len - s.size(), 'a');
    return s;
}
}  // namespace

TEST_F(Map, NewMapIsEmptyAndReadsAllocateNothing) {
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(om_count(&m), 0);
    EXPECT_EQ(om_get(&m, "k"), nullptr);
    EXPECT_EQ(om_has(&m, "k"), 0);
    EXPECT_EQ(om_at(&m, 0), nullptr);
    EXPECT_EQ(om_del(&m, "k"), 0);
    EXPECT_EQ(kelvtest_alloc_seen(), 0);
    EXPECT_EQ(m.entries, nullptr);
    EXPECT_EQ(m.index, nullptr);
}

TEST_F(Map, IndexAndEntriesGrowAtTheGivenCounts) {
    struct Step {
        int keys;
        Shape after;
    };
    const Step steps[] = {
        {1, {1, 8, 1, 0}},      {8, {8, 8, 8, 0}},      {9, {9, 16, 9, 32}},
        {16, {16, 16, 16, 32}}, {17, {17, 32, 17, 64}},
    };
    int done = 0;
    for (const Step &st : steps) {
        put_keys(done + 1, st.keys);
        done = st.keys;
        EXPECT_EQ(shape(m), st.after) << "after " << st.keys << " keys";
    }
    for (int i = 1; i <= 17; ++i) EXPECT_EQ(om_get(&m, numbered("k", i).c_str()), tag(i));
}

TEST_F(Map, ReplacingKeepsPositionAndReleasesOnlyADifferentValue) {
    put_keys(1, 3);
    ASSERT_EQ(om_put(&m, "k2", tag(20)), 0);
    EXPECT_EQ(g_released, std::vector<void *>{tag(2)});
    ASSERT_EQ(om_put(&m, "k2", tag(20)), 0);
    EXPECT_EQ(g_released.size(), 1u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(om_count(&m), 3);
    EXPECT_EQ(om_get(&m, "k2"), tag(20));
    ASSERT_EQ(om_put(&m, "null", nullptr), 0);
    EXPECT_EQ(om_has(&m, "null"), 1);
    EXPECT_EQ(om_get(&m, "null"), nullptr);
}

TEST_F(Map, CompactsAtTheEighthOfTenDeletions) {
    put_keys(1, 10);
    for (int i = 1; i <= 7; ++i) {
        ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
        EXPECT_EQ(m.used, 10) << "no compaction after deletion " << i;
    }
    ASSERT_EQ(om_del(&m, "k8"), 1);
    EXPECT_EQ(shape(m), (Shape{2, 16, 2, 0})) << "tiny again: no index";
    EXPECT_STREQ(m.entries[0].entry->key(), "k9");
    EXPECT_STREQ(om_at(&m, 0)->key(), "k9");
    EXPECT_EQ(om_get(&m, "k10"), tag(10));
    EXPECT_EQ(g_released.size(), 8u);
}

TEST_F(Map, PositionalAccessPassesDeadEntriesWithoutMovingAny) {
    put_keys(1, 5);
    ASSERT_EQ(om_del(&m, "k2"), 1);
    EXPECT_EQ(om_at(&m, 4), nullptr);
    EXPECT_EQ(om_at(&m, -1), nullptr);
    EXPECT_STREQ(om_at(&m, 0)->key(), "k1");
    EXPECT_EQ(m.rank, nullptr) << "no ranks needed before the first dead entry";
    EXPECT_STREQ(om_at(&m, 1)->key(), "k3");
    EXPECT_STREQ(om_at(&m, 3)->key(), "k5");
    EXPECT_EQ(m.used, 5);
    ASSERT_EQ(om_put(&m, "k2", tag(2)), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"k1", "k3", "k4", "k5", "k2"}));
}

TEST_F(Map, WithoutMemoryForRanksPositionalAccessCompacts) {
    put_keys(1, 5);
    ASSERT_EQ(om_del(&m, "k2"), 1);
    kelvtest_fail_alloc(1, 1);
    EXPECT_STREQ(om_at(&m, 1)->key(), "k3");
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(m.used, 4);
    EXPECT_EQ(keys(), (std::vector<std::string>{"k1", "k3", "k4", "k5"}));
}

TEST_F(Map, FailedGrowthWithRanksChangesNoBlockCount) {
    put_keys(1, 16);
    ASSERT_EQ(om_del(&m, "k1"), 1);
    ASSERT_STREQ(om_at(&m, 3)->key(), "k5");  // ranks built
    for (int i = 2; i <= 13; ++i) ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
    ASSERT_EQ(m.used, 3) << "compacted, ranks kept";
    put_keys(17, 29);
    ASSERT_EQ(shape(m), (Shape{16, 16, 16, 32}));
    // Full: the next key needs its copy, a new index, more ranks and more
    // entries.
    for (long nth = 1; nth <= 4; ++nth) {
        long live = kelvtest_live_blocks();
        kelvtest_fail_alloc(nth, 0);
        EXPECT_EQ(om_put(&m, "k30", tag(30)), KELV_ERR_OOM) << nth;
        kelvtest_fail_alloc(0, 0);
        EXPECT_EQ(kelvtest_live_blocks(), live) << nth;
        EXPECT_EQ(shape(m), (Shape{16, 16, 16, 32}));
    }
    ASSERT_EQ(om_put(&m, "k30", tag(30)), 0);
    ASSERT_EQ(om_del(&m, "k14"), 1);
    EXPECT_STREQ(om_at(&m, 0)->key(), "k15");
    EXPECT_STREQ(om_at(&m, 15)->key(), "k30");
}

TEST_F(Map, FailedGrowthWithRanksInAnArenaChangesNoByteOfIt) {
    // In an arena every block is given back by the size its owner states, so
    // a block that grew while the map kept its old capacity would be freed
    // as smaller than it is, and the arena's figures would drift.
    om_free(&m);
    Arena *a = arena_take();
    om_init(&m, record_release, a);
    put_keys(1, 16);
    ASSERT_EQ(om_del(&m, "k1"), 1);
    ASSERT_STREQ(om_at(&m, 3)->key(), "k5");  // ranks built
    for (int i = 2; i <= 13; ++i) ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
    put_keys(17, 29);
    ASSERT_EQ(shape(m), (Shape{16, 16, 16, 32}));
    ASSERT_NE(m.rank, nullptr);
    for (long nth = 1; nth <= 4; ++nth) {
        const size_t live = arena_use(a).live;
        kelvtest_fail_alloc(nth, 0);
        EXPECT_EQ(om_put(&m, "k30", tag(30)), KELV_ERR_OOM) << nth;
        kelvtest_fail_alloc(0, 0);
        EXPECT_EQ(arena_use(a).live, live) << "allocation " << nth;
    }
    ASSERT_EQ(om_put(&m, "k30", tag(30)), 0);
    ASSERT_EQ(om_del(&m, "k14"), 1);
    EXPECT_STREQ(om_at(&m, 15)->key(), "k30");
    om_free(&m);
    EXPECT_EQ(arena_use(a).live, 0u) << "every block given back";
    arena_put_back(a);
    om_init(&m, record_release);
}

TEST_F(Map, PositionsFollowEveryChangeAMapGoesThrough) {
    // Random puts, deletions, moves to the end and reads by position
    // against a plain list, through growth, compaction and tiny maps.
    std::vector<std::string> model;
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int step = 0; step < 20000; ++step) {
        uint32_t op = next(10);
        if (op < 4 || model.empty()) {
            std::string k = numbered("k", next(3000));
            if (std::find(model.begin(), model.end(), k) == model.end()) model.push_back(k);
            ASSERT_EQ(om_put(&m, k.c_str(), tag(1)), 0);
        } else if (op < 7) {
            std::string k = model[next((uint32_t)model.size())];
            model.erase(std::find(model.begin(), model.end(), k));
            ASSERT_EQ(om_del(&m, k.c_str()), 1);
        } else if (op < 8) {
            std::string k = model[next((uint32_t)model.size())];
            model.erase(std::find(model.begin(), model.end(), k));
            model.push_back(k);
            ASSERT_EQ(om_put_last(&m, k.c_str(), tag(2)), 0);
        } else {
            int32_t pos = (int32_t)next((uint32_t)model.size());
            ASSERT_STREQ(om_at(&m, pos)->key(), model[pos].c_str()) << "step " << step;
        }
        ASSERT_EQ(om_count(&m), (int32_t)model.size());
    }
    EXPECT_EQ(keys(), model);
}

TEST_F(Map, DeletingTheLastKeyReleasesAllStorage) {
    put_keys(1, 9);
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
    EXPECT_EQ(shape(m), (Shape{0, 0, 0, 0}));
    EXPECT_EQ(m.entries, nullptr);
    EXPECT_EQ(m.index, nullptr);
    EXPECT_EQ(kelvtest_live_blocks(), 0);
    ASSERT_EQ(om_put(&m, "again", tag(1)), 0);
    EXPECT_EQ(shape(m), (Shape{1, 8, 1, 0}));
}

TEST_F(Map, GrowingIndexCompactsFirstButEntriesGrowFromTheUsedCount) {
    // 16 used slots, full, with some dead: the entry array doubles, and the
    // dead slots are compacted away. When that wins back a good share of
    // the 32-slot index it suffices; one slot won back is too little room,
    // and the index doubles (unless memory is short: the slot then serves).
    struct Case {
        int dead;
        long fail_nth;
        Shape after;
    };
    const Case cases[] = {
        {8, 0, {9, 32, 9, 32}},
        {1, 0, {16, 32, 16, 64}},
        {1, 2, {16, 32, 16, 32}},  // the larger index
        {1, 3, {16, 32, 16, 32}},  // the entries grown beside it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dead) + " dead, allocation " + std::to_string(c.fail_nth));
        om_clear(&m);
        put_keys(1, 16);
        for (int i = 1; i <= c.dead; ++i) ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
        kelvtest_fail_alloc(c.fail_nth, 0);
        ASSERT_EQ(om_put(&m, "k17", tag(17)), 0);
        EXPECT_EQ(kelvtest_alloc_failed(), c.fail_nth ? 1 : 0);
        kelvtest_fail_alloc(0, 0);
        EXPECT_EQ(shape(m), c.after);
        EXPECT_EQ(keys().front(), numbered("k", c.dead + 1));
        EXPECT_EQ(keys().back(), "k17");
        expect_index_files_every_entry(m);
    }
}

TEST_F(Map, AKeyStoredAndRemovedAgainAndAgainKeepsOneSlot) {
    // Room for hundreds of insertions before the index is rebuilt: each
    // store of the key takes back the slot its removal left, so its chain
    // stays short (a chain past 128 slots would turn the map to SipHash).
    put_keys(1, 600);
    for (int round = 0; round < 400; ++round) {
        ASSERT_EQ(om_put(&m, "undone", tag(601)), 0);
        ASSERT_EQ(om_put_last(&m, "k1", tag(1)), 0);
        ASSERT_EQ(om_del(&m, "undone"), 1);
    }
    EXPECT_EQ(m.strong, 0);
    EXPECT_EQ(om_has(&m, "undone"), 0);
    for (int i = 1; i <= 600; ++i) EXPECT_EQ(om_get(&m, numbered("k", i).c_str()), tag(i));
    EXPECT_EQ(keys().back(), "k1");
    expect_index_files_every_entry(m);
}

TEST_F(Map, AMapThatLostMostOfItsKeysCompactsIntoASmallerIndex) {
    // 600 keys down to 10: compactions at 149 and 37 live entries, each
    // into an index of their size; when memory is short, the one there was.
    for (const bool short_of_memory : {false, true}) {
        SCOPED_TRACE(short_of_memory ? "no memory" : "memory");
        om_clear(&m);
        put_keys(1, 600);
        kelvtest_fail_alloc(short_of_memory ? 1 : 0, 1);
        for (int i = 600; i > 10; --i) ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
        kelvtest_fail_alloc(0, 0);
        EXPECT_EQ(shape(m), (Shape{37, 1024, 10, short_of_memory ? 2048 : 128}));
        for (int i = 1; i <= 600; ++i)
            EXPECT_EQ(om_get(&m, numbered("k", i).c_str()), i <= 10 ? tag(i) : nullptr) << i;
        expect_index_files_every_entry(m);
    }
}

TEST_F(Map, UndoingTheInsertionThatBuiltTheIndexGivesBackEveryBlock) {
    put_keys(1, 8);
    long live = kelvtest_live_blocks();
    ASSERT_EQ(om_put(&m, "k9", tag(9)), 0);
    EXPECT_NE(m.index, nullptr);
    ASSERT_EQ(om_del(&m, "k9"), 1);
    EXPECT_EQ(m.index, nullptr);
    EXPECT_EQ(kelvtest_live_blocks(), live);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(om_get(&m, numbered("k", i).c_str()), tag(i));
}

TEST_F(Map, KeysCollidingUnderTheFastHashTurnTheMapToSipHash) {
    om_testing_flat_hash(1);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(om_put(&m, numbered("k", i).c_str(), tag(i + 1)), 0);
    EXPECT_EQ(m.strong, 1);
    om_testing_flat_hash(0);
    // Keys hashed either way are found; order and deletion are as ever.
    for (int i = 0; i < 400; ++i) EXPECT_EQ(om_get(&m, numbered("k", i).c_str()), tag(i + 1)) << i;
    om_testing_flat_hash(1);
    EXPECT_EQ(om_get(&m, "k7"), tag(8));
    ASSERT_EQ(om_del(&m, "k0"), 1);
    ASSERT_EQ(om_put_last(&m, "k1", tag(2)), 0);
    om_testing_flat_hash(0);
    EXPECT_EQ(om_has(&m, "k0"), 0);
    EXPECT_EQ(keys().front(), "k2");
    EXPECT_EQ(keys().back(), "k1");
    EXPECT_EQ(om_count(&m), 399);
}

TEST_F(Map, KeysOfOneHashAndLengthAreToldApartByEveryByte) {
    // All keys hash alike, so only the comparison of lengths and bytes
    // separates them: a byte changed at each place of every length, in the
    // tiny form and with an index (keys of blocks of their own size, so
    // that ASan sees any read past a key).
    om_testing_flat_hash(1);
    for (size_t len = 0; len <= 40; ++len) {
        for (size_t at = 0; at < (len ? len : 1); ++at) {
            om_clear(&m);
            std::vector<std::string> texts = {std::string(len, 'a'), std::string(len + 1, 'a')};
            if (len) texts.push_back(placed(len, at, "b"));
            for (size_t i = 0; i < texts.size(); ++i)
                ASSERT_EQ(om_put(&m, texts[i].c_str(), tag((intptr_t)i + 1)), 0);
            for (int pad = 0; pad < (len % 2 ? 10 : 0); ++pad)
                ASSERT_EQ(om_put(&m, numbered("pad", pad).c_str(), tag(100)), 0);
            for (size_t i = 0; i < texts.size(); ++i) {
                std::unique_ptr<char[]> exact(new char[texts[i].size() + 1]);
                memcpy(exact.get(), texts[i].c_str(), texts[i].size() + 1);
                EXPECT_EQ(om_get(&m, exact.get()), tag((intptr_t)i + 1)) << len << " " << at;
            }
            if (len) {
                EXPECT_EQ(om_get(&m, placed(len, at, "c").c_str()), nullptr);
            }
        }
    }
    om_testing_flat_hash(0);
}

TEST_F(Map, TheIndexFilesEveryLiveEntryAtEveryFillItReaches) {
    // Keys go in and every third goes out again, so that dead entries hold
    // positions up to the last one an index takes before it grows; checked
    // at each such brink, under the fast hash and under SipHash (every key
    // colliding turns the map strong).
    for (int flat = 0; flat < 2; ++flat) {
        om_clear(&m);
        om_testing_flat_hash(flat);
        std::set<int> live;
        int brinks = 0;
        for (int i = 0; i < 20000; ++i) {
            ASSERT_EQ(om_put(&m, numbered("k", i).c_str(), tag(i + 1)), 0);
            live.insert(i);
            if (i % 3 == 2) {
                ASSERT_TRUE(om_del(&m, numbered("k", i - 1).c_str()));
                live.erase(i - 1);
            }
            if (!m.index || 2 * (m.used + 1) <= m.index_size) continue;
            ++brinks;
            expect_index_files_every_entry(m);
            for (int k = 0; k <= i; ++k)
                ASSERT_EQ(om_get(&m, numbered("k", k).c_str()),
                          live.count(k) ? tag(k + 1) : nullptr)
                    << "key " << k << " at " << i;
        }
        EXPECT_GE(brinks, 8) << "flat " << flat;
        EXPECT_EQ(m.strong, flat);
        expect_index_files_every_entry(m);
    }
    om_testing_flat_hash(0);
}

TEST_F(Map, ReserveGrowsOnceAndFailsWithoutAChange) {
    put_keys(1, 3);
    om_ref *before = m.entries;
    for (long nth : {1, 2}) {  // the index, then the entries
        kelvtest_fail_alloc(nth, 0);
        EXPECT_EQ(om_reserve(&m, 100), KELV_ERR_OOM) << nth;
        kelvtest_fail_alloc(0, 0);
        EXPECT_EQ(shape(m), (Shape{3, 8, 3, 0}));
        EXPECT_EQ(m.entries, before);
        EXPECT_EQ(kelvtest_live_blocks(), 4);
    }
    ASSERT_EQ(om_reserve(&m, 100), 0);
    EXPECT_EQ(shape(m), (Shape{3, 100, 3, 256}));
    om_ref *entries = m.entries;
    om_slot *index = m.index;
    put_keys(4, 100);
    EXPECT_EQ(m.entries, entries);
    EXPECT_EQ(m.index, index);
    EXPECT_EQ(keys().front(), "k1");
    EXPECT_EQ(om_get(&m, "k100"), tag(100));
}

TEST_F(Map, EntriesKeepTheKeyedHashOfTheirKey) {
    // The hash is keyed per process: equal texts agree, it is never 0, and
    // texts whose FNV-1a hashes collide ("b0ccrhg" hashes to 0 there) are
    // ordinary keys.
    const char *zero_fnv = "b0ccrhg";
    EXPECT_EQ(om_hash(zero_fnv), om_hash(std::string(zero_fnv).c_str()));
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        uint32_t h = om_hash(numbered("key", i).c_str());
        EXPECT_NE(h, 0u);
        seen.insert(h);
    }
    EXPECT_GT(seen.size(), 990u);
    ASSERT_EQ(om_put(&m, zero_fnv, tag(7)), 0);
    EXPECT_EQ(m.entries[0].hash, om_hash(zero_fnv));
    EXPECT_EQ(om_get(&m, zero_fnv), tag(7));
    EXPECT_EQ(om_del(&m, zero_fnv), 1);
}

TEST_F(Map, AKeyHashedOnceFindsWhatItsTextFinds) {
    // Texts of every length around the hash's eight-byte words.
    std::string text;
    for (int len = 1; len <= 40; ++len) {
        text += (char)('a' + len % 26);
        om_key by_length(text.c_str(), text.size());
        EXPECT_EQ(by_length.hash, om_hash(text.c_str())) << len;
        ASSERT_EQ(om_put(&m, by_length, tag(len)), 0);
    }
    std::string copy = text;
    om_key known = om_key::prehashed(copy.c_str(), om_hash(text.c_str()));
    EXPECT_EQ(om_get(&m, known), tag(40));
    EXPECT_EQ(om_get(&m, om_key()), nullptr);  // the empty key is in no map
    EXPECT_EQ(om_has(&m, om_key()), 0);
}

// The lookups check a name and hash it in one pass; the verdict, the
// message and the hash must be check_name's and om_key's for every text.
TEST(NameKey, AgreesWithTheNameCheckAndTheHashOnEveryText) {
    std::vector<std::string> texts;
    const char *const kPlaced[] = {"\x80", "\xFF", "\xC3\xA9", "\xC3", "\x7F", "\xE2\x82\xAC"};
    for (size_t len = 0; len <= 40; ++len) {
        texts.push_back(std::string(len, 'a'));
        for (const char *bytes : kPlaced)
            for (size_t at = 0; at + strlen(bytes) <= len; ++at)
                texts.push_back(placed(len, at, bytes));
    }
    texts.push_back(std::string(kMaxName, 'n'));
    texts.push_back(std::string(kMaxName + 1, 'n'));
    texts.push_back(std::string(kMaxName - 1, 'n') + "\xC3\xA9");
    for (const std::string &t : texts) {
        // Each text in a block of its own size: ASan guards its end.
        std::unique_ptr<char[]> exact(new char[t.size() + 1]);
        memcpy(exact.get(), t.c_str(), t.size() + 1);
        clear_error();
        int32_t want = check_name(exact.get(), "key");
        std::string want_msg = kelv_last_error();
        clear_error();
        om_key key;
        ASSERT_EQ(om_name_key(exact.get(), "key", &key), want) << t.size();
        ASSERT_EQ(kelv_last_error(), want_msg) << t.size();
        if (want != 0) continue;
        EXPECT_EQ(key.text, exact.get());
        EXPECT_EQ(key.len, t.size());
        EXPECT_EQ(key.hash, om_hash(exact.get()));
    }
    om_key untouched;
    EXPECT_EQ(om_name_key(nullptr, "token", &untouched), KELV_ERR_INVALID_ARG);
    EXPECT_STREQ(kelv_last_error(), "token is NULL");
    EXPECT_EQ(untouched.text, nullptr);
}

TEST_F(Map, TheEmptyKeyIsAnOrdinaryKey) {
    ASSERT_EQ(om_put(&m, "", tag(1)), 0);
    EXPECT_EQ(om_get(&m, ""), tag(1));
    EXPECT_STREQ(om_at(&m, 0)->key(), "");
}

TEST_F(Map, FailedPutLeavesEveryBlockAndTheValueAlone) {
    put_keys(1, 8);  // full: the ninth key needs its copy, a new index and more entries
    for (int mode : {0, 1}) {
        for (long nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", allocation " + std::to_string(nth));
            om_ref *entries = m.entries;
            om_slot *index = m.index;
            Shape before = shape(m);
            long live = kelvtest_live_blocks();
            kelvtest_fail_alloc(nth, mode);
            EXPECT_EQ(om_put(&m, "k9", tag(9)), KELV_ERR_OOM);
            EXPECT_EQ(kelvtest_alloc_failed(), 1) << "a put stops at its first failure";
            kelvtest_fail_alloc(0, 0);
            EXPECT_EQ(m.entries, entries);
            EXPECT_EQ(m.index, index);
            EXPECT_EQ(shape(m), before);
            EXPECT_EQ(kelvtest_live_blocks(), live);
            EXPECT_TRUE(g_released.empty());
        }
    }
    ASSERT_EQ(om_put(&m, "k9", tag(9)), 0);
    EXPECT_EQ(om_count(&m), 9);
}

TEST_F(Map, PutLastMovesAPresentKeyToTheEnd) {
    put_keys(1, 3);
    ASSERT_EQ(om_put_last(&m, "k1", tag(10)), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"k2", "k3", "k1"}));
    EXPECT_EQ(om_get(&m, "k1"), tag(10));
    EXPECT_EQ(g_released, std::vector<void *>{tag(1)});
    ASSERT_EQ(om_put_last(&m, "k4", tag(4)), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"k2", "k3", "k1", "k4"}));
    EXPECT_EQ(om_count(&m), 4);
}

TEST_F(Map, AKeysTextStaysWhereItIsWhileTheKeyIsInTheMap) {
    // Lists of a map's keys hold its texts: a move to the end, removals,
    // compaction, growth and the turn to SipHash leave each where it is.
    put_keys(1, 20);
    const char *k5 = om_stored_key(&m, "k5");
    ASSERT_EQ(om_put_last(&m, "k5", tag(50)), 0);
    for (int i = 1; i <= 16; ++i) {
        if (i != 5) {
            ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
        }
    }
    put_keys(21, 300);
    om_testing_flat_hash(1);
    put_keys(301, 500);
    om_testing_flat_hash(0);
    ASSERT_EQ(m.strong, 1);
    EXPECT_EQ(om_stored_key(&m, "k5"), k5);
    EXPECT_EQ(om_get(&m, "k5"), tag(50));
    EXPECT_EQ(keys()[4], "k5");
    expect_index_files_every_entry(m);
}

TEST_F(Map, AKeyRemovedByPlaceIsTheCallersUntilFreed) {
    // Its entry stays where its slot leads until the index is filled again;
    // lookups pass it, and its block is freed once, by whichever of the map
    // and the caller is done last (the fixture checks that none is left).
    put_keys(1, 40);
    char *k40 = om_remove_entry(&m, om_at(&m, 39));
    char *k39 = om_remove_entry(&m, om_at(&m, 38));
    EXPECT_STREQ(k40, "k40");
    EXPECT_EQ(om_get(&m, "k40"), nullptr);
    EXPECT_EQ(om_get(&m, "k39"), nullptr);
    expect_index_files_every_entry(m);
    om_key_free(nullptr, k39);  // before the fill: the map frees it then
    ASSERT_EQ(om_put(&m, "k40", tag(400)), 0);
    EXPECT_EQ(om_get(&m, "k40"), tag(400));
    for (int i = 1; i <= 34; ++i) ASSERT_EQ(om_del(&m, numbered("k", i).c_str()), 1);
    ASSERT_EQ(m.index, nullptr) << "the fills and the index are gone";
    EXPECT_STREQ(k40, "k40");
    long live = kelvtest_live_blocks();
    om_key_free(nullptr, k40);  // after them: the caller's to free
    EXPECT_EQ(kelvtest_live_blocks(), live - 1);
    EXPECT_EQ(keys(), (std::vector<std::string>{"k35", "k36", "k37", "k38", "k40"}));

    // A map emptied by a removal by place hands the last key back whole.
    om_clear(&m);
    put_keys(1, 9);
    char *last = nullptr;
    while (om_count(&m) > 0) {
        om_key_free(nullptr, last);
        last = om_remove_entry(&m, om_at(&m, 0));
    }
    EXPECT_STREQ(last, "k9");
    om_key_free(nullptr, last);
}

TEST_F(Map, FailedPutLastChangesNothing) {
    put_keys(1, 8);
    kelvtest_fail_alloc(1, 1);
    EXPECT_EQ(om_put_last(&m, "k1", tag(10)), KELV_ERR_OOM);
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(keys().front(), "k1");
    EXPECT_EQ(om_get(&m, "k1"), tag(1));
    EXPECT_TRUE(g_released.empty());
}

TEST_F(Map, AfterPrepareTheNextInsertionCannotFail) {
    put_keys(1, 8);
    ASSERT_EQ(om_prepare(&m), 0);
    EXPECT_EQ(shape(m), (Shape{8, 16, 8, 32}));
    char *owned = om_key_copy(nullptr, "k9", 2);
    kelvtest_fail_alloc(1, 1);
    EXPECT_EQ(om_put_key(&m, owned, owned, tag(9)), 0);
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(om_get(&m, "k9"), tag(9));

    // A present key: the copy is freed, the value replaced in place.
    ASSERT_EQ(om_put_key(&m, "k1", om_key_copy(nullptr, "k1", 2), tag(11)), 0);
    EXPECT_EQ(keys().front(), "k1");
    EXPECT_EQ(om_get(&m, "k1"), tag(11));
}

TEST_F(Map, TrimUndoesThePreparationOfAnEmptyMap) {
    ASSERT_EQ(om_prepare(&m), 0);
    EXPECT_EQ(kelvtest_live_blocks(), 1) << "a tiny map has no index";
    om_trim(&m);
    EXPECT_EQ(shape(m), (Shape{0, 0, 0, 0}));
    EXPECT_EQ(kelvtest_live_blocks(), 0);
    put_keys(1, 2);
    om_trim(&m);  // a map with entries keeps them
    EXPECT_EQ(om_count(&m), 2);
    EXPECT_EQ(om_get(&m, "k2"), tag(2));
}

TEST_F(Map, ClearKeepsTheReleaseFunctionAndTheMapUsable) {
    put_keys(1, 3);
    ASSERT_EQ(om_del(&m, "k2"), 1);
    om_clear(&m);
    EXPECT_EQ(g_released, (std::vector<void *>{tag(2), tag(1), tag(3)}));
    EXPECT_EQ(shape(m), (Shape{0, 0, 0, 0}));
    ASSERT_EQ(om_put(&m, "x", tag(5)), 0);
    om_clear(&m);
    EXPECT_EQ(g_released.back(), tag(5));
}

TEST_F(Map, EachVisitsLiveEntriesInOrder) {
    put_keys(1, 4);
    ASSERT_EQ(om_del(&m, "k3"), 1);
    std::vector<std::string> seen;
    om_each(&m, [&](const om_entry &e) { seen.push_back(e.key()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"k1", "k2", "k4"}));
}

TEST(Warnings, CapAtAThousandCutAndClear) {
    kelvtest_fail_alloc(0, 0);
    kelv_warnings_clear();
    std::string long_arg(600, 'w');
    add_warning("first %s", long_arg.c_str());
    for (int i = 1; i < 1005; ++i) add_warning("warning %d", i);
    EXPECT_EQ(kelv_warning_count(), 1000);
    EXPECT_EQ(std::string(kelv_warning(0)), ("first " + long_arg).substr(0, 511));
    EXPECT_STREQ(kelv_warning(999), "warning 999");
    EXPECT_EQ(kelv_warning(-1), nullptr);
    EXPECT_EQ(kelv_warning(1000), nullptr);
    kelv_warnings_clear();
    EXPECT_EQ(kelv_warning_count(), 0);
    EXPECT_EQ(kelv_warning(0), nullptr);

    kelvtest_fail_alloc(1, 0);
    add_warning("lost");
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(kelv_warning_count(), 0);
    add_warning("kept %s", "too");
    EXPECT_STREQ(kelv_warning(0), "kept too");
    kelv_warnings_clear();
    EXPECT_EQ(kelvtest_live_blocks(), 0);
}

TEST(ReturnedText, EachTextReplacesTheLastAndNullKeepsIt) {
    kelvtest_fail_alloc(0, 0);
    const char *a = ret_copy("first");
    ASSERT_STREQ(a, "first");
    EXPECT_EQ(ret_copy(nullptr), nullptr);
    EXPECT_STREQ(a, "first") << "a NULL copy keeps the held text";
    EXPECT_EQ(kelvtest_live_blocks(), 1);
    EXPECT_STREQ(ret_copy(a), "first") << "copying the held text itself is safe";
    EXPECT_STREQ(ret_copy(a + 2), "rst") << "and a part of it";
    // A short text goes into the block already held: nothing to allocate,
    // nothing to fail.
    kelvtest_fail_alloc(1, 1);
    EXPECT_STREQ(ret_copy("second"), "second");
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(kelvtest_live_blocks(), 1);
    // A longer one needs a block of its own, and a failed copy empties the slot.
    const std::string longer(300, 'x');
    kelvtest_fail_alloc(1, 0);
    EXPECT_EQ(ret_copy(longer.c_str()), nullptr);
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(kelvtest_live_blocks(), 0) << "a failed copy empties the slot";
    EXPECT_STREQ(ret_copy(longer.c_str()), longer.c_str());
    // An adopted text is never written over: the next copy frees it.
    ret_adopt(text_copy("owned"));
    kelvtest_fail_alloc(1, 0);
    EXPECT_EQ(ret_copy("o"), nullptr);
    kelvtest_fail_alloc(0, 0);
    EXPECT_EQ(kelvtest_live_blocks(), 0);
    ret_adopt(text_copy("owned"));
    ret_free();
    EXPECT_EQ(kelvtest_live_blocks(), 0);
}

TEST(LastError, FormatsCutsAndClears) {
    std::string big(3000, 'e');
    EXPECT_EQ(set_error(ERR_OOM, "%s", big.c_str()), ERR_OOM);
    EXPECT_EQ(std::string(kelv_last_error()), big.substr(0, 1023));
    const char *buf = kelv_last_error();
    clear_error();
    EXPECT_EQ(kelv_last_error(), buf);
    EXPECT_STREQ(buf, "");
}
