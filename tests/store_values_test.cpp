// Typed values: setters, getters, type changes, refusals and their messages.
#include <cmath>
#include <limits>

#include "support/harness.h"

// Checks the setters and getters for strings, integers, doubles and bools, along with the error
// codes and messages of refused calls. Values are written and read back through the C interface,
// mostly with extreme inputs, and last_error() is read straight after the call it belongs to,
// because the next call may replace it. Refusals run against a store that already holds one value,
// so that an unwanted change would be noticed.
class Values : public StoreTest {};

TEST_F(Values, NullContainerIsSettingsInBothScopes) {
    EventLog log;
    log.attach();
    // The same key is stored in both scopes with different values; reading back 5 and 6 shows that
    // the two settings containers are separate.
    ASSERT_EQ(kelv_set_i64(0, nullptr, "n", 5), 0);
    ASSERT_EQ(kelv_set_i64(1, nullptr, "n", 6), 0);
    int64_t a = 0, b = 0;
    EXPECT_EQ(kelv_get_i64(0, "settings", "n", &a), 0);
    EXPECT_EQ(kelv_get_i64(1, nullptr, "n", &b), 0);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "settings", "n", 1}, {1, "settings", "n", 1}}));
}

TEST_F(Values, SettingAnotherTypeReplacesAndReadingChecksType) {
    ASSERT_EQ(kelv_set_str(0, "c", "k", "text"), 0);
    // A nonzero argument is stored as true, so the 7 is read back as 1.
    ASSERT_EQ(kelv_set_bool(0, "c", "k", 7), 0);
    EXPECT_EQ(kelv_type_of(0, "c", "k"), 4);
    // Starts as a non-null pointer to show that a failed string read sets the output to null;
    // kelv_delay_get, by contrast, leaves its output alone.
    const char *out = "untouched";
    EXPECT_EQ(kelv_get_str(0, "c", "k", &out), KELV_ERR_TYPE_MISMATCH);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(last_error(), "key 'k' has type 4, asked for 1 (value kept, D6)");
    int32_t bv = 0;
    EXPECT_EQ(kelv_get_bool(0, "c", "k", &bv), 0);
    EXPECT_EQ(bv, 1);
    // The bool took the place of the string under the same key, so the count stays at one.
    EXPECT_EQ(kelv_key_count(0, "c"), 1);
}

TEST_F(Values, RoundTripsEveryType) {
    const double big = std::numeric_limits<double>::max();
    // An empty string is a valid value, unlike an empty key or container name.
    ASSERT_EQ(kelv_set_str(1, "c", "s", ""), 0);
    ASSERT_EQ(kelv_set_i64(1, "c", "i", INT64_MIN), 0);
    ASSERT_EQ(kelv_set_f64(1, "c", "f", big), 0);
    ASSERT_EQ(kelv_set_bool(1, "c", "b", 0), 0);
    const char *sv = nullptr;
    int64_t iv = 0;
    double dv = 0;
    // Starts at 9 so that the expected 0 can only come from the getter.
    int32_t bv = 9;
    EXPECT_EQ(kelv_get_str(1, "c", "s", &sv), 0);
    EXPECT_STREQ(sv, "");
    EXPECT_EQ(kelv_get_i64(1, "c", "i", &iv), 0);
    EXPECT_EQ(iv, INT64_MIN);
    EXPECT_EQ(kelv_get_f64(1, "c", "f", &dv), 0);
    EXPECT_EQ(dv, big);
    EXPECT_EQ(kelv_get_bool(1, "c", "b", &bv), 0);
    EXPECT_EQ(bv, 0);
}

