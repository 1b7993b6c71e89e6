// Migration planning: listings shapes, item collection, held keys, entry
// classification and order, the plan text, refusals and lack of memory.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <yyjson.h>

#include "support/harness.h"

namespace {
// Store contents that make a key "held" on each side.
void hold_bookmark(const char *file) {
    // ASSERT_NE returns from this helper, not from the test that called it: a failed hold is
    // reported as a failure, but the test body runs on.
    ASSERT_NE(kelv_bookmark_add_point(file, 0, nullptr), nullptr);
}
void hold_value(int32_t scope, const char *container, const char *key) {
    ASSERT_EQ(kelv_set_str(scope, container, key, "v"), 0);
}
// An item property makes its item a held key on the id side, just as a bookmark does; a delay set
// by name makes a held key on the delay side.
void hold_props(const char *item) { ASSERT_EQ(kelv_item_prop_set(item, "p", "v"), 0); }
void hold_delay(const char *name) { ASSERT_EQ(kelv_delay_set(name, 5), 0); }

// Builds the expected text of one plan entry. Nothing is escaped here, so a caller must pass texts
// that JSON writes unchanged. entry("K", {"new"}, "unique") gives
// {"legacy":"K","v2":["new"],"status":"unique"}, and an empty v2 gives "v2":[].
std::string entry(const std::string &legacy, const std::vector<std::string> &v2,
                  const std::string &status) {
    std::string out = R"({"legacy":")" + legacy + R"(","v2":[)";
    for (size_t i = 0; i < v2.size(); ++i) out += (i ? ",\"" : "\"") + v2[i] + "\"";
    return out + R"(],"status":")" + status + "\"}";
}

// Joins finished entries without spaces, as the compact plan text has them. No entries give "[]".
std::string array(const std::vector<std::string> &entries) {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]";
}

// The "items" and "delay" arrays of a plan text, as written.
struct Sides {
    // Kept as raw text, so a comparison covers order, escapes and spacing as well as content. The
    // two operators below let EXPECT_EQ compare two values and print them when they differ.
    std::string items, delay;
    bool operator==(const Sides &o) const { return items == o.items && delay == o.delay; }
};
std::ostream &operator<<(std::ostream &os, const Sides &s) {
    return os << "items " << s.items << " delay " << s.delay;
}

// Cuts the arrays out by searching, without parsing. Counter names such as "delay_total" don't
// match because the closing quote and colon are part of the pattern, and a quote inside a key is
// written with a backslash before it. A refused plan arrives as "(null)", so the result is {"?",
// "(null)"}, which equals no expected value and shows what came back.
Sides sides_of(const char *plan) {
    std::string p = s(plan);
    size_t items = p.find(",\"items\":"), delay = p.find(",\"delay\":");
    if (items == std::string::npos || delay == std::string::npos) return {"?", p};
    // Both patterns are 9 characters long, so each array starts 9 past its match. The items array
    // ends where the delay pattern starts; the delay array ends one short of the text's end,
    // leaving out the plan's closing brace, hence 9 + 1 = 10.
    return {p.substr(items + 9, delay - items - 9), p.substr(delay + 9, p.size() - delay - 10)};
}

// Compared byte for byte, so it also fixes the order of the members and of the ten counters.
const std::string kEmptyPlan =
    R"({"version":1,"counters":{"id_total":0,"id_unique":0,"id_ambiguous":0,"id_orphan":0,)"
    R"("id_skipped":0,"delay_total":0,"delay_unique":0,"delay_ambiguous":0,"delay_orphan":0,)"
    R"("delay_skipped":0},"items":[],"delay":[]})";
// Sweeps kelv_migration_plan(doc) over allocation failures from `setup`
// (mode as sweep_alloc_failures takes it): every failed run gives no plan
// and an out-of-memory message. The successful run's text goes to *got;
// returns the allocations it made.
long sweep_plan(const std::function<void()> &setup, const std::string &doc, std::string *got,
                int mode = 0) {
    // The call stores its text in *got before the check for a failed run looks at it, so the check
    // sees that run's result and not an earlier one.
    return sweep_alloc_failures(
        setup,
        [&] {
            // The text is copied at once because the returned pointer is good just until the next
            // call that returns a text.
            const char *plan = kelv_migration_plan(doc.c_str());
            *got = s(plan);
            return text_result(plan);
        },
        [&](int32_t rc) {
            const std::string message = kelv_last_error();
            EXPECT_EQ(rc, kNoText);
            EXPECT_EQ(*got, "(null)");
            EXPECT_TRUE(message == "out of memory while planning" || message == "out of memory")
                << message;
        },
        {mode});
}
}  // namespace

