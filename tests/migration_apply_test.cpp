// Applying a migration plan, the marker, and the per-item migration on open:
// what is copied and announced, what is never overwritten, refusals, and
// lack of memory part-way through.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/numbered.h"

namespace {
// The refusal text is compared word for word, so rewording the library's message means changing
// this constant too.
const char *kNotArmed = "kelv_migration_apply needs kelv_arm_destructive(1) (D21/D27)";

// Rebuilds the key that the counter set by kelv_uuid_use_counter gives a bookmark, so that tests
// can name bookmarks they did not key themselves. The number fills the last twelve hex digits:
// bm_key(0x104) ends in 000000000104.
std::string bm_key(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
    return buf;
}

// Both arguments are JSON array text pasted in as they stand, which lets the refusal tests pass
// broken entries. Leaving out the second gives an empty delay side.
std::string plan_of(const std::string &items, const std::string &delay = "[]") {
    return R"({"version":1,"items":)" + items + R"(,"delay":)" + delay + "}";
}

std::string pick(const std::string &legacy, const std::string &target) {
    return R"({"legacy":")" + legacy + R"(","v2":[")" + target + R"("],"status":"unique"})";
}

// Legacy data of every kind under `legacy`; bookmark keys from 0x100 on.
void seed_legacy(const char *legacy) {
    // Restarting the counter makes the keys predictable: the four bookmarks below take 0x100 to
    // 0x103, so the first bookmark copied afterwards gets 0x104.
    kelv_uuid_use_counter(0x100);
    ASSERT_NE(kelv_bookmark_add_point(legacy, 1000, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_point(legacy, 2000, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_point(legacy, 3000, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab(legacy, 1000, 5000, nullptr), nullptr);
    // The item key is the key inside each playback container, not the container's name. The three
    // containers hold an integer, a text and a double, so a copy has to keep three different
    // types.
    ASSERT_EQ(kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", legacy, 42), 0);
    ASSERT_EQ(kelv_set_str(1, "LASTPLAYBACKFILENAME", legacy, "song.mp3"), 0);
    ASSERT_EQ(kelv_set_f64(1, "LASTPLAYBACKPLAYLISTFILENAME", legacy, 1.5), 0);
    ASSERT_EQ(kelv_item_prop_set(legacy, "rating", "5"), 0);
    ASSERT_EQ(kelv_item_prop_set(legacy, "title", "Song"), 0);
    ASSERT_EQ(kelv_delay_set(legacy, -250), 0);
}

// Everything the host can read about one item key, bookmark keys left out.
std::string describe(const std::string &item) {
    const char *k = item.c_str();
    std::string out;
    // Bookmarks are listed in the order the store returns them, so comparing two descriptions also
    // compares bookmark order. Their keys stay out because a copy gets a key of its own.
    for (int32_t i = 0; i < kelv_bookmark_count(k); ++i) {
        std::string key = s(kelv_bookmark_key(k, i));
        out += "bm" + std::to_string(kelv_bookmark_type(key.c_str())) + ":" +
               std::to_string(kelv_bookmark_start_ms(key.c_str())) + "-" +
               std::to_string(kelv_bookmark_end_ms(key.c_str())) + ";";
    }
    int64_t pos = 0;
    const char *name = nullptr;
    double list = 0;
    // A value that is missing adds nothing to the text, so an item key without any data describes
    // as the empty string. Tests use that to show that nothing was copied.
    if (kelv_get_i64(1, "LASTPLAYBACKFILEPOSITION", k, &pos) == 0)
        out += "pos=" + std::to_string(pos) + ";";
    if (kelv_get_str(1, "LASTPLAYBACKFILENAME", k, &name) == 0) out += "name=" + s(name) + ";";
    if (kelv_get_f64(1, "LASTPLAYBACKPLAYLISTFILENAME", k, &list) == 0)
        out += "list=" + std::to_string(list) + ";";
    for (const char *prop : {"rating", "title"}) {
        const char *v = kelv_item_prop_get(k, prop);
        if (v) out += std::string(prop) + "=" + v + ";";
    }
    int32_t delay = 0;
    if (kelv_delay_get(k, &delay) == 0) out += "delay=" + std::to_string(delay) + ";";
    return out;
}

// What describe returns for the data of seed_legacy. A point is type 1 with end 0 and an A-B pair
// is type 0. The double 1.5 reads as 1.500000 because std::to_string prints six decimals.
const std::string kLegacyData =
    "bm1:1000-0;bm1:2000-0;bm1:3000-0;bm0:1000-5000;pos=42;name=song.mp3;list=1.500000;"
    "rating=5;title=Song;delay=-250;";

// The events of copying everything seed_legacy made, bookmark keys from `first`.
std::vector<Event> copy_events(const std::string &target, int first) {
    std::vector<Event> ev;
    // A bookmark's event carries the bookmark's own key, not the item key, so the expected keys
    // count up from `first`.
    for (int i = 0; i < 4; ++i) ev.push_back({1, "BookmarkService", bm_key(first + i), 1});
    for (const char *c :
         {"LASTPLAYBACKFILEPOSITION", "LASTPLAYBACKFILENAME", "LASTPLAYBACKPLAYLISTFILENAME"})
        ev.push_back({1, c, target, 1});
    // Both properties, rating and title, are announced by this single event, since the properties
    // of an item are copied as one unit.
    ev.push_back({0, "item_props", target, 1});
    ev.push_back({0, "delayContainer", target, 1});
    return ev;
}

const Event kMarkerEvent{0, "kelv_migration", "legacy-v2", 1};

// A store whose maps are large enough to be indexed: 40 legacy keys of each
// kind (bookmarks, the three last-playback values, properties, delays), and
// the plan over all of them. Some entries copy to the legacy key of a later
// entry, whose own copy must then carry what it received; some copy to a
// key that already holds data of its kind, which must stay.
constexpr int kManyKeys = 240;

// The index modulo 6 picks the kind of data, so keys six apart hold the same kind and neighbours
// hold different kinds. many_entries builds its chains and its taken targets on this.
void seed_many() {
    kelv_uuid_use_counter(0x1000);
    for (int i = 0; i < kManyKeys; ++i) {
        const std::string k = numbered("L", i);
        const char *key = k.c_str();
        switch (i % 6) {
            case 0:
                ASSERT_NE(kelv_bookmark_add_point(key, 10 * i, nullptr), nullptr);
                // The end 2 * i + 1 lies after the start even for key 0, which gets the pair 0 to
                // 1. Key 6 gets a point at 60 and a pair from 6 to 13.
                ASSERT_NE(kelv_bookmark_add_ab(key, i, 2 * i + 1, nullptr), nullptr);
                break;
            case 1:
                ASSERT_EQ(kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", key, i), 0);
                break;
            case 2:
                ASSERT_EQ(kelv_set_str(1, "LASTPLAYBACKFILENAME", key, key), 0);
                break;
            case 3:
                ASSERT_EQ(kelv_set_f64(1, "LASTPLAYBACKPLAYLISTFILENAME", key, i), 0);
                break;
            case 4:
                ASSERT_EQ(kelv_item_prop_set(key, "rating", key), 0);
                break;
            // Remainder 5 holds the delays. The delay side of many_entries starts at 5 and steps
            // by 6 to meet exactly these keys, so a change to the kinds here must be made there as
            // well.
            default:
                ASSERT_EQ(kelv_delay_set(key, i), 0);
                break;
        }
    }
}

// The plan's items entries and delay entries over seed_many's keys.
std::vector<std::string> many_entries(bool delay) {
    std::vector<std::string> out;
    for (int i = delay ? 5 : 0; i < kManyKeys; i += delay ? 6 : 1) {
        // The two sides aim at different fresh keys. The items entries run first and already copy
        // a delay to its N key, so a delay entry aimed at the same key would find it taken and
        // copy nothing.
        std::string target = numbered(delay ? "E" : "N", i);
        // A neighbour holds another kind of data, so the copy lands beside it: entry 3 goes to L4,
        // whose own entry comes next and has to carry both. The bound keeps the target among the
        // seeded keys.
        if (i % 7 == 3 && i + 1 < kManyKeys) target = numbered("L", i + 1);   // a chain
        // Six further on is the same kind, so the target has its own value: entry 4 goes to L10.
        // This test comes second and wins where both match, as for 59, which goes to L65 and not
        // L60.
        if (i % 11 == 4 && i + 6 < kManyKeys) target = numbered("L", i + 6);  // taken
        out.push_back(pick(numbered("L", i), target));
    }
    return out;
}

std::string joined(const std::vector<std::string> &entries) {
    std::string out = "[";
    // The text starts as a single bracket, so a size above one means that an entry is already
    // there and a comma is due.
    for (const std::string &e : entries) out += (out.size() > 1 ? "," : "") + e;
    return out + "]";
}

// Built once during static initialisation, from helpers defined above it. The same text serves the
// whole-plan test and the memory sweep.
const std::string kManyPlan = plan_of(joined(many_entries(false)), joined(many_entries(true)));

// What the host can read under every key of seed_many and its plan.
std::string describe_many() {
    std::string out;
    // Keys without data are listed too, with nothing after the colon, so a copy that lands on the
    // wrong key changes the text as surely as one that is lost.
    for (int i = 0; i < kManyKeys; ++i)
        for (const char *prefix : {"L", "N", "E"}) {
            const std::string key = numbered(prefix, i);
            out += key;
            out += ":";
            out += describe(key);
            out += "\n";
        }
    return out;
}

// The events of a run without the marker's.
std::vector<Event> without_marker(const std::vector<Event> &events) {
    // A run of many small plans writes the marker after its first plan, while one large plan
    // writes it at its end. Dropping the marker's events lets the two sequences be compared.
    std::vector<Event> out;
    for (const Event &e : events)
        if (e.container != "kelv_migration") out.push_back(e);
    return out;
}

// Records events and, like a busy host, reads a text inside every callback
// (which replaces the returned-text slot).
struct ReadingHost {
    EventLog log;
    static void cb(void *user, int32_t scope, const char *c, const char *k, int32_t kind) {
        // The user pointer is the ReadingHost itself, so the address of its log is passed on in
        // its place. The event is recorded before the read below replaces the returned text.
        EventLog::cb(&static_cast<ReadingHost *>(user)->log, scope, c, k, kind);
        kelv_item_hash_key("inside", "callback", 1);
    }
    void attach() { kelv_set_change_cb(&ReadingHost::cb, this); }
};
}  // namespace

class MigrationApply : public StoreTest {
  protected:
    // The base class prepares the store first and arming follows, since apply refuses to run
    // unarmed. Tests that restart the store with kelv_shutdown arm it again themselves.
    void SetUp() override {
        StoreTest::SetUp();
        kelv_arm_destructive(1);
    }
};

TEST_F(MigrationApply, CopiesEveryKindOfDataOnceAndRecordsTheMarker) {
    seed_legacy("old");
    // A container that the migration does not know. Its value must stay behind although it is
    // stored under the legacy key, which the kelv_has check on "Other" below confirms.
    ASSERT_EQ(kelv_set_str(1, "Other", "old", "not copied"), 0);
    ReadingHost host;
    host.attach();
    // The plan text goes straight from the planner to apply.
    int32_t n = kelv_migration_apply(
        kelv_migration_plan(R"({"items":[{"name":"Song","id":"new","legacy_id":"old"}]})"));
    EXPECT_EQ(n, 8) << last_error();  // 4 bookmarks, 3 playback values, the properties
    // There are nine copy events but a count of 8: the delay that an items entry brings along is
    // announced and not counted. The marker's event comes after all the copies.
    std::vector<Event> expected = copy_events("new", 0x104);
    expected.push_back(kMarkerEvent);
    EXPECT_EQ(host.log.events, expected);
    EXPECT_EQ(describe("new"), kLegacyData);
    EXPECT_EQ(describe("old"), kLegacyData);  // the legacy data stays
    EXPECT_EQ(kelv_has(1, "Other", "new"), 0);
    EXPECT_EQ(kelv_migration_version(), 1);
    // Arming is not used up by a run, so the second apply below needs no new call.
    EXPECT_EQ(kelv_is_armed(), 1);

    host.log.clear();
    // The second run finds each value in place and a positive marker, so it returns 0 and fires no
    // event at all.
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("old", "new") + "]").c_str()), 0);
    EXPECT_TRUE(host.log.events.empty());
    EXPECT_EQ(kelv_bookmark_count("new"), 4);
}

TEST_F(MigrationApply, NeverOverwritesWhatTheNewKeyHas) {
    seed_legacy("old");
    ASSERT_EQ(kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", "new", 7), 0);
    // One property of its own is enough to keep all legacy properties out. The description below
    // has "title=Mine" and no rating, although the legacy item has one: properties are not merged
    // one by one.
    ASSERT_EQ(kelv_item_prop_set("new", "title", "Mine"), 0);
    ASSERT_EQ(kelv_delay_set("new", 3), 0);
    ASSERT_NE(kelv_bookmark_add_point("new", 2000, "mine"), nullptr);        // same as a legacy one
    ASSERT_NE(kelv_bookmark_add_ab("new", 1000, 4000, "mine-ab"), nullptr);  // other end
    EventLog log;
    log.attach();
    // The five are the points at 1000 and 3000, the pair from 1000 to 5000, the file name and the
    // list. The point at 2000 is already there, and the position, properties and delay of the new
    // key stand.
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("old", "new") + "]").c_str()), 5);
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "BookmarkService", bm_key(0x104), 1},
                                              {1, "BookmarkService", bm_key(0x105), 1},
                                              {1, "BookmarkService", bm_key(0x106), 1},
                                              {1, "LASTPLAYBACKFILENAME", "new", 1},
                                              {1, "LASTPLAYBACKPLAYLISTFILENAME", "new", 1},
                                              kMarkerEvent}));
    // The new key's own two bookmarks come first and the copies follow in legacy order. The pair
    // 1000 to 4000 does not stand in for 1000 to 5000, since the end is compared as well.
    EXPECT_EQ(describe("new"),
              "bm1:2000-0;bm0:1000-4000;bm1:1000-0;bm1:3000-0;bm0:1000-5000;pos=7;"
              "name=song.mp3;list=1.500000;title=Mine;delay=3;");
}

