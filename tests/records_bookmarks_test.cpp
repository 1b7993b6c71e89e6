// Bookmarks: adding, replacing under a key, removal, queries, refusals and
// allocation failures.
#include <algorithm>
#include <cstring>

#include "support/list_model.h"
#include "support/numbered.h"
#include "support/records_snapshot.h"

namespace {
class Bookmarks : public StoreTest {};

using Names = std::vector<std::string>;

// Reads the list the way a caller would, by count and then by position, so a comparison checks
// both and the order of the keys. A null file gives the list of all bookmarks. Each key is copied
// into a string before the next call.
Names keys_of(const char *file) {
    Names out;
    int32_t n = kelv_bookmark_count(file);
    for (int32_t i = 0; i < n; ++i) out.push_back(s(kelv_bookmark_key(file, i)));
    return out;
}

// The key expected from the built-in counter: n as twelve hex digits behind a fixed prefix, so 26
// ends in 00000000001a. The text is 36 characters long and fits the buffer with its terminator.
std::string counter_id(int n) {
    char buf[64];
    snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
    return buf;
}

// A nonzero return reports failure, and the buffer is left untouched.
int32_t failing_uuid(void *, char *, size_t) { return 7; }
// Reports success without writing anything, so the library sees only what the buffer held before
// the call. The test below expects that to read as an empty string.
int32_t silent_uuid(void *, char *, size_t) { return 0; }
// Fills all 64 bytes with two-byte characters: the cut at 63 bytes splits one.
int32_t overfull_uuid(void *, char *buf, size_t cap) {
    // With cap at 64 the last pass has i = 62 and writes bytes 62 and 63, which leaves no room for
    // a terminator. Cutting at 63 bytes keeps a lone \xC3 at the end, and that is not valid UTF-8.
    // Testing i + 1 keeps an odd cap from being overrun.
    for (size_t i = 0; i + 1 < cap; i += 2) memcpy(buf + i, "\xC3\xA9", 2);
    return 0;
}
}  // namespace

TEST_F(Bookmarks, AddsPointsAndRangesUnderGeneratedKeys) {
    // Starting the counter at 0 makes the generated keys predictable: the two adds with a null key
    // get ids 0 and 1, and the third brings its own key.
    ASSERT_EQ(kelv_uuid_use_counter(0), 0);
    EventLog log;
    log.attach();
    EXPECT_EQ(s(kelv_bookmark_add_point("F", 1500, nullptr)), counter_id(0));
    EXPECT_EQ(s(kelv_bookmark_add_ab("F", 10, 10, nullptr)), counter_id(1));  // start = end
    EXPECT_EQ(s(kelv_bookmark_add_ab("G", 0, 20, "k")), "k");
    const std::string p = counter_id(0), r = counter_id(1);
    // A point has type 1 and reads back an end of 0. The range from 10 to 10 stays type 0, so
    // equal ends do not turn it into a point.
    EXPECT_EQ(kelv_bookmark_type(p.c_str()), 1);
    EXPECT_EQ(kelv_bookmark_start_ms(p.c_str()), 1500);
    EXPECT_EQ(kelv_bookmark_end_ms(p.c_str()), 0);
    EXPECT_EQ(kelv_bookmark_type(r.c_str()), 0);
    EXPECT_EQ(kelv_bookmark_start_ms(r.c_str()), 10);
    EXPECT_EQ(kelv_bookmark_end_ms(r.c_str()), 10);
    EXPECT_EQ(s(kelv_bookmark_file("k")), "G");
    EXPECT_EQ(kelv_bookmark_count(nullptr), 3);
    EXPECT_EQ(kelv_bookmark_count("F"), 2);
    EXPECT_EQ(kelv_bookmark_count("nothing here"), 0);
    EXPECT_EQ(keys_of(nullptr), (Names{p, r, "k"}));
    // The events carry the generated keys, not the null that was passed in. The last number is 1
    // for a stored bookmark; the removal test expects 2 there.
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "BookmarkService", p, 1},
                                              {1, "BookmarkService", r, 1},
                                              {1, "BookmarkService", "k", 1}}));
}