// Adds nothing to StoreTest; it gives these tests a suite name of their own.
class MigrationPlan : public StoreTest {};

TEST_F(MigrationPlan, EmptyStoreAndEmptyListingsGiveTheEmptyPlan) {
    EXPECT_EQ(s(kelv_migration_plan("[]")), kEmptyPlan);
    EXPECT_EQ(s(kelv_migration_plan(R"({"listings":[]})")), kEmptyPlan);
    EXPECT_EQ(last_error(), "");
}

TEST_F(MigrationPlan, WholePlanClassifiesBothSidesInByteOrder) {
    // The keys are held out of order, "a" before "B" for instance, so the order in the plan has to
    // come from sorting. Byte order puts "B" (0x42) before "a" (0x61).
    hold_bookmark("L1");
    hold_value(1, "LASTPLAYBACKFILENAME", "L1");  // same key from a second source
    hold_value(1, "LASTPLAYBACKFILEPOSITION", "L2");
    hold_props("L3");
    hold_value(1, "LASTPLAYBACKPLAYLISTFILENAME", "Lorphan");
    hold_props("a");
    hold_bookmark("B");
    hold_value(1, "Other", "Lother");                 // not a last-playback container
    hold_value(0, "LASTPLAYBACKFILENAME", "Llocal");  // right name, wrong scope
    hold_delay("song C");
    hold_delay("lost");
    hold_delay("song A");
    // One listing is a bare array, the other an object with "items", and candidates are merged
    // across both. L1 is given n1 twice and stays unique; L2 is given z2, y2, z2 and ends with two
    // ids. "song A" gets one delay_v2 from each listing, and "d/é" sorts before "d2" because '/'
    // is 0x2F and '2' is 0x32. The \t stands for itself in the raw string and is decoded by the
    // JSON reader.
    const char *listings = R"({"listings":[
        [{"name":"song A","id":"n1","legacy_id":"L1","delay_v2":"d/é"},
         {"name":"song B","id":"n1","legacy_id":"L1","delay_v2":"dB"}],
        {"items":[{"name":"x","id":"z2","legacy_id":"L2"},{"name":"x","id":"y2","legacy_id":"L2"},
                  {"name":"x","id":"z2","legacy_id":"L2"},{"name":"y","id":"n3","legacy_id":"L3"},
                  {"name":"q","id":"t\t","legacy_id":"Lskip"},{"name":"q","id":"s","legacy_id":"Lskip"},
                  {"name":"b","id":"nB","legacy_id":"B"},{"name":"a","id":"na","legacy_id":"a"},
                  {"name":"z","id":"nother","legacy_id":"Lother"},
                  {"name":"song A","delay_v2":"d2"},{"name":"song C","delay_v2":"dC"}]}]})";
    // Counters count keys, not listing items. On the id side B, L1, L3 and a are unique, L2 is
    // ambiguous, Lorphan is an orphan, and Lother and Lskip are skipped: 4 + 1 + 1 + 2 = 8. Llocal
    // is missing altogether, being neither held nor named by a listing. The slash and é are
    // written unescaped, while the tab becomes \t again.
    const std::string expected =
        R"({"version":1,"counters":{"id_total":8,"id_unique":4,"id_ambiguous":1,"id_orphan":1,)"
        R"("id_skipped":2,"delay_total":4,"delay_unique":1,"delay_ambiguous":1,"delay_orphan":1,)"
        R"("delay_skipped":1},"items":[{"legacy":"B","v2":["nB"],"status":"unique"},)"
        R"({"legacy":"L1","v2":["n1"],"status":"unique"},)"
        R"({"legacy":"L2","v2":["y2","z2"],"status":"ambiguous"},)"
        R"({"legacy":"L3","v2":["n3"],"status":"unique"},)"
        R"({"legacy":"Lorphan","v2":[],"status":"orphan"},)"
        R"({"legacy":"Lother","v2":["nother"],"status":"skipped"},)"
        R"({"legacy":"Lskip","v2":["s","t\t"],"status":"skipped"},)"
        R"({"legacy":"a","v2":["na"],"status":"unique"}],)"
        R"("delay":[{"legacy":"lost","v2":[],"status":"orphan"},)"
        R"({"legacy":"song A","v2":["d/é","d2"],"status":"ambiguous"},)"
        R"({"legacy":"song B","v2":["dB"],"status":"skipped"},)"
        R"({"legacy":"song C","v2":["dC"],"status":"unique"}]})";
    // Attached after the store is filled, so the log would hold nothing but events raised by
    // planning.
    EventLog log;
    log.attach();
    // Copied into a string, since the second call below replaces the returned text.
    std::string first = s(kelv_migration_plan(listings));
    EXPECT_EQ(first, expected);
    EXPECT_EQ(s(kelv_migration_plan(listings)), first);  // same store, same bytes
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(kelv_migration_version(), 0);  // planning writes no marker
}

