// Error names, the last-error entry rule, UTF-8 and the name/text checks,
// the returned-text slot and shutdown, through the exported functions.
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"

// Adds a known starting message to the fresh store of StoreTest, so a test can tell a kept message
// from a cleared or replaced one.
class Core : public StoreTest {
  protected:
    // Leaves a known message in the last-error buffer.
    void leave_error() {
        int64_t v;
        // Relies on no test creating a container named 'absent'. A failing ASSERT leaves only this
        // helper, so the calling test carries on.
        ASSERT_EQ(kelv_get_i64(0, "absent", "k", &v), KELV_ERR_NO_SUCH_CONTAINER);
        ASSERT_EQ(last_error(), "no container 'absent'");
    }
};

TEST_F(Core, ErrorNames) {
    // Numbers, not the KELV_ERR_* names: the values are part of the ABI.
    const std::vector<std::pair<int32_t, const char *>> names = {
        {0, "OK"},
        {-1, "ERR_NO_SUCH_KEY"},
        {-2, "ERR_NO_SUCH_CONTAINER"},
        {-3, "ERR_TYPE_MISMATCH"},
        {-4, "ERR_NOT_ARMED"},
        {-5, "ERR_NO_BACKEND"},
        {-6, "ERR_SERIALIZE"},
        {-7, "ERR_INVALID_ARG"},
        {-8, "ERR_OOM"},
        {-9, "ERR_BACKEND"},
        {-10, "ERR_NO_SCHEMA"},
        {1, "ERR_UNKNOWN"},
        {-11, "ERR_UNKNOWN"},
        {INT32_MIN, "ERR_UNKNOWN"},
        {INT32_MAX, "ERR_UNKNOWN"},
    };
    // The table covers 0 down to -10, the neighbours 1 and -11, and both ends of int32_t, so a
    // lookup that indexes by the negated code without a range check would show up here.
    for (const auto &[code, name] : names) EXPECT_STREQ(kelv_error_name(code), name) << code;
    EXPECT_STREQ(kelv_version(), "1.1.0");
}

// Ties three spellings together: the numeric macros joined with dots, the project's version string
// and the text the library returns at run time. Raising one without the others fails.
TEST_F(Core, VersionMacrosSpellTheProjectVersion) {
    std::string macros = std::to_string(KELV_VERSION_MAJOR);
    macros.append(".").append(std::to_string(KELV_VERSION_MINOR));
    macros.append(".").append(std::to_string(KELV_VERSION_PATCH));
    EXPECT_EQ(macros, KELV_PROJECT_VERSION);
    EXPECT_EQ(kelv_version(), macros);
}

// One call and the message expected after it. An empty `after` means the call cleared the error,
// while any other text means the call wrote its own.
struct EntryCase {
    const char *what;
    std::function<void()> call;
    const char *after;  // nullptr: the earlier message is kept
};