TEST_F(MigrationApply, IdenticalLegacyBookmarksGiveOneCopy) {
    kelv_uuid_use_counter(1);
    ASSERT_NE(kelv_bookmark_add_point("old", 10, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("old", 10, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("old", 10, 10, nullptr), nullptr);  // same start, other type
    // Two copies from three bookmarks: the second point at 10 equals one that this same run has
    // just copied, while the pair from 10 to 10 differs in type.
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("old", "new") + "]").c_str()), 2);
    EXPECT_EQ(describe("new"), "bm1:10-0;bm0:10-10;");
    EXPECT_EQ(kelv_bookmark_count("old"), 3);
}

// An item with many bookmarks: each is checked against what the new key
// has, what it had before and what the copy gave it so far.
void seed_many_bookmarks() {
    kelv_uuid_use_counter(1);
    // Thirty points fall on twenty times, 0 to 190 in steps of ten; the first ten times occur
    // twice.
    for (int i = 0; i < 30; ++i)
        ASSERT_NE(kelv_bookmark_add_point("old", 10 * (i % 20), nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("old", 10, 20, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("old", 10, 30, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("new", 50, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("new", 10, 20, nullptr), nullptr);
    // The seeding above used 34 keys from 1 on. Jumping to 0x100 keeps the copies clear of them
    // and gives the events known keys.
    kelv_uuid_use_counter(0x100);
}

// "new"'s bookmarks once the items of seed_many_bookmarks are copied: its
// own two, then each time "old" has and "new" had not, in "old"'s order.
std::string many_bookmarks_copied() {
    std::string out = "bm1:50-0;bm0:10-20;";
    for (int i = 0; i < 20; ++i)
        if (i != 5) {
            out += "bm1:";
            out += std::to_string(10 * i);
            out += "-0;";
        }
    return out + "bm0:10-30;";
}

TEST_F(MigrationApply, AnItemWithManyBookmarksCopiesEachTimeOnce) {
    seed_many_bookmarks();
    EventLog log;
    log.attach();
    // Twenty points at different times less the one at 50 make 19, and the pair from 10 to 30 is
    // the twentieth. The pair from 10 to 20 is already there.
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("old", "new") + "]").c_str()), 20);
    std::vector<Event> expected;
    for (int i = 0; i < 20; ++i) expected.push_back({1, "BookmarkService", bm_key(0x100 + i), 1});
    expected.push_back(kMarkerEvent);
    EXPECT_EQ(log.events, expected);
    EXPECT_EQ(describe("new"), many_bookmarks_copied());
    EXPECT_EQ(kelv_bookmark_count("old"), 32);
    // Again: every time is there now; and the other way round, only what
    // "old" lacks.
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("old", "new") + "]").c_str()), 0);
    EXPECT_EQ(kelv_migration_resolve_on_open("new", "old"), 0);
    // With the same key on both sides there is nothing to bring over, and the item's repeated
    // bookmarks are not multiplied.
    EXPECT_EQ(kelv_migration_resolve_on_open("old", "old"), 0);
}