TEST_F(Bookmarks, ReAddingAKeyReplacesAndMovesItToTheEnd) {
    // The starting lists are k1, k2, k4 for F1 and k3 for F2. The log is attached only after these
    // adds, so it holds nothing but the replacements.
    ASSERT_NE(kelv_bookmark_add_point("F1", 1, "k1"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("F1", 2, "k2"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("F2", 3, "k3"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("F1", 4, "k4"), nullptr);
    EventLog log;
    log.attach();

    // To another file: the old file loses it, the new file gains it last.
    ASSERT_NE(kelv_bookmark_add_ab("F2", 5, 9, "k1"), nullptr);
    EXPECT_EQ(keys_of("F1"), (Names{"k2", "k4"}));
    EXPECT_EQ(keys_of("F2"), (Names{"k3", "k1"}));
    EXPECT_EQ(keys_of(nullptr), (Names{"k2", "k3", "k4", "k1"}));
    EXPECT_EQ(kelv_bookmark_type("k1"), 0);
    EXPECT_EQ(kelv_bookmark_end_ms("k1"), 9);

    // Within the same file: last in that file's list and overall.
    ASSERT_NE(kelv_bookmark_add_point("F1", 6, "k2"), nullptr);
    EXPECT_EQ(keys_of("F1"), (Names{"k4", "k2"}));
    EXPECT_EQ(keys_of(nullptr), (Names{"k3", "k4", "k1", "k2"}));
    EXPECT_EQ(kelv_bookmark_start_ms("k2"), 6);

    // A file's only bookmark moving away takes the file's list with it.
    ASSERT_NE(kelv_bookmark_add_point("F3", 7, "k3"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("F3", 8, "k1"), nullptr);
    EXPECT_EQ(kelv_bookmark_count("F2"), 0);
    EXPECT_EQ(kelv_bookmark_key("F2", 0), nullptr);
    EXPECT_EQ(keys_of("F3"), (Names{"k3", "k1"}));
    EXPECT_EQ(kelv_bookmark_count(nullptr), 4);
    // A replacement is reported as one stored event, even when the bookmark changes file. No
    // removal event goes out for the old file.
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "BookmarkService", "k1", 1},
                                              {1, "BookmarkService", "k2", 1},
                                              {1, "BookmarkService", "k3", 1},
                                              {1, "BookmarkService", "k1", 1}}));
}