TEST_F(Values, RefusalsInCheckOrderChangeNothing) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // One byte over the limit of 65536. The lambda refers to this string, so it must live until
    // the cases have run.
    std::string long_key(65537, 'k');
    // Several cases break more than one rule to fix the order of checks. The setter reports scope
    // -1 before the empty names and the null value, while the getter reports a null output before
    // the bad scope 5.
    const std::vector<RefusedCall> cases = {
        {"scope 2", [] { return kelv_set_i64(2, "c", "k", 1); }, KELV_ERR_INVALID_ARG,
         "scope must be 0 (LOCAL) or 1 (ROAMING)"},
        {"scope -1 before bad key", [] { return kelv_set_str(-1, "", "", nullptr); },
         KELV_ERR_INVALID_ARG, "scope must be 0 (LOCAL) or 1 (ROAMING)"},
        {"empty container", [] { return kelv_set_i64(0, "", "k", 1); }, KELV_ERR_INVALID_ARG,
         "container is empty"},
        {"null key", [] { return kelv_set_i64(0, "c", nullptr, 1); }, KELV_ERR_INVALID_ARG,
         "key is NULL"},
        {"long key", [&] { return kelv_set_i64(0, "c", long_key.c_str(), 1); },
         KELV_ERR_INVALID_ARG, "key longer than 65536 bytes"},
        {"bad utf8 key", [] { return kelv_set_i64(0, "c", "\xC0\x80", 1); }, KELV_ERR_INVALID_ARG,
         "key is not valid UTF-8"},
        {"null value", [] { return kelv_set_str(0, "c", "k", nullptr); }, KELV_ERR_INVALID_ARG,
         "value is NULL"},
        {"bad utf8 value", [] { return kelv_set_str(0, "c", "k", "\xED\xA0\x80"); },
         KELV_ERR_INVALID_ARG, "value is not valid UTF-8"},
        {"nan", [&] { return kelv_set_f64(0, "c", "k", nan); }, KELV_ERR_INVALID_ARG,
         "f64 must be finite (NaN/Inf cannot be stored)"},
        {"-inf", [&] { return kelv_set_f64(0, "c", "k", -inf); }, KELV_ERR_INVALID_ARG,
         "f64 must be finite (NaN/Inf cannot be stored)"},
        {"get scope",
         [] {
             int64_t v;
             return kelv_get_i64(5, "c", "k", &v);
         },
         KELV_ERR_INVALID_ARG, "scope must be 0 (LOCAL) or 1 (ROAMING)"},
        {"get out null", [] { return kelv_get_i64(5, "", nullptr, nullptr); }, KELV_ERR_INVALID_ARG,
         "out is NULL"},
        {"type_of scope", [] { return kelv_type_of(-1, "c", "k"); }, KELV_ERR_INVALID_ARG,
         "scope must be 0 (LOCAL) or 1 (ROAMING)"},
        {"no container",
         [] {
             int32_t v;
             return kelv_get_bool(0, "other", "k", &v);
         },
         KELV_ERR_NO_SUCH_CONTAINER, "no container 'other'"},
        {"no key",
         [] {
             double v;
             return kelv_get_f64(0, "c", "nope", &v);
         },
         KELV_ERR_NO_SUCH_KEY, "no key 'nope'"},
        {"remove scope", [] { return kelv_remove(3, "c", "k"); }, KELV_ERR_INVALID_ARG,
         "scope must be 0 (LOCAL) or 1 (ROAMING)"},
        {"remove no container", [] { return kelv_remove(0, "zz", "k"); },
         KELV_ERR_NO_SUCH_CONTAINER, "no container 'zz'"},
        {"remove no key", [] { return kelv_remove(0, "c", "zz"); }, KELV_ERR_NO_SUCH_KEY,
         "no key 'zz'"},
    };
    // The value must be in place before the cases run: the missing-key cases need container c to
    // exist, and a setter that wrote despite refusing would replace the 42.
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 42), 0);
    expect_refusals(cases, observe_store);
    int64_t v = 0;
    EXPECT_EQ(kelv_get_i64(0, "c", "k", &v), 0);
    EXPECT_EQ(v, 42);
    // Still one container: neither the refused sets nor the lookups of other and zz created one.
    EXPECT_EQ(kelv_container_count(0), 1);
}

TEST_F(Values, QuotedNamesAreCutAt200Bytes) {
    std::string key(300, 'x');
    double v;
    // Creates container c, so the call below fails on the key and not on the container.
    ASSERT_EQ(kelv_set_i64(0, "c", "other", 1), 0);
    EXPECT_EQ(kelv_get_f64(0, "c", key.c_str(), &v), KELV_ERR_NO_SUCH_KEY);
    // Of the 300 bytes only the first 200 are quoted, with no mark to show that the name was cut.
    EXPECT_EQ(last_error(), "no key '" + std::string(200, 'x') + "'");
}

TEST_F(Values, NameAndTextLengthBoundaries) {
    // The longest name accepted, used for container and key at once; a key of 65537 bytes is
    // refused in the test above.
    std::string name(65536, 'n');
    EXPECT_EQ(kelv_set_bool(0, name.c_str(), name.c_str(), 1), 0);
    std::string text(16777216, 't');
    EXPECT_EQ(kelv_set_str(0, "c", "k", text.c_str()), 0);
    // The limit itself, 16777216 bytes, is accepted; this one extra byte makes the value too long.
    text.push_back('t');
    EXPECT_EQ(kelv_set_str(0, "c", "k", text.c_str()), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "value longer than 16777216 bytes");
}

TEST_F(Values, HasLeavesTheReasonInTheLastError) {
    // A result of 0 does not say whether the container or the key is missing; only the message
    // does.
    EXPECT_EQ(kelv_has(0, "c", "k"), 0);
    EXPECT_EQ(last_error(), "no container 'c'");
    ASSERT_EQ(kelv_set_i64(0, "c", "j", 1), 0);
    EXPECT_EQ(kelv_has(0, "c", "k"), 0);
    EXPECT_EQ(last_error(), "no key 'k'");
    EXPECT_EQ(kelv_has(0, "c", "j"), 1);
    // A successful call clears the message that the failed one before it left.
    EXPECT_EQ(last_error(), "");
}