// Many legacy items brought to one new key, which passes eight bookmarks on
// the way, and to a second one that has eight from the start, the two
// interleaved: each time comes once to each new key.
void seed_many_into_one() {
    kelv_uuid_use_counter(1);
    // The times repeat after eight items, so old8 to old11 bring again what old0 to old3 have
    // already given the new key.
    for (int i = 0; i < 12; ++i)
        ASSERT_NE(kelv_bookmark_add_point(numbered("old", i).c_str(), 10 * (i % 8), nullptr),
                  nullptr);
    ASSERT_NE(kelv_bookmark_add_point("old12", 80, nullptr), nullptr);  // a time "other" has
    // This pair equals one that "new" has from the start. The pairs on old9 and old11 equal each
    // other, so the first is copied and the second is not.
    ASSERT_NE(kelv_bookmark_add_ab("old3", 10, 20, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("old9", 10, 30, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("old11", 10, 30, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("new", 50, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("new", 10, 20, nullptr), nullptr);
    for (int i = 1; i <= 8; ++i)
        ASSERT_NE(kelv_bookmark_add_point("other", 10 * i, nullptr), nullptr);
    // "oth0" brings a time that "other" has and "oth1" one that it lacks, so "other" gains a
    // single bookmark.
    ASSERT_NE(kelv_bookmark_add_point("oth0", 10, nullptr), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("oth1", 100, nullptr), nullptr);
    kelv_uuid_use_counter(0x100);
}

const std::string kManyIntoOnePlan = [] {
    std::string items = "[";
    for (int i = 0; i < 13; ++i) {
        if (i > 0) items += ",";
        items += pick(numbered("old", i), "new");
        // The entries for "other" sit between those for "new", after old8 and old10, so apply must
        // go back to the first target and still know which times that one has.
        if (i == 8) items += "," + pick("oth0", "other");
        if (i == 10) items += "," + pick("oth1", "other");
    }
    return plan_of(items + "]");
}();

// What the two new keys hold once kManyIntoOnePlan is applied.
const std::string kManyIntoOne =
    "bm1:50-0;bm0:10-20;bm1:0-0;bm1:10-0;bm1:20-0;bm1:30-0;bm1:40-0;bm1:60-0;bm1:70-0;"
    "bm0:10-30;bm1:80-0;|bm1:10-0;bm1:20-0;bm1:30-0;bm1:40-0;bm1:50-0;bm1:60-0;bm1:70-0;"
    "bm1:80-0;bm1:100-0;";

std::string describe_many_into_one() { return describe("new") + "|" + describe("other"); }

TEST_F(MigrationApply, ManyItemsBroughtToOneNewKeyCopyEachTimeOnce) {
    seed_many_into_one();
    EventLog log;
    log.attach();
    // Nine bookmarks go to "new": points at 0, 10, 20, 30, 40, 60, 70 and 80 and the pair from 10
    // to 30. The tenth is the point at 100, for "other".
    EXPECT_EQ(kelv_migration_apply(kManyIntoOnePlan.c_str()), 10);
    std::vector<Event> expected;
    for (int i = 0; i < 10; ++i) expected.push_back({1, "BookmarkService", bm_key(0x100 + i), 1});
    expected.push_back(kMarkerEvent);
    EXPECT_EQ(log.events, expected);
    EXPECT_EQ(describe_many_into_one(), kManyIntoOne);
    EXPECT_EQ(kelv_migration_apply(kManyIntoOnePlan.c_str()), 0);
    EXPECT_EQ(kelv_migration_resolve_on_open("old12", "new"), 0);
    // The time 100 went to "other" alone, so "new" still lacks it and the call copies one
    // bookmark.
    EXPECT_EQ(kelv_migration_resolve_on_open("oth1", "new"), 1);
}

TEST_F(MigrationApply, DelaysCountOnlyOnTheDelaySide) {
    ASSERT_EQ(kelv_delay_set("old", 4), 0);
    ASSERT_EQ(kelv_delay_set("song", 9), 0);
    ASSERT_EQ(kelv_delay_set("taken", 1), 0);
    ASSERT_EQ(kelv_delay_set("song2", 2), 0);
    EventLog log;
    log.attach();
    std::string plan = plan_of("[" + pick("old", "new") + "]",
                               "[" + pick("song", "d-song") + "," + pick("song2", "taken") + "]");
    // Two delays are copied and one is counted: the items entry carries the delay of "old" along
    // uncounted, the delay entry for "song" counts, and "taken" keeps its own value.
    EXPECT_EQ(kelv_migration_apply(plan.c_str()), 1);
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "delayContainer", "new", 1},
                                              {0, "delayContainer", "d-song", 1},
                                              kMarkerEvent}));
    EXPECT_EQ(describe("new"), "delay=4;");
    EXPECT_EQ(describe("taken"), "delay=1;");
}