// Which document shapes are read. The store holds "K"; ITEM names it.
TEST_F(MigrationPlan, ListingsShapes) {
    hold_bookmark("K");
    const std::string item = R"({"name":"n","id":"new","legacy_id":"K"})";
    const Sides read{array({entry("K", {"new"}, "unique")}), "[]"};
    // K is held whatever the document says, so a listing that goes unread leaves it an orphan. An
    // accepted document therefore still gives an entry.
    const Sides unread{array({entry("K", {}, "orphan")}), "[]"};
    struct Case {
        std::string doc;
        bool items_read;
    };
    // A root array is a list of listings, where a listing is an array of items or an object whose
    // "items" is an array; other elements are passed over. A root object uses "listings" if that
    // is an array and otherwise falls back to its own "items". An "items" member of the wrong
    // type, as in {"items":5}, is not an error: it just yields no items.
    const std::vector<Case> cases = {
        {"[]", false},
        {"[[" + item + "]]", true},
        {R"([{"items":[)" + item + "]}]", true},
        {R"([{"items":)" + item + "}]", false},  // a listing's items that are no array
        {R"([5,"x",null,true,{"other":[)" + item + "]},{}, [[" + item + "]]]", false},
        {R"([[5,[)" + item + "],{}]]", false},  // nested arrays are not descended into
        {R"({"listings":[[)" + item + "]]}", true},
        {R"({"listings":[],"items":[)" + item + "]}", false},  // "listings" comes first
        {R"({"listings":5,"items":[)" + item + "]}", true},
        {R"({"listings":{"items":[)" + item + "]},\"items\":[]}", false},
        {R"({"items":[)" + item + "]}", true},
        {R"({"items":5})", false},
        {R"({"items":[]})", false},
        {R"({"items":{"name":"n","id":"new","legacy_id":"K"}})", false},
        {R"({"items":5,"items":[)" + item + "]}", false},  // only the first member counts
        {R"({"listings":[[)" + item + R"(]],"listings":[]})", true},
        {R"([{"items":5,"items":[)" + item + "]}]", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(sides_of(kelv_migration_plan(c.doc.c_str())), c.items_read ? read : unread);
        // Passing over odd elements must leave no error message behind, even where nothing was
        // read.
        EXPECT_EQ(last_error(), "");
    }
}

TEST_F(MigrationPlan, DocumentsWithoutItemsAreRefused) {
    const char *shape =
        "listings_json: expected an array of listings, a listings array, or an items array";
    struct Case {
        const char *doc;
        const char *message;
    };
    // Grouped by the check that refuses them: null pointer, JSON syntax, type of the root, shape
    // of the object. Reading is strict, so trailing commas, comments, NaN, a byte order mark,
    // invalid UTF-8 and a second document are syntax errors. With no "items" to fall back on, a
    // "listings" that is no array is a shape error, unlike in ListingsShapes.
    const std::vector<Case> cases = {
        {nullptr, "listings_json is NULL"},
        {"", "listings_json is not JSON"},
        {"{", "listings_json is not JSON"},
        {"[1,]", "listings_json is not JSON"},
        {R"({"items":[],})", "listings_json is not JSON"},
        {"[] // comment", "listings_json is not JSON"},
        {"/* comment */ []", "listings_json is not JSON"},
        {"[NaN]", "listings_json is not JSON"},
        {"\xEF\xBB\xBF[]", "listings_json is not JSON"},
        {"[\"\xFF\"]", "listings_json is not JSON"},
        {"[] []", "listings_json is not JSON"},
        {"\"listings\"", "listings_json must be an object or an array"},
        {"5", "listings_json must be an object or an array"},
        {"null", "listings_json must be an object or an array"},
        {"{}", shape},
        {R"({"listings":5})", shape},
        {R"({"listings":{"items":[]}})", shape},
        {R"({"other":[{"name":"n","id":"i","legacy_id":"K"}]})", shape},
        {R"({"listings":5,"listings":[[]]})", shape},  // the first "listings" decides
    };
    hold_bookmark("K");
    // Attached after the bookmark is added, so that change is not in the log and the final check
    // covers the refused calls alone.
    EventLog log;
    log.attach();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc ? c.doc : "NULL");
        // Without an earlier text, a null result could come from a slot that was still unused.
        // This way it shows that a refusal returns null although a text was there before.
        kelv_item_hash_key("", "", 0);  // a text in the returned-text slot
        EXPECT_EQ(kelv_migration_plan(c.doc), nullptr);
        EXPECT_EQ(last_error(), c.message);
    }
    EXPECT_TRUE(log.events.empty());
}

