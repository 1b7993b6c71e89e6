// Favourites: storing, the raw and stable-hash forms of resolution, removal,
// positional queries, refusals and allocation failures.
#include "support/records_snapshot.h"

namespace {
class Favourites : public StoreTest {};

// kelv_stable_hash("abc") in decimal.
constexpr const char *kAbcHash = "1099313834";
}  // namespace

TEST_F(Favourites, ReAddingATokenReplacesInPlace) {
    EventLog log;
    log.attach();
    // The second add of t1 changes its metadata and display name but keeps it at position 0 and
    // the count at 2. Null metadata and display names read back as empty strings.
    ASSERT_EQ(kelv_fav_add("t1", "m1", "d1"), 0);
    ASSERT_EQ(kelv_fav_add("t2", nullptr, nullptr), 0);
    ASSERT_EQ(kelv_fav_add("t1", "m9", ""), 0);
    EXPECT_EQ(kelv_fav_count(nullptr), 2);
    EXPECT_EQ(s(kelv_fav_token(0)), "t1");
    EXPECT_EQ(s(kelv_fav_metadata(0)), "m9");
    EXPECT_EQ(s(kelv_fav_display_name(0)), "");
    EXPECT_EQ(s(kelv_fav_token(1)), "t2");
    EXPECT_EQ(s(kelv_fav_metadata(1)), "");
    EXPECT_EQ(s(kelv_fav_display_name(1)), "");
    // Replacing a token is reported with the same 1 as storing a new one.
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "FutureAccessList", "t1", 1},
                                              {0, "FutureAccessList", "t2", 1},
                                              {0, "FutureAccessList", "t1", 1}}));
}

TEST_F(Favourites, CountFiltersOnMetadataAndKeepsTheLastError) {
    ASSERT_EQ(kelv_fav_add("a", nullptr, "x"), 0);
    ASSERT_EQ(kelv_fav_add("b", "video", nullptr), 0);
    ASSERT_EQ(kelv_fav_add("c", "", nullptr), 0);
    // Fails on purpose, to leave an error that the counts and positional reads below must not
    // disturb.
    ASSERT_EQ(kelv_fav_remove("zz"), KELV_ERR_NO_SUCH_KEY);
    const std::string earlier = last_error();
    EXPECT_EQ(kelv_fav_count(nullptr), 3);
    // An empty filter is not the same as a null one: null counts everything, while "" counts only
    // favourites without metadata. Those are a, stored with null, and c, stored with "". The match
    // is exact, so "Video" does not find "video".
    EXPECT_EQ(kelv_fav_count(""), 2);
    EXPECT_EQ(kelv_fav_count("video"), 1);
    EXPECT_EQ(kelv_fav_count("Video"), 0);
    EXPECT_EQ(kelv_fav_count("\xC0"), 0);  // the filter is not checked
    // With three favourites stored, -1 and 3 are the nearest positions outside the list.
    for (int32_t i : {-1, 3}) {
        EXPECT_EQ(kelv_fav_token(i), nullptr);
        EXPECT_EQ(kelv_fav_metadata(i), nullptr);
        EXPECT_EQ(kelv_fav_display_name(i), nullptr);
    }
    EXPECT_EQ(s(kelv_fav_display_name(0)), "x");
    EXPECT_EQ(last_error(), earlier);
}

TEST_F(Favourites, ResolutionTriesTheRawFormFirst) {
    // The stored token is the decimal hash of "abc". A lookup of "abc" first looks for that very
    // text, then for its hash, and returns the token as stored, not the text it was asked for.
    ASSERT_EQ(kelv_fav_add(kAbcHash, "hashed", nullptr), 0);
    // Found through its source text and through the token itself.
    EXPECT_EQ(kelv_fav_contains("abc"), 1);
    EXPECT_EQ(s(kelv_fav_resolve("abc")), kAbcHash);
    EXPECT_EQ(kelv_fav_contains(kAbcHash), 1);
    EXPECT_EQ(s(kelv_fav_resolve(kAbcHash)), kAbcHash);
    // A raw token wins over the hashed one.
    ASSERT_EQ(kelv_fav_add("abc", "raw", nullptr), 0);
    EXPECT_EQ(s(kelv_fav_resolve("abc")), "abc");
    // Unknown: no error.
    EXPECT_EQ(kelv_fav_resolve("abd"), nullptr);
    // A refused token also resolves to null, so the empty last error is what marks this as a plain
    // miss.
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(kelv_fav_contains("abd"), 0);
    EXPECT_EQ(last_error(), "");

    EventLog log;
    log.attach();
    // Removal looks tokens up in the same order as resolution. The same call therefore takes the
    // raw token first, the hashed one next, and fails the third time.
    ASSERT_EQ(kelv_fav_remove("abc"), 0);  // the raw one
    EXPECT_EQ(s(kelv_fav_resolve("abc")), kAbcHash);
    ASSERT_EQ(kelv_fav_remove("abc"), 0);  // now the hashed one, reported as stored
    EXPECT_EQ(kelv_fav_count(nullptr), 0);
    EXPECT_EQ(kelv_fav_remove("abc"), KELV_ERR_NO_SUCH_KEY);
    EXPECT_EQ(last_error(), "no favourite 'abc' (raw or stable-hash form)");
    // The second event names the stored hash although the caller passed "abc". The failed third
    // removal adds no event.
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "FutureAccessList", "abc", 2},
                                              {0, "FutureAccessList", kAbcHash, 2}}));
}