TEST_F(MigrationApply, EqualKeysCopyNothing) {
    seed_legacy("same");
    EventLog log;
    log.attach();
    EXPECT_EQ(
        kelv_migration_apply(
            plan_of("[" + pick("same", "same") + "]", "[" + pick("same", "same") + "]").c_str()),
        0);
    // Nothing is copied, yet the run is a success and so still records the marker.
    EXPECT_EQ(log.events, std::vector<Event>{kMarkerEvent});
    EXPECT_EQ(describe("same"), kLegacyData);
}

// Which entries are applied. The store holds one value under "L" (and a delay).
TEST_F(MigrationApply, OnlyEntriesSettledOnOneKeyAreApplied) {
    struct Case {
        std::string entry;
        int32_t copied;
    };
    // An entry is applied when it has exactly one target and its status is "unique", absent or not
    // a string. The status is compared whole, with case and an escaped NUL counting. Of repeated
    // members the first decides, so "unique" followed by "skipped" is applied.
    const std::vector<Case> cases = {
        {R"({"legacy":"L","v2":["N"],"status":"unique"})", 1},
        {R"({"legacy":"L","v2":["N"]})", 1},
        {R"({"legacy":"L","v2":["N"],"status":5})", 1},
        {R"({"legacy":"L","v2":["N"],"status":null})", 1},
        {R"({"v2":["N"],"x":{},"legacy":"L"})", 1},
        {R"({"legacy":"L","v2":["N"],"status":"unique","status":"skipped"})", 1},
        {R"({"legacy":"L","legacy":"X","v2":["N"],"v2":[]})", 1},
        {R"({"legacy":"L","v2":["N"],"status":"skipped"})", 0},
        {R"({"legacy":"L","v2":["N"],"status":"ambiguous"})", 0},
        {R"({"legacy":"L","v2":["N"],"status":"Unique"})", 0},
        {R"({"legacy":"L","v2":["N"],"status":"unique\u0000"})", 0},
        {R"({"legacy":"L","v2":["N","M"],"status":"ambiguous"})", 0},
        {R"({"legacy":"L","v2":["N","M"],"status":"unique"})", 0},
        {R"({"legacy":"L","v2":[],"status":"orphan"})", 0},
        {R"({"legacy":"L","v2":[]})", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        for (bool delay_side : {false, true}) {
            // Each case gets a fresh store on each side, because a copy or a marker left by the
            // case before would change the result.
            kelv_shutdown();
            kelv_arm_destructive(1);
            ASSERT_EQ(kelv_set_str(1, "LASTPLAYBACKFILENAME", "L", "v"), 0);
            ASSERT_EQ(kelv_delay_set("L", 1), 0);
            std::string entries = "[" + c.entry + "]";
            std::string plan = delay_side ? plan_of("[]", entries) : plan_of(entries);
            EXPECT_EQ(kelv_migration_apply(plan.c_str()), c.copied) << last_error();
            // A delay entry moves the delay and nothing else, so the file name must not appear
            // under "N" on that side.
            EXPECT_EQ(kelv_has(1, "LASTPLAYBACKFILENAME", "N"), delay_side ? 0 : c.copied);
            EXPECT_EQ(kelv_has(0, "delayContainer", "N"), c.copied);  // items copy delays too
            // The marker records that the plan was read to its end, even when none of its entries
            // was applied.
            EXPECT_EQ(kelv_migration_version(), 1);
        }
    }
}

TEST_F(MigrationApply, RefusedPlansChangeNothing) {
    const char *items_bad = "plan_json: bad entry in \"items\"";
    const char *delay_bad = "plan_json: bad entry in \"delay\"";
    const char *missing = "plan_json: missing \"version\"";
    // One byte more than the longest name the store takes, which is 65536 bytes.
    const std::string long_key(65537, 'k');
    struct Case {
        std::string plan;
        const char *message;
    };
    // The version must be a JSON integer, so 1.0 and 1e0 count as missing, and the first of two
    // versions decides. The number is reported as signed 64-bit, which turns 18446744073709551615
    // into -1. An entry's shape is checked even when its status keeps it from being applied, as
    // the "ambiguous" and "skipped" cases show.
    const std::vector<Case> cases = {
        {"", "plan_json is not JSON"},
        {"{", "plan_json is not JSON"},
        {R"({"version":1,})", "plan_json is not JSON"},
        {R"({"version":1,"items":[1,]})", "plan_json is not JSON"},
        {R"({"version":1} // done)", "plan_json is not JSON"},
        {R"(/**/{"version":1})", "plan_json is not JSON"},
        {R"({"version":NaN})", "plan_json is not JSON"},
        {"[]", "plan_json: not an object"},
        {R"("{\"version\":1}")", "plan_json: not an object"},
        {"1", "plan_json: not an object"},
        {"null", "plan_json: not an object"},
        {"{}", missing},
        {R"({"items":[]})", missing},
        {R"({"version":1.0})", missing},
        {R"({"version":1e0})", missing},
        {R"({"version":"1"})", missing},
        {R"({"version":null})", missing},
        {R"({"version":true})", missing},
        {R"({"version":2})", "plan_json: unsupported version 2 (want 1)"},
        {R"({"version":0})", "plan_json: unsupported version 0 (want 1)"},
        {R"({"version":-1})", "plan_json: unsupported version -1 (want 1)"},
        {R"({"version":18446744073709551615})", "plan_json: unsupported version -1 (want 1)"},
        {R"({"version":2,"version":1})", "plan_json: unsupported version 2 (want 1)"},
        {R"({"version":1,"items":{}})", "plan_json: \"items\" is not an array"},
        {R"({"version":1,"items":null})", "plan_json: \"items\" is not an array"},
        {R"({"version":1,"items":5,"items":[]})", "plan_json: \"items\" is not an array"},
        {R"({"version":1,"delay":"x"})", "plan_json: \"delay\" is not an array"},
        {plan_of("[5]"), items_bad},
        {plan_of("[[]]"), items_bad},
        {plan_of("[{}]"), items_bad},
        {plan_of(R"([{"v2":["N"]}])"), items_bad},
        {plan_of(R"([{"legacy":"","v2":["N"]}])"), items_bad},
        {plan_of(R"([{"legacy":"","legacy":"L","v2":["N"]}])"), items_bad},
        {plan_of(R"([{"legacy":7,"v2":["N"]}])"), items_bad},
        {plan_of(R"([{"legacy":"L"}])"), items_bad},
        {plan_of(R"([{"legacy":"L","v2":"N"}])"), items_bad},
        {plan_of(R"([{"legacy":"L","v2":null,"v2":["N"]}])"), items_bad},
        {plan_of(R"([{"legacy":"L","v2":[""]}])"), items_bad},
        {plan_of(R"([{"legacy":"L","v2":["N",""],"status":"ambiguous"}])"), items_bad},
        {plan_of(R"([{"legacy":"L","v2":[["N"]]}])"), items_bad},
        {plan_of(R"([{"legacy":"L","v2":["N"],"status":"skipped"},{"legacy":"L","v2":[1]}])"),
         items_bad},
        // A key the store would refuse is never created.
        {plan_of("[" + pick(long_key, "N") + "]"), items_bad},
        {plan_of("[" + pick("L", long_key) + "]"), items_bad},
        {plan_of("[" + pick("L", "N\\u0000x") + "]"), items_bad},
        {plan_of("[]", R"([{"legacy":"L","v2":[""]}])"), delay_bad},
        {plan_of("[]", R"([{"legacy":"L"}])"), delay_bad},
        {plan_of("[]", "[" + pick("L", long_key) + "]"), delay_bad},
    };
    // Most of the bad entries name "L" as their legacy key. Giving it data of every kind means
    // that an entry applied by mistake would show up in the store.
    seed_legacy("L");
    const std::string before = observe_store();
    EventLog log;
    log.attach();
    for (const Case &c : cases) {
        // Some plans hold a key of 65537 bytes, so the trace shows just the first 120 characters.
        SCOPED_TRACE(c.plan.substr(0, 120));
        EXPECT_EQ(kelv_migration_apply(c.plan.c_str()), KELV_ERR_INVALID_ARG);
        EXPECT_EQ(last_error(), c.message);
    }
    // The fixture has armed the store, so this call gets past the arming check and reaches the one
    // for NULL.
    EXPECT_EQ(kelv_migration_apply(nullptr), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "plan_json is NULL");
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(observe_store(), before);
    EXPECT_EQ(describe("N"), "");
    EXPECT_EQ(kelv_migration_version(), 0);
}

TEST_F(MigrationApply, LongKeysAreAcceptedUpToTheNameLimitAndWhenNotApplied) {
    ASSERT_EQ(kelv_set_str(1, "LASTPLAYBACKFILENAME", "L", "v"), 0);
    // The first key is exactly at the limit and the second one byte over it. The limit matters for
    // keys about to be used: the skipped entry may name the longer one.
    const std::string longest(65536, 'n'), too_long(65537, 'n');
    std::string skipped =
        R"({"legacy":")" + too_long + R"(","v2":[")" + too_long + R"("],"status":"skipped"})";
    // A NUL inside a target would be refused if the entry were applied. Two targets leave it
    // unsettled, so it is passed over and the plan goes on.
    std::string nul = R"({"legacy":"L","v2":["N\u0000x","M"]})";
    EXPECT_EQ(kelv_migration_apply(
                  plan_of("[" + skipped + "," + nul + "," + pick("L", longest) + "]").c_str()),
              1)
        << last_error();
    EXPECT_EQ(kelv_has(1, "LASTPLAYBACKFILENAME", longest.c_str()), 1);
    EXPECT_EQ(kelv_has(1, "LASTPLAYBACKFILENAME", "N"), 0);
}

TEST_F(MigrationApply, EntriesBeforeAFailureStayAppliedWithoutTheMarker) {
    ASSERT_EQ(kelv_set_str(1, "LASTPLAYBACKFILENAME", "a", "va"), 0);
    ASSERT_EQ(kelv_set_str(1, "LASTPLAYBACKFILENAME", "b", "vb"), 0);
    ASSERT_EQ(kelv_delay_set("d", 1), 0);
    EventLog log;
    log.attach();
    // A bad entry part-way through the items.
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("a", "A") + R"(,{"legacy":"b","v2":[""]},)" +
                                           pick("b", "B") + "]")
                                       .c_str()),
              KELV_ERR_INVALID_ARG);
    // The entry for "a" was applied before the bad one was met, and the entry for "b" that follows
    // the bad one was not reached.
    EXPECT_EQ(last_error(), "plan_json: bad entry in \"items\"");
    // The items are done before "delay" is looked at.
    EXPECT_EQ(kelv_migration_apply(
                  (R"({"version":1,"delay":5,"items":[)" + pick("b", "B") + "]}").c_str()),
              KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "plan_json: \"delay\" is not an array");
    // One copy from each of the two failed runs and no marker event: a run that fails leaves its
    // copies in place but does not count as done.
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "LASTPLAYBACKFILENAME", "A", 1},
                                              {1, "LASTPLAYBACKFILENAME", "B", 1}}));
    EXPECT_EQ(kelv_migration_version(), 0);
    // The mended plan copies only what is still missing.
    log.clear();
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("a", "A") + "," + pick("b", "B") + "]",
                                           "[" + pick("d", "D") + "]")
                                       .c_str()),
              1);
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "delayContainer", "D", 1}, kMarkerEvent}));
}