// The rows share one store and run in order: set_str creates the key "s" that get_str reads and
// remove later deletes. A row moved ahead of the one it depends on could leave an error where ""
// is expected.
TEST_F(Core, WhichCallsClearAndWhichKeepTheLastError) {
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    ASSERT_EQ(kelv_set_i64(0, "delayContainer", "d", 1), 0);
    int64_t iv;
    double dv;
    int32_t bv;
    const char *sv;
    const std::vector<EntryCase> cases = {
        // Plain queries: the earlier message stays, on success and on failure.
        {"error_name", [] { kelv_error_name(KELV_ERR_TYPE_MISMATCH); }, nullptr},
        {"last_error", [] { kelv_last_error(); }, nullptr},
        {"warning_count", [] { kelv_warning_count(); }, nullptr},
        {"warning", [] { kelv_warning(0); }, nullptr},
        {"warnings_clear", [] { kelv_warnings_clear(); }, nullptr},
        {"version", [] { kelv_version(); }, nullptr},
        {"key_at", [] { kelv_key_at(0, "c", 0); }, nullptr},
        {"key_at out of range", [] { kelv_key_at(0, "c", 5); }, nullptr},
        {"key_at bad scope", [] { kelv_key_at(9, "c", 0); }, nullptr},
        {"key_at no container", [] { kelv_key_at(0, "nope", 0); }, nullptr},
        {"container_count", [] { kelv_container_count(0); }, nullptr},
        {"container_at", [] { kelv_container_at(0, 0); }, nullptr},
        {"container_at bad scope", [] { kelv_container_at(2, 0); }, nullptr},
        {"container_at out of range", [] { kelv_container_at(0, -1); }, nullptr},
        {"set_change_cb", [] { kelv_set_change_cb(nullptr, nullptr); }, nullptr},
        {"arm", [] { kelv_arm_destructive(0); }, nullptr},
        {"is_armed", [] { kelv_is_armed(); }, nullptr},
        {"uuid_set_cb", [] { kelv_uuid_set_cb(nullptr, nullptr); }, nullptr},
        {"uuid_use_counter", [] { kelv_uuid_use_counter(3); }, nullptr},
        // Queries that keep the error on success still write their own.
        {"key_at bad name", [] { kelv_key_at(0, "", 0); }, "container is empty"},
        {"container_count bad scope", [] { kelv_container_count(-1); }, "bad scope"},
        {"uuid_use_counter negative", [] { kelv_uuid_use_counter(-1); }, "counter start < 0"},
        // Everything else clears it on entry.
        {"set_str", [] { kelv_set_str(0, "c", "s", "v"); }, ""},
        {"set_i64", [] { kelv_set_i64(0, "c", "k", 2); }, ""},
        {"set_f64", [] { kelv_set_f64(0, "c", "f", 2.5); }, ""},
        {"set_bool", [] { kelv_set_bool(0, "c", "b", 1); }, ""},
        {"get_str", [&] { kelv_get_str(0, "c", "s", &sv); }, ""},
        {"get_i64", [&] { kelv_get_i64(0, "c", "k", &iv); }, ""},
        {"get_f64", [&] { kelv_get_f64(0, "c", "f", &dv); }, ""},
        {"get_bool", [&] { kelv_get_bool(0, "c", "b", &bv); }, ""},
        {"get with NULL out", [] { kelv_get_bool(0, "c", "b", nullptr); }, "out is NULL"},
        {"type_of", [] { kelv_type_of(0, "c", "k"); }, ""},
        {"has", [] { kelv_has(0, "c", "k"); }, ""},
        {"key_count", [] { kelv_key_count(0, "c"); }, ""},
        {"delay_set", [] { kelv_delay_set("d", 4); }, ""},
        {"delay_get", [&] { kelv_delay_get("d", &bv); }, ""},
        {"delay_get NULL out", [] { kelv_delay_get("d", nullptr); }, "out is NULL"},
        {"remove", [] { kelv_remove(0, "c", "s"); }, ""},
        {"stable_hash", [&] { kelv_stable_hash("x", &bv); }, ""},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for every row, so a message cleared or written by the previous row cannot
        // affect this one.
        leave_error();
        c.call();
        EXPECT_EQ(last_error(), c.after ? c.after : "no container 'absent'");
    }
}

TEST_F(Core, StableHashClearsTheErrorEvenBeforeInitialisation) {
    leave_error();
    // Shutdown keeps the last error, so the empty message below can come only from the hash call
    // itself.
    kelv_shutdown();
    int32_t h = -1;
    EXPECT_EQ(kelv_stable_hash("abc", &h), 0);
    EXPECT_EQ(last_error(), "");
    // Pins the exact result, so a change in how the hash is computed fails here.
    EXPECT_EQ(h, 1099313834);
}

struct Utf8Case {
    const char *bytes;
    bool valid;
};