TEST_F(Favourites, RefusalsChangeNothing) {
    ASSERT_EQ(kelv_fav_add("t", "m", "d"), 0);
    // Longer than the 200 characters of a token that the error message quotes, so the case below
    // shows the cut.
    const std::string long_token(250, 'z');
    // The adds with bad text name the stored token "t", so one that got through would overwrite
    // its metadata or display name. Where both texts are bad, the message shows that metadata is
    // checked first.
    const std::vector<RefusedCall> cases = {
        {"add empty token", [] { return kelv_fav_add("", "m", "d"); }, KELV_ERR_INVALID_ARG,
         "token is empty"},
        {"add null token", [] { return kelv_fav_add(nullptr, nullptr, nullptr); },
         KELV_ERR_INVALID_ARG, "token is NULL"},
        {"add bad metadata", [] { return kelv_fav_add("t", "\xC0", "\xC0"); }, KELV_ERR_INVALID_ARG,
         "metadata is not valid UTF-8"},
        {"add bad display name", [] { return kelv_fav_add("t", "m", "\xE0\x80\x80"); },
         KELV_ERR_INVALID_ARG, "display_name is not valid UTF-8"},
        {"remove empty", [] { return kelv_fav_remove(""); }, KELV_ERR_INVALID_ARG,
         "token is empty"},
        {"remove quoted cut", [&] { return kelv_fav_remove(long_token.c_str()); },
         KELV_ERR_NO_SUCH_KEY,
         "no favourite '" + long_token.substr(0, 200) + "' (raw or stable-hash form)"},
        {"contains empty", [] { return kelv_fav_contains(""); }, 0, "token is empty"},
        {"resolve bad", [] { return text_result(kelv_fav_resolve("\xF8\x88\x80\x80\x80")); },
         kNoText, "token is not valid UTF-8"},
    };
    expect_refusals(cases, [&] { return records_snapshot(); });
}

TEST_F(Favourites, AllocationFailuresChangeNothing) {
    // Each run starts from an empty store with the same three favourites. The hashed token sits in
    // the middle, with a neighbour on both sides when it is removed.
    auto setup = [] {
        kelv_shutdown();
        ASSERT_EQ(kelv_fav_add("t1", "m", "d"), 0);
        ASSERT_EQ(kelv_fav_add(kAbcHash, "h", ""), 0);
        ASSERT_EQ(kelv_fav_add("t3", "", ""), 0);
    };
    // Covers a new token, a replacement, removal by raw token and by hash, and a lookup through
    // the hash. The lookup changes nothing, but it returns text and so can need memory too.
    const std::vector<std::function<int32_t()>> ops = {
        [] { return kelv_fav_add("new", "meta", "name"); },
        [] { return kelv_fav_add("t1", nullptr, "other"); },
        [] { return kelv_fav_remove("t1"); },
        [] { return kelv_fav_remove("abc"); },
        [] { return text_rc(kelv_fav_resolve("abc")); },
    };
    for (int mode : {0, 1})
        for (size_t i = 0; i < ops.size(); ++i) {
            // The operations have no names, so the trace gives their position in the list above,
            // counted from 0.
            SCOPED_TRACE("op " + std::to_string(i) + " mode " + std::to_string(mode));
            EXPECT_GT(sweep_records(setup, ops[i], mode), 0);
        }
}