TEST_F(MigrationApply, HugePlansAreReadToTheEnd) {
    std::string items = "[";
    for (int i = 0; i < 100000; ++i) {
        std::string n = std::to_string(i);
        items += pick("L" + n, "N" + n);
        items += ",";
    }
    // A single entry with 100000 targets. Having more than one target, it is not applied, but its
    // list still has to be read through.
    std::string wide = R"({"legacy":"L","v2":[)";
    for (int i = 0; i < 100000; ++i) {
        wide += "\"v";
        wide += std::to_string(i);
        wide += "\",";
    }
    // The loop leaves a comma after the last target; turning it into the closing bracket makes the
    // list valid JSON.
    wide.back() = ']';
    wide += "}";
    EXPECT_EQ(kelv_migration_apply(plan_of(items + wide + "]").c_str()), 0) << last_error();
    // The entry without "v2" stands last, behind 100000 good ones, so this refusal shows that the
    // checks reach the end of a large plan.
    EXPECT_EQ(kelv_migration_apply(plan_of(items + R"({"legacy":"L"}])").c_str()),
              KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "plan_json: bad entry in \"items\"");
}

// One run of the whole plan against its entries applied one plan at a time:
// the same count, events and store, however its copies feed later entries.
TEST_F(MigrationApply, AWholePlanCopiesWhatItsEntriesCopyOneAtATime) {
    seed_many();
    EventLog one_by_one;
    one_by_one.attach();
    // Both runs start their copies at the same number. Bookmark keys are part of the events and
    // the dumps, so different numbers would make equal results look different.
    kelv_uuid_use_counter(0x9000);
    int32_t total = 0;
    // The items side goes first, as it does inside one whole plan. Earlier copies feed later
    // entries, so another order could give another result.
    for (bool delay : {false, true})
        for (const std::string &e : many_entries(delay)) {
            int32_t copied = kelv_migration_apply(
                (delay ? plan_of("[]", "[" + e + "]") : plan_of("[" + e + "]")).c_str());
            ASSERT_GE(copied, 0) << last_error();
            total += copied;
        }
    // The dumps are taken as strings of their own before kelv_shutdown ends the first store.
    const std::string local = s(kelv_dump_json(0)), roaming = s(kelv_dump_json(1));

    kelv_shutdown();
    kelv_arm_destructive(1);
    seed_many();
    EventLog whole;
    whole.attach();
    kelv_uuid_use_counter(0x9000);
    EXPECT_EQ(kelv_migration_apply(kManyPlan.c_str()), total);
    // Guards against an empty success: two runs that copied next to nothing would agree as well.
    EXPECT_GT(total, 200);
    EXPECT_EQ(without_marker(whole.events), without_marker(one_by_one.events));
    EXPECT_EQ(s(kelv_dump_json(0)), local);
    EXPECT_EQ(s(kelv_dump_json(1)), roaming);
    // L3 -> L4 -> L10: L3's list travels on, and L10 keeps its own rating.
    EXPECT_EQ(describe("L4"), "list=3.000000;rating=L4;");
    EXPECT_EQ(describe("L10"), "list=3.000000;rating=L10;");
}