// One listing item at a time against a store that holds id "K" and delay "n".
TEST_F(MigrationPlan, CollectingItems) {
    hold_props("K");
    hold_delay("n");
    // The four possible outcomes of most cases: on each side the held key either got its one
    // candidate or stayed an orphan.
    const std::string k_unique = array({entry("K", {"new"}, "unique")});
    const std::string k_orphan = array({entry("K", {}, "orphan")});
    const std::string n_unique = array({entry("n", {"d"}, "unique")});
    const std::string n_orphan = array({entry("n", {}, "orphan")});
    struct Case {
        const char *what;
        std::string items;  // the items array
        Sides expected;
    };
    // An item counts only if its first "name" is a string, even for the id side. Beyond that the
    // sides are independent: the id side needs legacy_id and id, the delay side needs name and
    // delay_v2. So an item without "id" still makes n unique. Where a member is repeated the first
    // one decides, even if it has the wrong type. An empty name blocks just the delay side, where
    // it would be the key.
    const std::vector<Case> cases = {
        {"all four members",
         R"([{"name":"n","id":"new","legacy_id":"K","delay_v2":"d"}])",
         {k_unique, n_unique}},
        {"no name", R"([{"id":"new","legacy_id":"K","delay_v2":"d"}])", {k_orphan, n_orphan}},
        {"first name not a string",
         R"([{"name":1,"name":"n","id":"new","legacy_id":"K","delay_v2":"d"}])",
         {k_orphan, n_orphan}},
        {"first legacy_id not a string",
         R"([{"name":"n","legacy_id":null,"legacy_id":"K","id":"new"}])",
         {k_orphan, n_orphan}},
        {"first id wins",
         R"([{"name":"n","legacy_id":"K","id":"new","id":"other"}])",
         {k_unique, n_orphan}},
        {"no id", R"([{"name":"n","legacy_id":"K","delay_v2":"d"}])", {k_orphan, n_unique}},
        {"no legacy_id", R"([{"name":"n","id":"new"}])", {k_orphan, n_orphan}},
        {"other members ignored",
         R"([{"x":1,"name":"n","id":"new","legacy_id":"K","y":[]}])",
         {k_unique, n_orphan}},
        {"non-objects and empty objects",
         R"([1,"s",null,{},[{"name":"n"}]])",
         {k_orphan, n_orphan}},
        {"same id twice",
         R"([{"name":"a","id":"new","legacy_id":"K"},)"
         R"({"name":"b","id":"new","legacy_id":"K"}])",
         {k_unique, n_orphan}},
        {"two ids, ascending",
         R"([{"name":"a","id":"zz","legacy_id":"K"},{"name":"b","id":"Zz","legacy_id":"K"}])",
         {array({entry("K", {"Zz", "zz"}, "ambiguous")}), n_orphan}},
        {"unheld legacy id is skipped",
         R"([{"name":"n","id":"new","legacy_id":"J"}])",
         {array({entry("J", {"new"}, "skipped"), entry("K", {}, "orphan")}), n_orphan}},
        {"unheld name is skipped",
         R"([{"name":"m","delay_v2":"d"}])",
         {k_orphan, array({entry("m", {"d"}, "skipped"), entry("n", {}, "orphan")})}},
        // Empty texts can name no key, so they add no candidate.
        {"empty name still counts for the id side",
         R"([{"name":"","id":"new","legacy_id":"K","delay_v2":"d"}])",
         {k_unique, n_orphan}},
        {"empty legacy_id", R"([{"name":"n","id":"new","legacy_id":""}])", {k_orphan, n_orphan}},
        {"empty id", R"([{"name":"n","id":"","legacy_id":"K"}])", {k_orphan, n_orphan}},
        {"empty delay_v2", R"([{"name":"n","delay_v2":""}])", {k_orphan, n_orphan}},
        {"empty id beside a usable one",
         R"([{"name":"n","id":"","legacy_id":"K"},{"name":"n","id":"new","legacy_id":"K"}])",
         {k_unique, n_orphan}},
        {"text starting with an escaped NUL",
         R"([{"name":"n","id":"\u0000x","legacy_id":"K"}])",
         {k_orphan, n_orphan}},
        // Cut at the NUL, these texts would pass for K, "new", "n" and "d".
        {"legacy_id with a NUL inside",
         R"([{"name":"n","id":"new","legacy_id":"K\u0000x"}])",
         {k_orphan, n_orphan}},
        {"id with a NUL inside",
         R"([{"name":"n","id":"new\u0000b","legacy_id":"K"}])",
         {k_orphan, n_orphan}},
        {"name with a NUL still counts for the id side",
         R"([{"name":"n\u0000q","id":"new","legacy_id":"K","delay_v2":"d"}])",
         {k_unique, n_orphan}},
        {"delay_v2 with a NUL inside",
         R"([{"name":"n","delay_v2":"d\u0000"}])",
         {k_orphan, n_orphan}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string doc = R"({"items":)" + c.items + "}";
        // A refused document would give "?" as its items and so fail against any of the expected
        // values.
        EXPECT_EQ(sides_of(kelv_migration_plan(doc.c_str())), c.expected);
    }
}

// An item text with a NUL anywhere adds nothing: the plan is byte for byte
// the one made without that item.
TEST_F(MigrationPlan, TextsWithANulAddNothing) {
    hold_props("K");
    hold_delay("n");
    struct Base {
        std::string item;  // or none
        Sides expected;
    };
    const std::vector<Base> bases = {
        {"", {array({entry("K", {}, "orphan")}), array({entry("n", {}, "orphan")})}},
        {R"({"name":"n","id":"new","legacy_id":"K","delay_v2":"d"})",
         {array({entry("K", {"new"}, "unique")}), array({entry("n", {"d"}, "unique")})}},
    };
    const std::vector<std::string> nul_items = {
        R"({"name":"n","id":"other","legacy_id":"K\u0000x"})",
        R"({"name":"n","id":"other","legacy_id":"K\u0000"})",
        R"({"name":"n","id":"other\u0000b","legacy_id":"K"})",
        R"({"name":"n","id":"new\u0000b","legacy_id":"K"})",
        R"({"name":"n\u0000q","delay_v2":"e"})",
        R"({"name":"n","delay_v2":"e\u0000x"})",
        R"({"name":"n","delay_v2":"d\u0000x"})",
        R"({"name":"J","id":"j","legacy_id":"J\u0000","delay_v2":"e\u0000"})",
    };
    for (const Base &base : bases) {
        const std::string without = R"({"items":[)" + base.item + "]}";
        const std::string reference = s(kelv_migration_plan(without.c_str()));
        // Pins the reference itself, since comparing two plans that are wrong in the same way
        // would prove nothing.
        ASSERT_EQ(sides_of(reference.c_str()), base.expected);
        for (const std::string &item : nul_items) {
            SCOPED_TRACE(base.item + " + " + item);
            // The comma goes in only after a base item; a leading one would make the document
            // invalid JSON.
            const std::string with =
                R"({"items":[)" + base.item + (base.item.empty() ? "" : ",") + item + "]}";
            // Compares the full text, so the counters must be unchanged too, not just the two
            // arrays.
            EXPECT_EQ(s(kelv_migration_plan(with.c_str())), reference);
        }
    }
}

// Odd listing items must not yield a plan that apply refuses.
TEST_F(MigrationPlan, PlansAsReturnedAreAccepted) {
    hold_value(1, "LASTPLAYBACKFILENAME", "K");
    hold_delay("n");
    // The first item has an empty id and the second an empty legacy_id, so neither adds anything.
    // The third has an empty name but still gives K its "new". In the fourth the NULs drop the id
    // side while "n" keeps "d". That leaves one unique entry on each side.
    const char *listings = R"({"items":[{"name":"","id":"","legacy_id":"K","delay_v2":""},
        {"name":"n","id":"x","legacy_id":"","delay_v2":""},{"name":"","id":"new","legacy_id":"K"},
        {"name":"n","id":"\u0000","legacy_id":"\u0000K","delay_v2":"d"}]})";
    std::string plan = s(kelv_migration_plan(listings));
    EXPECT_EQ(sides_of(plan.c_str()), (Sides{array({entry("K", {"new"}, "unique")}),
                                             array({entry("n", {"d"}, "unique")})}));
    kelv_arm_destructive(1);
    // The result 2 matches the two unique entries, one from each side. The checks below confirm
    // that the new keys now exist in the store.
    EXPECT_EQ(kelv_migration_apply(plan.c_str()), 2) << last_error();
    EXPECT_EQ(kelv_has(1, "LASTPLAYBACKFILENAME", "new"), 1);
    EXPECT_EQ(kelv_has(0, "delayContainer", "d"), 1);
}