TEST_F(Bookmarks, RemovalDropsTheKeyAndAnEmptiedFileList) {
    ASSERT_NE(kelv_bookmark_add_point("F", 1, "a"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("F", 2, "b"), nullptr);
    EventLog log;
    log.attach();
    // Only the two removals that succeed may reach the log. The repeated removal of "a" in between
    // sets the last error and sends no event.
    ASSERT_EQ(kelv_bookmark_remove("a"), 0);
    EXPECT_EQ(keys_of("F"), Names{"b"});
    EXPECT_EQ(kelv_bookmark_remove("a"), KELV_ERR_NO_SUCH_KEY);
    EXPECT_EQ(last_error(), "no bookmark 'a'");
    ASSERT_EQ(kelv_bookmark_remove("b"), 0);
    EXPECT_EQ(kelv_bookmark_count("F"), 0);
    EXPECT_EQ(kelv_bookmark_count(nullptr), 0);
    EXPECT_EQ(log.events,
              (std::vector<Event>{{1, "BookmarkService", "a", 2}, {1, "BookmarkService", "b", 2}}));
    // The key is free for a new bookmark of another file.
    ASSERT_NE(kelv_bookmark_add_point("G", 3, "a"), nullptr);
    EXPECT_EQ(keys_of("G"), Names{"a"});
}

TEST_F(Bookmarks, RefusalsInCheckOrderChangeNothing) {
    ASSERT_NE(kelv_bookmark_add_point("F", 1, "k"), nullptr);
    // Several cases break more than one rule, so the message shows which check runs first: the
    // file, then negative times, then end before start, then the key. Times -1 and -2 are both
    // negative and in the wrong order, and are refused as negative. The start and end queries
    // answer -1 for a bad key, which no stored time can equal because negative times are refused.
    // The bytes F4 90 80 80 would encode a value just above U+10FFFF.
    const std::vector<RefusedCall> cases = {
        {"file first", [] { return text_result(kelv_bookmark_add_point("", -1, "")); }, kNoText,
         "file_hash is empty"},
        {"negative point", [] { return text_result(kelv_bookmark_add_point("F", -1, "")); },
         kNoText, "negative time"},
        {"negative before order",
         [] { return text_result(kelv_bookmark_add_ab("F", -1, -2, "k")); }, kNoText,
         "negative time"},
        {"negative end", [] { return text_result(kelv_bookmark_add_ab("F", 1, -1, "k")); }, kNoText,
         "negative time"},
        {"end before start", [] { return text_result(kelv_bookmark_add_ab("F", 5, 4, "")); },
         kNoText, "AB bookmark with end < start"},
        {"empty key", [] { return text_result(kelv_bookmark_add_point("F", 1, "")); }, kNoText,
         "bookmark key is empty"},
        {"bad key", [] { return text_result(kelv_bookmark_add_ab("F", 1, 2, "\xF4\x90\x80\x80")); },
         kNoText, "bookmark key is not valid UTF-8"},
        {"remove empty", [] { return kelv_bookmark_remove(""); }, KELV_ERR_INVALID_ARG,
         "bookmark key is empty"},
        {"count bad file", [] { return kelv_bookmark_count("\x80"); }, KELV_ERR_INVALID_ARG,
         "file_hash is not valid UTF-8"},
        {"file unknown", [] { return text_result(kelv_bookmark_file("x")); }, kNoText,
         "no bookmark 'x'"},
        {"type empty", [] { return kelv_bookmark_type(""); }, KELV_ERR_INVALID_ARG,
         "bookmark key is empty"},
        {"type unknown", [] { return kelv_bookmark_type("x"); }, KELV_ERR_NO_SUCH_KEY,
         "no bookmark 'x'"},
        {"start unknown", [] { return kelv_bookmark_start_ms("x"); }, -1, "no bookmark 'x'"},
        {"start null", [] { return kelv_bookmark_start_ms(nullptr); }, -1, "bookmark key is NULL"},
        {"end unknown", [] { return kelv_bookmark_end_ms("x"); }, -1, "no bookmark 'x'"},
    };
    // The bookmark stored above matters here: refused calls that name "k" would replace it if they
    // got through, and the snapshot would then differ.
    expect_refusals(cases, [&] { return records_snapshot(); });
}

TEST_F(Bookmarks, IdentifierFailuresStoreNothing) {
    struct Case {
        kelv_uuid_cb cb;
        const char *message;
    };
    for (const Case &c :
         {Case{failing_uuid, "uuid callback failed"}, Case{silent_uuid, "uuid is empty"},
          Case{overfull_uuid, "uuid is not valid UTF-8"}}) {
        SCOPED_TRACE(c.message);
        EventLog log;
        log.attach();
        // Each pass installs another callback, and the null key in the add below is what makes the
        // library call it.
        ASSERT_EQ(kelv_uuid_set_cb(c.cb, nullptr), 0);
        EXPECT_EQ(kelv_bookmark_add_point("F", 1, nullptr), nullptr);
        // The message has to be read before the count below, because counting clears the last
        // error.
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(kelv_bookmark_count(nullptr), 0);
        EXPECT_TRUE(log.events.empty());
    }
}

TEST_F(Bookmarks, KeyQueriesKeepTheLastError) {
    ASSERT_NE(kelv_bookmark_add_point("F", 1, "a"), nullptr);
    // Leaves an error behind on purpose. The positional reads that follow must not touch it,
    // whether they find a key, run out of range or name an unknown file.
    EXPECT_EQ(kelv_bookmark_type("zz"), KELV_ERR_NO_SUCH_KEY);
    const std::string earlier = "no bookmark 'zz'";
    EXPECT_EQ(s(kelv_bookmark_key(nullptr, 0)), "a");
    EXPECT_EQ(s(kelv_bookmark_key("F", 0)), "a");
    // With one bookmark stored, -1 and 1 are the positions just outside the list at either end.
    for (int32_t i : {-1, 1}) {
        EXPECT_EQ(kelv_bookmark_key(nullptr, i), nullptr);
        EXPECT_EQ(kelv_bookmark_key("F", i), nullptr);
    }
    EXPECT_EQ(kelv_bookmark_key("G", 0), nullptr);
    EXPECT_EQ(last_error(), earlier);
    EXPECT_EQ(kelv_bookmark_count(nullptr), 1);  // counting clears it
    EXPECT_EQ(last_error(), "");
    // An empty file name is a bad argument, not a miss, so unlike the reads above it does set the
    // last error.
    EXPECT_EQ(kelv_bookmark_key("", 0), nullptr);
    EXPECT_EQ(last_error(), "file_hash is empty");
}

TEST_F(Bookmarks, AllocationFailuresChangeNothing) {
    // Shutting down first gives each run the same start: F1 with k1 and k2, F2 with k3 alone.
    auto setup = [] {
        kelv_shutdown();
        ASSERT_NE(kelv_bookmark_add_point("F1", 1, "k1"), nullptr);
        ASSERT_NE(kelv_bookmark_add_point("F1", 2, "k2"), nullptr);
        ASSERT_NE(kelv_bookmark_add_ab("F2", 3, 4, "k3"), nullptr);
    };
    struct Op {
        const char *what;
        std::function<int32_t()> call;
    };
    // The replacements differ in what happens to the lists. Moving k1 to F2 uses two existing
    // lists, moving k3 empties F2's list, and moving k2 to F9 needs a new one. A failure partway
    // must leave the old bookmark in its old place.
    const std::vector<Op> ops = {
        {"new key, new file", [] { return text_rc(kelv_bookmark_add_point("F9", 5, "n")); }},
        {"new key, known file", [] { return text_rc(kelv_bookmark_add_ab("F1", 5, 6, "n")); }},
        {"generated key", [] { return text_rc(kelv_bookmark_add_point("F1", 5, nullptr)); }},
        {"replace, same file", [] { return text_rc(kelv_bookmark_add_point("F1", 9, "k1")); }},
        {"replace, other file", [] { return text_rc(kelv_bookmark_add_point("F2", 9, "k1")); }},
        {"replace, last of file", [] { return text_rc(kelv_bookmark_add_point("F1", 9, "k3")); }},
        {"replace, new file", [] { return text_rc(kelv_bookmark_add_point("F9", 9, "k2")); }},
        {"file", [] { return text_rc(kelv_bookmark_file("k3")); }},
    };
    for (int mode : {0, 1})
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(op.what) + " mode " + std::to_string(mode));
            // The result must be above zero, so an operation for which the sweep counted nothing
            // cannot pass unnoticed.
            EXPECT_GT(sweep_records(setup, op.call, mode), 0);
        }
}