TEST_F(MigrationApply, MarkerIsRewrittenUnlessPositive) {
    EventLog log;
    log.attach();
    EXPECT_EQ(kelv_migration_apply(R"({"version":1})"), 0);
    EXPECT_EQ(log.events, std::vector<Event>{kMarkerEvent});
    log.clear();
    EXPECT_EQ(kelv_migration_apply(R"({"version":1})"), 0);
    EXPECT_TRUE(log.events.empty());

    struct Case {
        std::function<int32_t()> set;
        bool rewritten;
    };
    // A zero, a negative number and a text do not count as a finished migration and are replaced
    // by 1. The positive 7 is kept as it is, although it is not the plan's version.
    const std::vector<Case> cases = {
        {[] { return kelv_set_i64(0, "kelv_migration", "legacy-v2", 0); }, true},
        {[] { return kelv_set_i64(0, "kelv_migration", "legacy-v2", -5); }, true},
        {[] { return kelv_set_str(0, "kelv_migration", "legacy-v2", "1"); }, true},
        {[] { return kelv_set_i64(0, "kelv_migration", "legacy-v2", 7); }, false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.set(), 0);
        // Setting the marker fires an event of its own, which must not be counted with those of
        // apply.
        log.clear();
        EXPECT_EQ(kelv_migration_apply(R"({"version":1,"items":[],"delay":[]})"), 0);
        EXPECT_EQ(log.events.size(), c.rewritten ? 1u : 0u);
        EXPECT_EQ(kelv_type_of(0, "kelv_migration", "legacy-v2"), KELV_TYPE_I64);
        EXPECT_EQ(kelv_migration_version(), c.rewritten ? 1 : 7);
    }
}

TEST_F(MigrationApply, NeedsArmingAndIsRefusedInsideACallback) {
    seed_legacy("old");
    kelv_arm_destructive(0);
    // Even with no plan at all the answer is about arming, so that check comes before any look at
    // the argument.
    EXPECT_EQ(kelv_migration_apply(nullptr), KELV_ERR_NOT_ARMED);
    EXPECT_EQ(last_error(), kNotArmed);
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("old", "new") + "]").c_str()),
              KELV_ERR_NOT_ARMED);
    EXPECT_EQ(describe("new"), "");
    EXPECT_EQ(kelv_migration_version(), 0);

    // Armed again, so that the refusal below can come from nothing but the call being made inside
    // a callback.
    kelv_arm_destructive(1);
    struct Host {
        int32_t rc = 0;
        std::string message;
        static void cb(void *user, int32_t, const char *, const char *, int32_t) {
            Host *h = static_cast<Host *>(user);
            h->rc = kelv_migration_apply(R"({"version":1})");
            // The message is copied while still inside the callback, because the outer write goes
            // on afterwards and may replace the last error.
            h->message = kelv_last_error();
        }
    } host;
    kelv_set_change_cb(&Host::cb, &host);
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    EXPECT_EQ(host.rc, KELV_ERR_INVALID_ARG);
    EXPECT_EQ(host.message, "not allowed inside a host callback");
}

TEST_F(MigrationApply, ARepeatedIdentifierNeverReplacesABookmark) {
    ASSERT_NE(kelv_bookmark_add_point("old", 5, "dup"), nullptr);
    // A source of identifiers that gives "dup" each time and reports success with 0. The copy of
    // the bookmark would then take the key of the original.
    auto same_id = [](void *, char *buf, size_t) -> int32_t {
        std::snprintf(buf, 64, "dup");
        return 0;
    };
    kelv_uuid_set_cb(same_id, nullptr);
    EXPECT_EQ(kelv_migration_apply(plan_of("[" + pick("old", "new") + "]").c_str()), KELV_ERR_OOM);
    EXPECT_EQ(last_error(), "out of memory");
    // The original still belongs to "old". Had the copy been stored under the same key, the
    // bookmark would now belong to "new" and the legacy data would be lost.
    EXPECT_EQ(s(kelv_bookmark_file("dup")), "old");
    EXPECT_EQ(kelv_bookmark_count("new"), 0);
    // Here the callback itself reports failure by returning 1, and the copy ends with the same
    // code and message.
    kelv_uuid_set_cb([](void *, char *, size_t) -> int32_t { return 1; }, nullptr);
    EXPECT_EQ(kelv_migration_resolve_on_open("old", "new"), KELV_ERR_OOM);
    EXPECT_EQ(last_error(), "out of memory");  // the identifier failure is reported as such
}