TEST_F(MigrationPlan, HeldKeysComeFromEverySourceOnce) {
    hold_bookmark("K");
    hold_bookmark("K");
    hold_value(1, "LASTPLAYBACKFILENAME", "K");
    hold_value(1, "LASTPLAYBACKPLAYLISTFILENAME", "K");
    hold_props("K");
    // Written straight into the container instead of through kelv_delay_set, and still found as a
    // held delay name.
    hold_value(0, "delayContainer", "K");  // the delay side is a side of its own
    EXPECT_EQ(sides_of(kelv_migration_plan("[]")),
              (Sides{array({entry("K", {}, "orphan")}), array({entry("K", {}, "orphan")})}));
    // Planning never creates the containers it reads.
    EXPECT_EQ(kelv_container_count(1), 2);
    EXPECT_EQ(kelv_container_count(0), 1);
}

// Feeds 40 ids in descending order three times over, 120 items for one key. The plan must list 40
// ids, with the repeats removed although they lie far apart.
TEST_F(MigrationPlan, ManyCandidatesStayDistinct) {
    hold_bookmark("K");
    std::string items = "[";
    std::vector<std::string> ids;
    for (int round = 0; round < 3; ++round)
        for (int i = 39; i >= 0; --i) {
            std::string id = "id" + std::to_string(i);
            if (round == 0) ids.push_back(id);
            items += R"({"name":"n","legacy_id":"K","id":")" + id + "\"},";
        }
    // Turns the comma after the last item into the closing bracket.
    items.back() = ']';
    // Byte order, not numeric order: "id10" comes before "id2".
    std::sort(ids.begin(), ids.end());
    std::string doc = R"({"items":)" + items + "}";
    EXPECT_EQ(sides_of(kelv_migration_plan(doc.c_str())).items,
              array({entry("K", ids, "ambiguous")}));
}