TEST_F(Bookmarks, RemovingEveryBookmarkReleasesTheFileLists) {
    // The baseline is taken before the first add, so any file list or bookmark still held at the
    // end shows up as a difference.
    const long empty = settled_blocks();
    ASSERT_NE(kelv_bookmark_add_point("F", 1, "a"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("G", 1, "b"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("G", 1, "a"), nullptr);  // F's list empties here
    ASSERT_EQ(kelv_bookmark_remove("a"), 0);
    ASSERT_EQ(kelv_bookmark_remove("b"), 0);
    EXPECT_EQ(settled_blocks(), empty);
}

// One long list edited anywhere, as a host pruning old bookmarks does, then
// saved and loaded, which builds the lists afresh from the bookmarks' order.
TEST_F(Bookmarks, LongListsKeepTheirOrderThroughEditsAnywhere) {
    // Hands the shared list test the three calls it needs: add, remove and read in order. Adding a
    // key that is already there moves it to the end, as the replacement test above shows.
    const ListFamily bookmarks{
        [](const char *file, const std::string &key) {
            ASSERT_EQ(s(kelv_bookmark_add_point(file, 1, key.c_str())), key);
        },
        [](const std::string &key) { ASSERT_EQ(kelv_bookmark_remove(key.c_str()), 0); }, keys_of};
    // The two sizes lie on either side of the 32 slots at which a list counts as short.
    for (int start : {400, 20}) {  // long lists, and lists walked from both ends
        kelv_shutdown();
        edit_lists_at_random(bookmarks, start, 600);
    }
}

// A positional read past a removed bookmark in a long list that finds no
// memory for its ranks closes the list up instead, and answers the same.
TEST_F(Bookmarks, PositionalReadsPastAHoleNeedNoMemory) {
    Names keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back(s(kelv_bookmark_add_point("F", i, numbered("k", i).c_str())));
    // Keeps the expected list in step with the store. The key must be present, since erasing the
    // end iterator is undefined.
    auto remove = [&keys](const char *key) {
        ASSERT_EQ(kelv_bookmark_remove(key), 0);
        keys.erase(std::find(keys.begin(), keys.end(), key));
    };
    // Leaves 39 bookmarks, still too many for a short list, so the hole stays until a read has to
    // get past it.
    remove("k5");
    ASSERT_NE(kelv_bookmark_key("F", 0), nullptr);  // the returned-text slot keeps its block
    kelvtest_fail_alloc(1, 1);
    EXPECT_EQ(keys_of("F"), keys);
    // Without this check the test could pass with no allocation ever refused, and the fallback
    // would go untested.
    EXPECT_GT(kelvtest_alloc_failed(), 0) << "the ranks were asked for";
    kelvtest_fail_alloc(0, 0);
    // New holes after the list has closed up, the second ahead of the first, now read with memory
    // available again.
    remove("k7");
    remove("k2");
    EXPECT_EQ(keys_of("F"), keys);
}

// A long list with holes that becomes short (32 slots or fewer) closes up,
// and from then on is shifted as a short one: removals, a move to the end.
TEST_F(Bookmarks, ALongListThatBecomesShortClosesUp) {
    Names keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back(s(kelv_bookmark_add_point("F", i, numbered("k", i).c_str())));
    auto remove = [&keys](const std::string &key) {
        ASSERT_EQ(kelv_bookmark_remove(key.c_str()), 0);
        keys.erase(std::find(keys.begin(), keys.end(), key));
    };
    // Thirty bookmarks remain, but the last one is still in slot 39, so the list counts as long.
    for (int i = 10; i < 20; ++i) remove(numbered("k", i));   // holes in the middle
    // Going downwards, each removal takes the last bookmark. Once k32 is gone the end is at 32
    // slots, holding 22 bookmarks and the ten holes, which is where the list closes up.
    for (int i = 39; i >= 32; --i) remove(numbered("k", i));  // the end moves back to 32
    EXPECT_EQ(keys_of("F"), keys);
    // One removal from the middle and one from the end. Adding k6 again then moves it last, which
    // the expected list copies by erasing and appending.
    remove("k5");
    remove("k31");
    ASSERT_NE(kelv_bookmark_add_point("F", 0, "k6"), nullptr);
    keys.erase(std::find(keys.begin(), keys.end(), "k6"));
    keys.push_back("k6");
    EXPECT_EQ(keys_of("F"), keys);
}