// Not armed by its fixture, unlike MigrationApply: reading the version and resolving one item need
// no arming. The test that does call apply arms the store itself.
class MigrationMarker : public StoreTest {};

TEST_F(MigrationMarker, VersionIsTheMarkersLow32Bits) {
    EXPECT_EQ(kelv_migration_version(), 0);
    // A missing marker and a marker that reads as 0 both return 0. The last error tells them
    // apart: it is set here and empty after a successful read.
    EXPECT_EQ(last_error(), "no container 'kelv_migration'");
    struct Case {
        int64_t marker;
        int32_t version;
    };
    // Cutting to 32 bits can change the sign or lose the value: 2^32 + 2 gives 2, 2^31 gives
    // INT32_MIN, and INT64_MIN, whose low half is zero, gives 0.
    for (const Case &c : std::vector<Case>{
             {(1LL << 32) + 2, 2}, {-1, -1}, {1LL << 31, INT32_MIN}, {INT64_MIN, 0}, {1, 1}}) {
        ASSERT_EQ(kelv_set_i64(0, "kelv_migration", "legacy-v2", c.marker), 0);
        EXPECT_EQ(kelv_migration_version(), c.version) << c.marker;
        EXPECT_EQ(last_error(), "");
    }
    ASSERT_EQ(kelv_set_str(0, "kelv_migration", "legacy-v2", "1"), 0);
    EXPECT_EQ(kelv_migration_version(), 0);
    EXPECT_EQ(last_error(), "key 'legacy-v2' has type 1, asked for 2 (value kept, D6)");
    ASSERT_EQ(kelv_remove(0, "kelv_migration", "legacy-v2"), 0);
    // Another key makes sure that the container exists, so the error now names the missing key and
    // not the container.
    ASSERT_EQ(kelv_set_i64(0, "kelv_migration", "other", 1), 0);
    EXPECT_EQ(kelv_migration_version(), 0);
    EXPECT_EQ(last_error(), "no key 'legacy-v2'");
    kelv_arm_destructive(1);
    ASSERT_EQ(kelv_migration_apply(R"({"version":1})"), 0);
    EXPECT_EQ(kelv_migration_version(), 1);
}

TEST_F(MigrationMarker, ResolveOnOpenCopiesOneItemWithoutArming) {
    seed_legacy("old");
    ReadingHost host;
    host.attach();
    // The legacy key comes from the returned-text slot, which the host's
    // reads inside the callbacks replace.
    const char *legacy = kelv_bookmark_file(bm_key(0x100).c_str());
    EXPECT_EQ(kelv_migration_resolve_on_open(legacy, "new"), 8);
    EXPECT_EQ(host.log.events, copy_events("new", 0x104));
    EXPECT_EQ(describe("new"), kLegacyData);
    EXPECT_EQ(kelv_migration_version(), 0);  // no marker
    host.log.clear();
    EXPECT_EQ(kelv_migration_resolve_on_open("old", "new"), 0);
    EXPECT_EQ(kelv_migration_resolve_on_open("old", "old"), 0);
    EXPECT_TRUE(host.log.events.empty());
    EXPECT_EQ(describe("old"), kLegacyData);
}

TEST_F(MigrationMarker, ResolveOnOpenChecksBothKeys) {
    const std::string long_key(65537, 'k');
    struct Case {
        const char *legacy;
        const char *target;
        const char *message;
    };
    // The legacy key is checked first, so the first two rows, where both keys are bad, report that
    // one. "\xC3" begins a two-byte character that never ends, and "\xED\xA0\x80" encodes a
    // surrogate, which UTF-8 does not allow.
    const std::vector<Case> cases = {
        {nullptr, "", "legacy_key is NULL"},
        {"", nullptr, "legacy_key is empty"},
        {long_key.c_str(), "n", "legacy_key longer than 65536 bytes"},
        {"\xC3", "n", "legacy_key is not valid UTF-8"},
        {"old", nullptr, "v2_key is NULL"},
        {"old", "", "v2_key is empty"},
        {"old", long_key.c_str(), "v2_key longer than 65536 bytes"},
        {"old", "\xED\xA0\x80", "v2_key is not valid UTF-8"},
    };
    seed_legacy("old");
    EventLog log;
    log.attach();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(kelv_migration_resolve_on_open(c.legacy, c.target), KELV_ERR_INVALID_ARG);
        EXPECT_EQ(last_error(), c.message);
    }
    EXPECT_TRUE(log.events.empty());

    struct Host {
        int32_t rc = 0;
        static void cb(void *user, int32_t, const char *, const char *, int32_t) {
            // Resolving needs no arming, but it does write to the store, so it is refused inside a
            // callback just as apply is.
            static_cast<Host *>(user)->rc = kelv_migration_resolve_on_open("old", "new");
        }
    } host;
    kelv_set_change_cb(&Host::cb, &host);
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    EXPECT_EQ(host.rc, KELV_ERR_INVALID_ARG);
    EXPECT_EQ(describe("new"), "");
}

// Lack of memory while copying.
class MigrationCopyMemory : public StoreTest {};

namespace {
// The code and message of a run that ran short of memory.
void expect_copy_oom(int32_t rc) {
    EXPECT_EQ(rc, KELV_ERR_OOM);
    const std::string error = kelv_last_error();
    // Writing the marker has a message of its own, so a failure after the last copy can be told
    // from one among the copies. Both are accepted, as the sweep may stop the run at either point.
    EXPECT_TRUE(error == "out of memory" || error == "out of memory writing the migration marker")
        << error;
}

struct CleanRun {
    int32_t copied;    // what one clean run returns
    long allocations;  // and the allocations it makes
};

// Fails each allocation of applying `plan` to what `seed` made, in both
// modes: after each failure a rerun must end where one clean run ends (as
// `describe_all` shows it), leaking nothing.
CleanRun sweep_apply_resumes(const std::function<void()> &seed, const std::string &plan,
                             const std::function<std::string()> &describe_all) {
    // Each run starts from an empty, armed and freshly seeded store, so that what one failure
    // leaves behind cannot help the next run along.
    auto setup = [&] {
        kelv_shutdown();
        kelv_arm_destructive(1);
        seed();
    };
    setup();
    CleanRun clean{kelv_migration_apply(plan.c_str()), 0};
    // The result of a run without failures is the yardstick: each interrupted run, once repeated,
    // must describe the same.
    const std::string done = describe_all();
    // The allocation count is overwritten on each pass, so the caller gets that of the last mode.
    for (int mode = 0; mode <= 1; ++mode)
        clean.allocations = sweep_alloc_failures(
            setup, [&] { return kelv_migration_apply(plan.c_str()); },
            [&](int32_t rc) {
                expect_copy_oom(rc);
                EXPECT_GE(kelv_migration_apply(plan.c_str()), 0) << kelv_last_error();
                EXPECT_EQ(describe_all(), done);
                // The store has to be shut down before the blocks are counted, since the memory of
                // a live store would look like a leak.
                kelv_shutdown();
                EXPECT_EQ(kelvtest_live_blocks(), 0) << "leak";
            },
            {mode, /*store_may_change=*/true});
    return clean;
}
}  // namespace