TEST_F(MigrationPlan, WorksInsideACallbackAndTheTextStaysUntilTheNext) {
    // The callback is a plain function, so it reaches the test's state through the user pointer.
    // It copies the plan, because the returned text may be replaced before the test reads it.
    struct Host {
        std::string plan;
        static void cb(void *user, int32_t, const char *, const char *, int32_t) {
            static_cast<Host *>(user)->plan = s(kelv_migration_plan("[]"));
        }
    } host;
    kelv_set_change_cb(&Host::cb, &host);
    hold_delay("d");
    // The event comes once the change is complete, so the plan sees it.
    EXPECT_EQ(sides_of(host.plan.c_str()).delay, array({entry("d", {}, "orphan")}));
    // The callback must be removed first. Otherwise setting "e" below would run it, and its own
    // plan would replace the text whose lifetime is being checked.
    kelv_set_change_cb(nullptr, nullptr);
    const char *plan = kelv_migration_plan("[]");
    std::string copy = s(plan);
    EXPECT_EQ(kelv_delay_set("e", 1), 0);  // returns no text
    // "e" is held by now, so a fresh plan would differ. The old text is a snapshot that does not
    // follow the store.
    EXPECT_EQ(s(plan), copy);
}

// Hundreds of keys take the sort's radix passes: keys that share their first
// 16 bytes, end inside them or differ only after them, and texts beyond
// ASCII, still come out in byte order, each with its new keys in byte order.
TEST_F(MigrationPlan, ManyKeysComeOutInByteOrderWhateverTheyShare) {
    // The stems are 0, 16, 15, 2, 1 and 32 bytes long. With digits appended, the 15-byte stem
    // differs from the 16-byte one at the sixteenth byte, while keys on the 16-byte and 32-byte
    // stems share all of their first sixteen.
    const std::vector<std::string> stems = {
        "", "0123456789abcdef", "0123456789abcde", "é", "z", "0123456789abcdef0123456789abcdef"};
    std::set<std::string> held;
    std::map<std::string, std::set<std::string>> cands;
    std::string items;
    for (int i = 0; i < 300; ++i) {
        // Multiplying by 7919 scatters the numbers without repeats, since it shares no factor with
        // 1000: i = 1 gives 919, i = 2 gives 838. Keys thus arrive unsorted.
        std::string key = stems[i % stems.size()] + std::to_string(i * 7919 % 1000);
        if (i % 3 != 0) {
            hold_props(key.c_str());
            held.insert(key);
        }
        // Multiples of 4 get no candidate, the others get 1 + i % 3. So i = 1 is held with two ids
        // and ambiguous, i = 3 is unheld with one and skipped, i = 4 is held with none and an
        // orphan, and i = 12 is neither held nor named and must not appear.
        for (int j = 0; i % 4 != 0 && j < 1 + i % 3; ++j) {
            std::string id = stems[(i + j) % stems.size()] + "n" + std::to_string(j);
            cands[key].insert(id);
            items += R"({"name":"x","id":")" + id + R"(","legacy_id":")" + key + "\"},";
        }
    }
    items.back() = ']';
    // std::set orders strings by unsigned bytes, which is the order the plan must have; "é" starts
    // with 0xC3 and so follows "z".
    std::set<std::string> keys = held;
    for (const auto &c : cands) keys.insert(c.first);
    std::vector<std::string> expected;
    for (const std::string &key : keys) {
        auto c = cands.find(key);
        std::vector<std::string> v2;
        if (c != cands.end()) v2.assign(c->second.begin(), c->second.end());
        // Whether the key is held is asked first: an unheld key is skipped however many candidates
        // it has.
        const char *status = !held.count(key) ? "skipped"
                             : v2.empty()     ? "orphan"
                             : v2.size() == 1 ? "unique"
                                              : "ambiguous";
        expected.push_back(entry(key, v2, status));
    }
    EXPECT_EQ(sides_of(kelv_migration_plan((R"({"items":[)" + items + "}").c_str())),
              (Sides{array(expected), "[]"}));
}