// Puts each byte sequence through three entries: a text value, a container name and the hash
// input. The rows sit on both sides of the limits: ED 9F BF is U+D7FF and passes, while ED A0 80
// would be U+D800, the first surrogate, and is refused.
TEST_F(Core, Utf8TableForNamesAndTexts) {
    const std::vector<Utf8Case> cases = {
        {"\x7F", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true},
        {"\xEE\x80\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"a\xC3\xA9z", true},
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\x80", false},      // overlong
        {"\xE0\x9F\xBF", false},      // overlong, below U+0800
        {"\xED\xA0\x80", false},      // surrogate
        {"\xED\xBF\xBF", false},      // surrogate
        {"\xF0\x80\x80\x80", false},  // overlong
        {"\xF0\x8F\xBF\xBF", false},  // overlong, below U+10000
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xF7\xBF\xBF\xBF", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},
        {"a\xBF", false},
        {"\xC3\x28", false},
        {"\xE2\x28\xA1", false},
        {"\xE2\x82\x28", false},
        {"\xF0\x28\x8C\xBC", false},
        {"\xF0\x90\x28\xBC", false},
        {"\xF0\x90\x8C\x28", false},
        {"\xC3", false},  // cut off at the end
        {"ab\xE2\x82", false},
        {"\xF0\x9F\x98", false},
    };
    for (const Utf8Case &c : cases) {
        // Prints the bytes in escaped form, so a failing malformed row can still be identified.
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(kelv_set_str(0, "c", "k", c.bytes), c.valid ? 0 : KELV_ERR_INVALID_ARG);
        // The message names the argument at fault, so the same bytes give "value" here and
        // "container" below.
        EXPECT_EQ(last_error(), c.valid ? "" : "value is not valid UTF-8");
        EXPECT_EQ(kelv_set_i64(1, c.bytes, "k", 1), c.valid ? 0 : KELV_ERR_INVALID_ARG);
        EXPECT_EQ(last_error(), c.valid ? "" : "container is not valid UTF-8");
        int32_t h = -1;
        EXPECT_EQ(kelv_stable_hash(c.bytes, &h), c.valid ? 0 : KELV_ERR_INVALID_ARG);
        // Here -1 marks an untouched result, so a new valid row whose hash happened to be -1 would
        // fail.
        EXPECT_EQ(h == -1, !c.valid) << "a failed hash stores nothing";
    }
}

TEST_F(Core, NameLengthBoundariesAndTheirMessages) {
    // The longest accepted name and the first refused one. The terminating NUL is not counted.
    const std::string max_name(65536, 'n');
    const std::string too_long(65537, 'n');
    EXPECT_EQ(kelv_set_i64(0, max_name.c_str(), max_name.c_str(), 1), 0);
    EXPECT_EQ(kelv_key_count(0, max_name.c_str()), 1);
    EXPECT_STREQ(kelv_key_at(0, max_name.c_str(), 0), max_name.c_str());
    EXPECT_EQ(kelv_set_i64(0, too_long.c_str(), "k", 1), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "container longer than 65536 bytes");
    // The error code comes back in place of the count, so callers must treat a negative count as a
    // failure.
    EXPECT_EQ(kelv_key_count(0, too_long.c_str()), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "container longer than 65536 bytes");
    // The container is valid and present, so the message must come from the key check.
    EXPECT_EQ(kelv_remove(0, max_name.c_str(), too_long.c_str()), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "key longer than 65536 bytes");
    // The refused remove left the stored entry in place.
    EXPECT_EQ(kelv_has(0, max_name.c_str(), max_name.c_str()), 1);
    // Multi-byte names count bytes, not characters.
    std::string wide;
    // 32768 characters of two bytes each make exactly 65536 bytes, which still fits. The "x" put
    // in front below makes 65537 and is refused.
    for (int i = 0; i < 32768; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(kelv_set_bool(1, nullptr, wide.c_str(), 1), 0);
    const std::string wider = std::string("x").append(wide);
    EXPECT_EQ(kelv_set_bool(1, nullptr, wider.c_str(), 1), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "key longer than 65536 bytes");
}

TEST_F(Core, QuotedNamesAreCutAt200BytesInEveryMessage) {
    const std::string name(500, 'q');
    const std::string cut(200, 'q');
    int64_t v;
    EXPECT_EQ(kelv_get_i64(0, name.c_str(), "k", &v), KELV_ERR_NO_SUCH_CONTAINER);
    EXPECT_EQ(last_error(), "no container '" + cut + "'");
    EXPECT_EQ(kelv_remove(0, name.c_str(), "k"), KELV_ERR_NO_SUCH_CONTAINER);
    EXPECT_EQ(last_error(), "no container '" + cut + "'");
    // The whole 500-byte name is stored, and only messages shorten it. The bool is type 4 and the
    // read below asks for type 2, which gives the mismatch message.
    ASSERT_EQ(kelv_set_bool(0, "c", name.c_str(), 1), 0);
    EXPECT_EQ(kelv_get_i64(0, "c", name.c_str(), &v), KELV_ERR_TYPE_MISMATCH);
    EXPECT_EQ(last_error(), "key '" + cut + "' has type 4, asked for 2 (value kept, D6)");
    // This 501-byte name differs from the stored key only past the cut. Lookup compares full
    // names, so nothing is removed, although the message shows the same 200 bytes as the one
    // above.
    EXPECT_EQ(kelv_remove(0, "c", (name + "x").c_str()), KELV_ERR_NO_SUCH_KEY);
    EXPECT_EQ(last_error(), "no key '" + cut + "'");
}

TEST_F(Core, EachReturnedTextReplacesTheLast) {
    ASSERT_EQ(kelv_set_str(0, "c", "a", "alpha"), 0);
    ASSERT_EQ(kelv_set_str(0, "c", "b", "beta"), 0);
    const char *first = nullptr;
    ASSERT_EQ(kelv_get_str(0, "c", "a", &first), 0);
    // Counted while the slot already holds "alpha", so replacing that text with another leaves the
    // total unchanged.
    const long held = kelvtest_live_blocks();
    // Calls that return no text, or fail before they have one, leave it.
    EXPECT_EQ(kelv_key_at(0, "c", 7), nullptr);
    EXPECT_EQ(kelv_container_at(0, 3), nullptr);
    const char *none = nullptr;
    EXPECT_EQ(kelv_get_str(0, "c", "zz", &none), KELV_ERR_NO_SUCH_KEY);
    // Reads through the old pointer on purpose: the three calls above produced no text, so it must
    // still be valid.
    EXPECT_STREQ(first, "alpha");
    // The next text frees it: the slot holds one text at a time.
    EXPECT_STREQ(kelv_key_at(0, "c", 1), "b");
    EXPECT_EQ(kelvtest_live_blocks(), held);
    EXPECT_STREQ(kelv_container_at(0, 0), "c");
    const char *second = nullptr;
    ASSERT_EQ(kelv_get_str(0, "c", "b", &second), 0);
    EXPECT_STREQ(second, "beta");
    EXPECT_EQ(kelvtest_live_blocks(), held);
}

TEST_F(Core, HostMayPassBackTheReturnedText) {
    // Key and value are the same text, so the value returned by the first read can be passed back
    // as the key of the next.
    ASSERT_EQ(kelv_set_str(0, "c", "key", "key"), 0);
    const char *v = nullptr;
    ASSERT_EQ(kelv_get_str(0, "c", "key", &v), 0);
    // The held text serves as key and is replaced by the result.
    ASSERT_EQ(kelv_get_str(0, "c", v, &v), 0);
    EXPECT_STREQ(v, "key");
    const char *k = kelv_key_at(0, "c", 0);
    EXPECT_EQ(kelv_key_at(0, k, 0), nullptr);  // no container "key"
    // The inner call's text "c" is an argument of the outer call, whose result takes over the
    // slot. The library must therefore finish with its arguments before it frees the old text.
    EXPECT_STREQ(kelv_key_at(0, kelv_container_at(0, 0), 0), "key");
    EXPECT_EQ(kelv_remove(0, "c", kelv_key_at(0, "c", 0)), 0);
    // Removing the last key also removed its container.
    EXPECT_EQ(kelv_container_count(0), 0);
}

TEST_F(Core, ShutdownKeepsTheLastErrorAndForgetsEverythingElse) {
    EventLog log;
    log.attach();
    // Sends the one event the log should ever hold, as the callback is still attached.
    ASSERT_EQ(kelv_set_i64(1, "c", "k", 1), 0);
    kelv_arm_destructive(1);
    kelv_uuid_use_counter(0);
    // Comes after the other setup calls, because kelv_set_i64 clears the error on entry.
    leave_error();
    kelv_shutdown();
    kelv_shutdown();  // a second one does nothing
    EXPECT_EQ(last_error(), "no container 'absent'");
    EXPECT_EQ(kelv_is_armed(), 0);
    EXPECT_EQ(kelv_container_count(1), 0);
    ASSERT_EQ(kelv_set_i64(1, "c", "k", 2), 0);
    // The second set would have made this 2 had the callback survived.
    EXPECT_EQ(log.events.size(), 1u) << "the callback is gone after shutdown";
    const char *id = kelv_playlist_new("p");
    ASSERT_NE(id, nullptr);
    // The counter was started at 0 above, and this is the identifier expected first if shutdown
    // had left it in use.
    EXPECT_STRNE(id, "00000000-0000-4000-8000-000000000000") << "identifiers are random again";
}