TEST_F(MigrationCopyMemory, ApplyWithNothingToCopyChangesNothing) {
    // The legacy keys named here hold no data and the other entry is ambiguous, so rewriting the
    // marker is the one change a run can make.
    const std::string plan = plan_of(
        "[" + pick("absent", "new") + R"(,{"legacy":"x","v2":["a","b"],"status":"ambiguous"}])",
        "[" + pick("absent", "new") + "]");
    auto setup = [] {
        kelv_shutdown();
        kelv_arm_destructive(1);
        ASSERT_EQ(kelv_set_i64(0, "kelv_migration", "legacy-v2", 0), 0);  // to be rewritten
    };
    for (int mode = 0; mode <= 1; ++mode) {
        // Without store_may_change the sweep also expects a failed run to leave the store as it
        // was, which holds here because no copy comes before the failure.
        long allocations = sweep_alloc_failures(
            setup, [&] { return kelv_migration_apply(plan.c_str()); },
            [&](int32_t rc) { expect_copy_oom(rc); }, {mode});
        // Reading the plan and rewriting the marker allocate; the entries
        // are read in place.
        EXPECT_GE(allocations, 3);
        EXPECT_EQ(kelv_migration_version(), 1);
    }
}

// A failed run keeps what it copied, by design. Instead of "unchanged" the
// sweep checks, after each failure: the code and message, that the legacy
// data is untouched, that a second run copies exactly what is still missing
// and ends in the same state as one clean run, and that nothing leaked.
TEST_F(MigrationCopyMemory, FailedCopiesKeepCompleteWorkAndResume) {
    const std::string plan = plan_of("[" + pick("old", "new") + "]", "[" + pick("song", "d") + "]");
    auto setup = [] {
        kelv_shutdown();
        kelv_arm_destructive(1);
        seed_legacy("old");
        ASSERT_EQ(kelv_delay_set("song", 8), 0);
    };
    // What is counted as present under the new keys (a delay copied by the
    // items entry is not counted).
    auto counted = [] {
        // Counts as apply does: one for each bookmark and playback value, one for all properties
        // together, and one for the delay copied by the delay entry.
        int32_t n = kelv_bookmark_count("new");
        for (const char *c :
             {"LASTPLAYBACKFILEPOSITION", "LASTPLAYBACKFILENAME", "LASTPLAYBACKPLAYLISTFILENAME"})
            n += kelv_has(1, c, "new");
        // The properties arrive as a unit, so finding the rating is enough to know that they are
        // all there.
        n += kelv_item_prop_get("new", "rating") != nullptr;
        n += kelv_has(0, "delayContainer", "d");
        return n;
    };
    setup();
    // Eight from the items entry, as in a single resolve, and one for the delay of "song".
    ASSERT_EQ(kelv_migration_apply(plan.c_str()), 9);
    const std::string done_new = describe("new"), done_d = describe("d");
    ASSERT_EQ(done_new, kLegacyData);

    for (bool resolve : {false, true}) {
        SCOPED_TRACE(resolve ? "resolve on open" : "apply");
        auto op = [&] {
            return resolve ? kelv_migration_resolve_on_open("old", "new")
                           : kelv_migration_apply(plan.c_str());
        };
        const int32_t full = resolve ? 8 : 9;
        for (int mode = 0; mode <= 1; ++mode) {
            long allocations =
                sweep_alloc_failures(setup, op,
                                     [&](int32_t rc) {
                                         expect_copy_oom(rc);
                                         EXPECT_EQ(describe("old"), kLegacyData);
                                         // The rerun copies only what the failed run did not keep:
                                         // count first.
                                         const int32_t remaining = full - counted();
                                         // The remainder is worked out before this call, because
                                         // the rerun itself fills the gaps. If the failed run had
                                         // kept 3 of 9, the rerun must return 6.
                                         EXPECT_EQ(op(), remaining) << last_error();
                                         EXPECT_EQ(describe("new"), done_new);
                                         // Resolving handles the pair of "old" and "new" alone, so
                                         // "d" stays empty and no marker is written.
                                         EXPECT_EQ(describe("d"), resolve ? "" : done_d);
                                         EXPECT_EQ(kelv_migration_version(), resolve ? 0 : 1);
                                         kelv_shutdown();
                                         EXPECT_EQ(kelvtest_live_blocks(), 0) << "leak";
                                     },
                                     {mode, /*store_may_change=*/true});
            EXPECT_GT(allocations, 20);
        }
    }
}

// An item with many bookmarks checks them through a set of its own: its
// memory fails the copy like any other, and a rerun completes it.
TEST_F(MigrationCopyMemory, AnItemWithManyBookmarksFailsAndResumes) {
    const std::string plan = plan_of("[" + pick("old", "new") + "]");
    CleanRun clean = sweep_apply_resumes(seed_many_bookmarks, plan, [] { return describe("new"); });
    EXPECT_EQ(clean.copied, 20);
    EXPECT_GT(clean.allocations, 20);
    // Each failure step ends by shutting the store down, so the bookmarks found here come from the
    // run that at last went through.
    EXPECT_EQ(describe("new"), many_bookmarks_copied());
}

// The same for many items brought to one new key: the apply's set of its
// bookmarks takes memory, and fails like any other.
TEST_F(MigrationCopyMemory, ManyItemsIntoOneNewKeyFailAndResume) {
    CleanRun clean =
        sweep_apply_resumes(seed_many_into_one, kManyIntoOnePlan, describe_many_into_one);
    EXPECT_EQ(clean.copied, 10);
    EXPECT_EQ(describe_many_into_one(), kManyIntoOne);
}

// The same for a plan large enough to read its keys through filters, whose
// bits take memory of their own.
TEST_F(MigrationCopyMemory, FailuresInALargeRunKeepCompleteWorkAndResume) {
    // Describes all three families of keys after each rerun, so a chain cut in the middle must
    // still deliver its data to the last key.
    CleanRun clean = sweep_apply_resumes(seed_many, kManyPlan, describe_many);
    EXPECT_GT(clean.copied, 200);
    EXPECT_GT(clean.allocations, 200);
}