// Texts with every byte JSON escapes, and bytes it leaves alone (DEL,
// line and paragraph separators, characters beyond ASCII), at the start, in
// the middle and at the end of texts of every length up to three blocks of
// sixteen bytes, as held keys and as new keys.
std::vector<std::string> texts_to_escape() {
    std::vector<std::string> out;
    // Starts at 1 because the texts are passed to the store as C strings, which a NUL would end.
    for (int c = 1; c < 0x20; ++c) out.push_back(std::string("c") + (char)c);
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii += (char)c;
    out.push_back(ascii);
    for (const char *special : {"\"", "\\", "\n", "\x1f", "\x7f", "\xE2\x80\xA8", "\xC3\xA9"})
        for (size_t len = 1; len <= 48; ++len)
            for (size_t pos : {(size_t)0, len / 2, len - 1}) {
                std::string text(len, 'x');
                // Replaces one 'x' with the whole special text, so a multi-byte one makes the text
                // longer than len. Short lengths yield the same text more than once (for len 1 the
                // three positions coincide), which does no harm since repeated keys and candidates
                // collapse.
                text.replace(pos, 1, special);
                out.push_back(text);
            }
    for (size_t len = 1; len <= 48; ++len) out.push_back(std::string(len, 'p'));
    return out;
}

// A listings document naming each text as its own new key on both sides.
std::string listings_of(const std::vector<std::string> &texts) {
    // Built by yyjson so that the input's escapes don't depend on the writer under test.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *items = yyjson_mut_arr(doc);
    for (const std::string &text : texts) {
        yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc, items);
        for (const char *member : {"name", "id", "legacy_id", "delay_v2"})
            yyjson_mut_obj_add_strn(doc, item, member, text.data(), text.size());
    }
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, root, "items", items);
    yyjson_mut_doc_set_root(doc, root);
    char *json = yyjson_mut_write(doc, 0, nullptr);
    std::string out = json;
    free(json);
    yyjson_mut_doc_free(doc);
    return out;
}

// The text as yyjson writes what it reads from it (compact, no flags).
std::string yyjson_rewrite(const std::string &json) {
    // Failures come back as text in parentheses, so a caller's comparison fails and shows the
    // reason instead of crashing on a null pointer.
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    if (!doc) return "(yyjson refused the text)";
    char *text = yyjson_write(doc, 0, nullptr);
    std::string out = text ? text : "(yyjson could not write it)";
    free(text);
    yyjson_doc_free(doc);
    return out;
}

TEST_F(MigrationPlan, TextsAreWrittenAsYyjsonWritesThem) {
    const std::vector<std::string> texts = texts_to_escape();
    // Held on both sides, since listings_of names each text on both sides too; each should
    // therefore end up unique twice.
    for (const std::string &text : texts) {
        hold_props(text.c_str());
        hold_delay(text.c_str());
    }
    const std::string plan = s(kelv_migration_plan(listings_of(texts).c_str()));
    // Equality shows the plan is compact and escaped as yyjson would do it. It can't show that a
    // text was altered on the way, so the entries are decoded and checked below.
    EXPECT_EQ(plan, yyjson_rewrite(plan));
    // Every text came back as itself, its own unique new key.
    yyjson_doc *doc = yyjson_read(plan.data(), plan.size(), 0);
    ASSERT_NE(doc, nullptr);
    std::set<std::string> expected(texts.begin(), texts.end());
    for (const char *side : {"items", "delay"}) {
        std::set<std::string> got;
        yyjson_val *entries = yyjson_obj_get(yyjson_doc_get_root(doc), side), *e;
        yyjson_arr_iter it = yyjson_arr_iter_with(entries);
        while ((e = yyjson_arr_iter_next(&it))) {
            yyjson_val *legacy = yyjson_obj_get(e, "legacy");
            yyjson_val *v2 = yyjson_arr_get_first(yyjson_obj_get(e, "v2"));
            // Built with the length yyjson reports, so the comparison covers the full decoded
            // text.
            const std::string key(yyjson_get_str(legacy), yyjson_get_len(legacy));
            EXPECT_EQ(std::string(yyjson_get_str(v2), yyjson_get_len(v2)), key);
            // Reading just the first v2 element is enough, because "unique" means there is no
            // second one.
            EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "status")), "unique");
            got.insert(key);
        }
        // Catches texts that are missing from a side or were changed into something else. Sets are
        // used because the input contains repeats.
        EXPECT_EQ(got, expected) << side;
    }
    yyjson_doc_free(doc);
}

// Texts to escape outgrow the text's first buffer, sized for plain ones.
TEST_F(MigrationPlan, LackOfMemoryWhileTheTextGrowsChangesNothing) {
    const std::string control(200, '\x01');
    const std::string doc = listings_of({control, "\"", "\\"});
    // Shuts the store down first so that each run starts from the same contents, whatever the run
    // before it left.
    auto setup = [&] {
        kelv_shutdown();
        hold_delay(control.c_str());
        hold_props("\"");
    };
    setup();
    const std::string reference = s(kelv_migration_plan(doc.c_str()));
    ASSERT_EQ(reference, yyjson_rewrite(reference));
    std::string got;
    sweep_plan(setup, doc, &got);
    EXPECT_EQ(got, reference);
}

TEST_F(MigrationPlan, LackOfMemoryChangesNothingAndLeaksNothing) {
    // Enough of everything that each step allocates: reading, both held
    // sets, both candidate lists, the sort's spare block and the text.
    std::string items = "[";
    // K collects twenty ids, and n1 gets both d0 and d1. The names n0 and n2 and the id key "Skip"
    // are not held, so the plan also has skipped entries beside the orphans.
    for (int i = 0; i < 20; ++i)
        items += R"({"name":"n)" + std::to_string(i % 3) + R"(","id":"i)" + std::to_string(i) +
                 R"(","legacy_id":"K","delay_v2":"d)" + std::to_string(i % 2) + "\"},";
    items += R"({"name":"x","id":"y","legacy_id":"Skip"}])";
    const std::string doc = R"({"listings":[)" + items + "]}";
    auto setup = [] {
        kelv_shutdown();
        kelv_uuid_use_counter(1);
        hold_bookmark("K");
        hold_bookmark("F");
        hold_value(1, "LASTPLAYBACKFILEPOSITION", "P");
        hold_props("I");
        hold_delay("n1");
        hold_delay("lost");
    };
    setup();
    const std::string reference = s(kelv_migration_plan(doc.c_str()));
    // A null reference would make the later comparison meaningless.
    ASSERT_NE(reference, "(null)");
    for (int mode = 0; mode <= 1; ++mode) {
        std::string got;
        // Seven is the least the steps listed above can take: one for reading, two held sets, two
        // candidate lists, the spare block and the text. Fewer would mean the sweep missed a step.
        EXPECT_GE(sweep_plan(setup, doc, &got, mode), 7);
        EXPECT_EQ(got, reference);
    }
}

// Held keys are gathered before the document's shape is looked at.
TEST_F(MigrationPlan, LackOfMemoryWhileGatheringComesBeforeTheShapeError) {
    auto setup = [] {
        kelv_shutdown();
        hold_props("I");
        hold_delay("d");
    };
    int planning = 0;
    // "{}" gives no plan even when memory suffices, so the result code can't tell the two failures
    // apart. The check ignores it and goes by the message.
    sweep_alloc_failures(
        setup, [] { return text_result(kelv_migration_plan("{}")); },
        [&](int32_t) {
            planning += last_error() == "out of memory while planning";
            EXPECT_TRUE(last_error() == "out of memory while planning" ||
                        last_error() == "out of memory")
                << last_error();
        });
    // At least one failure must have hit the planning step itself; otherwise the order of the two
    // errors would not have been tested.
    EXPECT_GT(planning, 0);
    // Left by the last run, where no allocation failed: with the keys gathered, the shape error is
    // reported.
    EXPECT_EQ(last_error(),
              "listings_json: expected an array of listings, a listings array, or an items array");
}
