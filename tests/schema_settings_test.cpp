// Settings by schema name: row lookup, conversions both ways, sources, views.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {
// The callback test near the end checks that there are 23 rows, so a new row needs a change there.
// Six rows share the key "Theme" and differ in their flags, default or equals text. numstr and
// numStr differ by one capital in the name and in stored_as, which shows that both are compared
// exactly. span is the one roaming row.
const char *const kManifest = R"({"settings":[
  {"name":"dark","key":"IsDark","type":"bool","container":"ui"},
  {"name":"darkstr","key":"DarkStr","type":"bool","container":"ui","stored_as":"string",
   "default":"False"},
  {"name":"count","key":"Count","type":"i64","container":"c","default":3},
  {"name":"span","key":"Span","type":"timespan_ms","container":"c","roaming":true},
  {"name":"ratio","key":"Ratio","type":"f64","container":"c"},
  {"name":"title","key":"Title","type":"string","container":"ui","default":{"a":[1, 2]}},
  {"name":"when","key":"When","type":"datetime_yyyyMMddHHmmss","container":"ui"},
  {"name":"numstr","key":"NumStr","type":"i64","container":"c","stored_as":"string"},
  {"name":"numStr","key":"NumStr2","type":"i64","container":"c","stored_as":"String"},
  {"name":"isdark","key":"Theme","type":"bool","stored_as":"string","container":"ui","equals":"Dark",
   "read_only":true,"default":"Dark"},
  {"name":"view1","key":"Theme","type":"bool","stored_as":"string","container":"ui","equals":"Dark","default":1},
  {"name":"view2","key":"Theme","type":"bool","stored_as":"string","container":"ui","equals":"Dark"},
  {"name":"view3","key":"Theme","type":"bool","stored_as":"string","container":"ui","equals":"Dark","default":"dark"},
  {"name":"boolview","key":"Flag","type":"bool","container":"ui","equals":"x"},
  {"name":"plat","key":"Plat","type":"string","container":"ui","default":"given",
   "default_kind":"platform"},
  {"name":"runtime","key":"R","type":"i64","container":"c","key_kind":"pattern"},
  {"name":"resisted","key":"R","type":"i64","container":"c","resisted":true,"key_kind":"exact"},
  {"name":"exact","key":"E","type":"i64","container":"c","resisted":false,"key_kind":"exact"},
  {"name":"nokey","key":"","type":"i64","container":"c"},
  {"name":"nocont","key":"k","type":"string","container":""},
  {"name":"nulstr","key":"NulStr","type":"i64","container":"c","stored_as":"string\u0000z"},
  {"name":"nulview","key":"Theme","type":"bool","stored_as":"string","container":"ui",
   "equals":"Dark\u0000x","default":"Dark\u0000x"},
  {"name":"nulview2","key":"Theme","type":"bool","stored_as":"string","container":"ui",
   "equals":"Dark\u0000x","default":"Dark"}]})";

// "type:value" of what is stored, or "none".
std::string stored(int32_t scope, const char *container, const char *key) {
    // Type numbers are 1 for text, 2 for i64, 3 for f64 and 4 for bool. Each is paired with its
    // own getter, and the result is "none" if no pair succeeds.
    int32_t t = kelv_type_of(scope, container, key);
    const char *sv;
    int64_t iv;
    double dv;
    int32_t bv;
    std::string out = std::to_string(t) + ":";
    if (t == 1 && kelv_get_str(scope, container, key, &sv) == 0) return out + sv;
    if (t == 2 && kelv_get_i64(scope, container, key, &iv) == 0) return out + std::to_string(iv);
    if (t == 3 && kelv_get_f64(scope, container, key, &dv) == 0) {
        char buf[40];
        // Seventeen significant digits tell any two doubles apart, so 0.1 shows as
        // 0.10000000000000001 and a value stored with less precision would not match.
        snprintf(buf, sizeof buf, "%.17g", dv);
        return out + buf;
    }
    if (t == 4 && kelv_get_bool(scope, container, key, &bv) == 0) return out + std::to_string(bv);
    return "none";
}

// Builds the exact reply expected from kelv_setting_get_json, member order included. value goes in
// as raw JSON, so texts need their own quotes: object("5", "stored", "i64") gives
// {"value":5,"source":"stored","type":"i64","scope":"local"}.
std::string object(const std::string &value, const std::string &source, const std::string &type,
                   const std::string &scope = "local") {
    return R"({"value":)" + value + R"(,"source":")" + source + R"(","type":")" + type +
           R"(","scope":")" + scope + R"("})";
}
}  // namespace

class Settings : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(kelv_schema_load(kManifest), 0);
    }
    // kelv_shutdown releases the schema along with the stored values, so it has to be loaded again
    // before the next case.
    void fresh() {
        kelv_shutdown();
        ASSERT_EQ(kelv_schema_load(kManifest), 0);
    }
};

TEST_F(Settings, WithoutASchemaBothRefuse) {
    kelv_shutdown();
    // The null name is deliberate: the missing schema is reported first, before the name is looked
    // at.
    EXPECT_EQ(kelv_setting_get_json(nullptr), nullptr);
    EXPECT_EQ(last_error(), "no schema: call kelv_schema_load");
    EXPECT_EQ(kelv_setting_set_json("dark", "true"), KELV_ERR_NO_SCHEMA);
    EXPECT_EQ(last_error(), "no schema: call kelv_schema_load");
}

TEST_F(Settings, RowLookupRefusalsInOrder) {
    // Kept as a variable because Case holds a bare pointer to it. The message quotes the first 200
    // of its 300 letters.
    const std::string long_name(300, 'z');
    struct Case {
        const char *name;
        int32_t code;
        std::string message;
    };
    // Name lookup is exact, so "Dark" does not find "dark". A row is unusable when its key_kind is
    // "pattern", and also when resisted is true even though its key_kind is "exact".
    const std::vector<Case> cases = {
        {nullptr, KELV_ERR_INVALID_ARG, "name is NULL"},
        {"Dark", KELV_ERR_NO_SUCH_KEY, "no setting named 'Dark' in the schema"},
        {"", KELV_ERR_NO_SUCH_KEY, "no setting named '' in the schema"},
        {long_name.c_str(), KELV_ERR_NO_SUCH_KEY,
         "no setting named '" + std::string(200, 'z') + "' in the schema"},
        {"runtime", KELV_ERR_INVALID_ARG,
         "setting 'runtime' has a runtime key the generator could not resolve"},
        {"resisted", KELV_ERR_INVALID_ARG,
         "setting 'resisted' has a runtime key the generator could not resolve"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(s(c.name));
        // A read can tell of failure only by returning null, so its reason is checked through the
        // message; the write gives a code as well.
        EXPECT_EQ(kelv_setting_get_json(c.name), nullptr);
        EXPECT_EQ(last_error(), c.message);
        // An unusable row is refused before its read-only flag or the value text.
        EXPECT_EQ(kelv_setting_set_json(c.name, nullptr), c.code);
        EXPECT_EQ(last_error(), c.message);
    }
    EXPECT_EQ(kelv_setting_set_json("exact", "5"), 0);
    EXPECT_EQ(s(kelv_setting_get_json("exact")), object("5", "stored", "i64"));
}

struct SetCase {
    const char *name;
    const char *json;
    int32_t code;
    std::string message;  // or the stored "type:value" on success
};

TEST_F(Settings, SetConvertsByStorageKind) {
    // The message names the type in the schema, not the way the value is stored: numstr holds
    // text, yet its message says i64.
    const std::string wrong = "; value has the wrong JSON type";
    // A plain bool row takes just true and false. With stored_as "string" a bool row turns them
    // into "True" and "False" and keeps other text as it is, such as "yes". An i64 row wants a
    // whole number in range without fraction or exponent, so 1.0 and 1e3 are refused. An f64 row
    // also takes integers, and 18446744073709551615 is rounded to 1.8446744073709552e+19. A
    // read-only row is refused before the value text is looked at, so null gets the same answer as
    // true.
    const std::vector<SetCase> cases = {
        {"dark", "true", KELV_OK, "4:1"},
        {"dark", " false ", KELV_OK, "4:0"},
        {"dark", "\"true\"", KELV_ERR_TYPE_MISMATCH, "setting 'dark' is bool" + wrong},
        {"dark", "1", KELV_ERR_TYPE_MISMATCH, "setting 'dark' is bool" + wrong},
        {"dark", "null", KELV_ERR_TYPE_MISMATCH, "setting 'dark' is bool" + wrong},
        {"darkstr", "true", KELV_OK, "1:True"},
        {"darkstr", "false", KELV_OK, "1:False"},
        {"darkstr", "\"yes\"", KELV_OK, "1:yes"},
        {"darkstr", "0", KELV_ERR_TYPE_MISMATCH, "setting 'darkstr' is bool" + wrong},
        {"count", "1500", KELV_OK, "2:1500"},
        {"count", "-9223372036854775808", KELV_OK, "2:-9223372036854775808"},
        {"count", "9223372036854775807", KELV_OK, "2:9223372036854775807"},
        {"count", "9223372036854775808", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"count", "18446744073709551615", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"count", "-9223372036854775809", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"count", "1500.5", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"count", "1.0", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"count", "1e3", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"count", "\"1500\"", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"count", "[1]", KELV_ERR_TYPE_MISMATCH, "setting 'count' is i64" + wrong},
        {"ratio", "2", KELV_OK, "3:2"},
        {"ratio", "-3", KELV_OK, "3:-3"},
        {"ratio", "18446744073709551615", KELV_OK, "3:1.8446744073709552e+19"},
        {"ratio", "0.1", KELV_OK, "3:0.10000000000000001"},
        {"ratio", "1e400", KELV_ERR_INVALID_ARG, "value is not JSON"},
        {"ratio", "\"2\"", KELV_ERR_TYPE_MISMATCH, "setting 'ratio' is f64" + wrong},
        {"ratio", "true", KELV_ERR_TYPE_MISMATCH, "setting 'ratio' is f64" + wrong},
        {"title", "\"q\\\"\\u00e9\"", KELV_OK, "1:q\"\xC3\xA9"},
        {"title", "\"\"", KELV_OK, "1:"},
        {"title", "5", KELV_ERR_TYPE_MISMATCH, "setting 'title' is string" + wrong},
        {"title", "{}", KELV_ERR_TYPE_MISMATCH, "setting 'title' is string" + wrong},
        {"title", "true", KELV_ERR_TYPE_MISMATCH, "setting 'title' is string" + wrong},
        {"title", "\"a\\u0000b\"", KELV_ERR_INVALID_ARG, "value contains a NUL character"},
        {"title", "1 2", KELV_ERR_INVALID_ARG, "value is not JSON"},
        {"title", "", KELV_ERR_INVALID_ARG, "value is not JSON"},
        {"title", "[1,]", KELV_ERR_INVALID_ARG, "value is not JSON"},
        {"title", "\"\xC0\x80\"", KELV_ERR_INVALID_ARG, "value is not JSON"},
        {"title", "\"x\" // c", KELV_ERR_INVALID_ARG, "value is not JSON"},
        {"title", nullptr, KELV_ERR_INVALID_ARG, "json_value is NULL"},
        {"when", "\"not a date\"", KELV_OK, "1:not a date"},
        {"numstr", "\"abc\"", KELV_OK, "1:abc"},
        {"numstr", "5", KELV_ERR_TYPE_MISMATCH, "setting 'numstr' is i64" + wrong},
        {"numStr", "5", KELV_OK, "2:5"},
        {"nulstr", "5", KELV_OK, "2:5"},  // "string" followed by more is another text
        {"nulstr", "\"abc\"", -3, "setting 'nulstr' is i64" + wrong},
        {"isdark", "true", KELV_ERR_INVALID_ARG,
         "setting 'isdark' is read-only in the C# (a derived view of key 'Theme')"},
        {"isdark", nullptr, KELV_ERR_INVALID_ARG,
         "setting 'isdark' is read-only in the C# (a derived view of key 'Theme')"},
        {"view2", "\"Dark\"", KELV_OK, "1:Dark"},
        {"view2", "true", KELV_OK, "1:True"},
        {"boolview", "\"x\"", KELV_ERR_TYPE_MISMATCH, "setting 'boolview' is bool" + wrong},
        {"nokey", "1", KELV_ERR_INVALID_ARG, "key is empty"},
        {"nocont", "\"v\"", KELV_ERR_INVALID_ARG, "container is empty"},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <- " + s(c.json));
        // Each case starts from an empty store; otherwise the value of the case before could pass
        // for the result.
        fresh();
        EventLog log;
        log.attach();
        std::string before = observe_store();
        // Key, container and scope come from the schema itself, and the texts are copied since a
        // later query replaces the returned one.
        int32_t row = kelv_schema_find(c.name);
        std::string key = s(kelv_schema_key(row)), cont = s(kelv_schema_container(row));
        // The roaming flag, 0 or 1, is used directly as the scope number.
        int32_t scope = kelv_schema_is_roaming(row);
        int32_t rc = kelv_setting_set_json(c.name, c.json);
        EXPECT_EQ(rc, c.code);
        if (c.code == 0) {
            EXPECT_EQ(last_error(), "");
            EXPECT_EQ(stored(scope, cont.c_str(), key.c_str()), c.message);
            // One set event is expected per successful write, with the real container and key
            // instead of the setting's name.
            EXPECT_EQ(log.events, (std::vector<Event>{{scope, cont, key, 1}}));
        } else {
            EXPECT_EQ(last_error(), c.message);
            EXPECT_TRUE(log.events.empty());
            EXPECT_EQ(observe_store(), before);
        }
    }
}

TEST_F(Settings, SetReplacesAValueOfAnotherKind) {
    // A text sits where the schema expects an i64. Even though "12" could be read as a number, the
    // read refuses and keeps it; the write further down is what replaces both value and kind.
    ASSERT_EQ(kelv_set_str(0, "c", "Count", "12"), 0);
    EXPECT_EQ(kelv_setting_get_json("count"), nullptr);
    EXPECT_EQ(last_error(), "stored 'Count' has type 1, schema says i64 (value kept, D6)");
    EXPECT_EQ(stored(0, "c", "Count"), "1:12");
    ASSERT_EQ(kelv_setting_set_json("count", "5"), 0);
    EXPECT_EQ(s(kelv_setting_get_json("count")), object("5", "stored", "i64"));
}

struct GetCase {
    const char *what;
    const char *name;
    // Puts values in the store directly, past the schema, so that a case can create kinds
    // kelv_setting_set_json would not.
    std::function<void()> preset;
    std::string json;  // empty: fails with TYPE_MISMATCH and `message`
    std::string message = "";
};

// Rows with an equals text answer whether the stored text, or else a default that is a string,
// matches it exactly. With equals "Dark", a stored "dark" gives false, and so does a default of 1
// or none at all. In nulview the equals text goes on past a NUL, so a stored "Dark" is just a
// prefix and gives false.
TEST_F(Settings, GetReportsValueAndSource) {
    // Has to outlive the cases, as str captures the pointer and not the letters. Of the 150, the
    // message quotes 100.
    const std::string long_text(150, 'y');
    auto str = [](int32_t scope, const char *c, const char *k, const char *v) {
        return [=] { ASSERT_EQ(kelv_set_str(scope, c, k, v), 0); };
    };
    auto none = [] {};
    // A stored value wins and is reported as "stored". Without one the schema default is copied
    // out, or null if there is none, and a platform default gives null with source "platform". A
    // bool kept as text is read without regard to case, so "fAlSe" is false, but "yes" and "truee"
    // are errors. A wrong kind is an error too and is not covered up by the default. A roaming row
    // looks at scope 1, so a local value under the same key goes unseen.
    const std::vector<GetCase> cases = {
        {"bool default absent", "dark", none, object("null", "default", "bool")},
        {"bool stored", "dark", [] { kelv_set_bool(0, "ui", "IsDark", 1); },
         object("true", "stored", "bool")},
        {"bool row, default is a string", "darkstr", none, object("\"False\"", "default", "bool")},
        {"bool as True", "darkstr", str(0, "ui", "DarkStr", "True"),
         object("true", "stored", "bool")},
        {"bool as TRUE", "darkstr", str(0, "ui", "DarkStr", "TRUE"),
         object("true", "stored", "bool")},
        {"bool as fAlSe", "darkstr", str(0, "ui", "DarkStr", "fAlSe"),
         object("false", "stored", "bool")},
        {"bool as yes", "darkstr", str(0, "ui", "DarkStr", "yes"), "",
         "stored 'DarkStr' = \"yes\" is not True/False"},
        {"bool as truee", "darkstr", str(0, "ui", "DarkStr", "truee"), "",
         "stored 'DarkStr' = \"truee\" is not True/False"},
        {"bool as long text", "darkstr", str(0, "ui", "DarkStr", long_text.c_str()), "",
         "stored 'DarkStr' = \"" + std::string(100, 'y') + "\" is not True/False"},
        {"bool as string row holds bool", "darkstr", [] { kelv_set_bool(0, "ui", "DarkStr", 1); },
         "", "stored 'DarkStr' has type 4, schema says bool (value kept, D6)"},
        {"i64 default", "count", none, object("3", "default", "i64")},
        {"i64 stored", "count", [] { kelv_set_i64(0, "c", "Count", INT64_MIN); },
         object("-9223372036854775808", "stored", "i64")},
        {"i64 holds f64", "count", [] { kelv_set_f64(0, "c", "Count", 1); }, "",
         "stored 'Count' has type 3, schema says i64 (value kept, D6)"},
        {"roaming stored", "span", [] { kelv_set_i64(1, "c", "Span", 1500); },
         object("1500", "stored", "timespan_ms", "roaming")},
        {"roaming row ignores local", "span", [] { kelv_set_i64(0, "c", "Span", 1500); },
         object("null", "default", "timespan_ms", "roaming")},
        {"f64 whole", "ratio", [] { kelv_set_f64(0, "c", "Ratio", 2); },
         object("2.0", "stored", "f64")},
        {"f64 tenth", "ratio", [] { kelv_set_f64(0, "c", "Ratio", 0.1); },
         object("0.1", "stored", "f64")},
        {"string escapes", "title", str(0, "ui", "Title", "q\"\xC3\xA9\n/"),
         object("\"q\\\"\xC3\xA9\\n/\"", "stored", "string")},
        {"default copied as given", "title", none, object("{\"a\":[1,2]}", "default", "string")},
        {"equals stored exact", "isdark", str(0, "ui", "Theme", "Dark"),
         object("true", "stored", "bool")},
        {"equals is case-exact", "isdark", str(0, "ui", "Theme", "dark"),
         object("false", "stored", "bool")},
        {"equals default string", "isdark", none, object("true", "default", "bool")},
        {"equals default number", "view1", none, object("false", "default", "bool")},
        {"equals default absent", "view2", none, object("false", "default", "bool")},
        {"equals default other case", "view3", none, object("false", "default", "bool")},
        // The equals text counts to its end, past an escaped NUL, on both paths.
        {"equals past a NUL, stored prefix", "nulview", str(0, "ui", "Theme", "Dark"),
         object("false", "stored", "bool")},
        {"equals past a NUL, default equal", "nulview", none, object("true", "default", "bool")},
        {"equals past a NUL, default prefix", "nulview2", none, object("false", "default", "bool")},
        {"equals over a bool value", "boolview", [] { kelv_set_bool(0, "ui", "Flag", 1); },
         object("false", "stored", "bool")},
        {"equals over a text under a bool kind", "boolview", str(0, "ui", "Flag", "x"), "",
         "stored 'Flag' has type 1, schema says bool (value kept, D6)"},
        {"platform default", "plat", none, object("null", "platform", "string")},
        {"platform, stored", "plat", str(0, "ui", "Plat", "s"),
         object("\"s\"", "stored", "string")},
    };
    for (const GetCase &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // The preset runs before the log is attached, so its own events are not counted against
        // the read.
        c.preset();
        EventLog log;
        log.attach();
        std::string before = observe_store();
        const char *got = kelv_setting_get_json(c.name);
        if (c.json.empty()) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(last_error(), c.message);
        } else {
            EXPECT_EQ(s(got), c.json);
            EXPECT_EQ(last_error(), "");
        }
        EXPECT_EQ(observe_store(), before);  // no container made, no default stored
        EXPECT_TRUE(log.events.empty());
    }
}

TEST_F(Settings, ReadingCreatesNothing) {
    for (const char *name : {"dark", "count", "span", "title", "isdark", "plat"})
        EXPECT_NE(kelv_setting_get_json(name), nullptr) << name;
    EXPECT_EQ(kelv_container_count(0), 0);
    EXPECT_EQ(kelv_container_count(1), 0);
}

TEST_F(Settings, DoublesReadBackExactly) {
    // The values include the smallest and the largest positive double and negative zero, where a
    // short or careless format would lose something.
    for (const char *text : {"0.1", "0.3333333333333333", "1e300", "5e-324", "-2.5e-10",
                             "1.7976931348623157e308", "-0.0", "123456789.125"}) {
        SCOPED_TRACE(text);
        const double d = strtod(text, nullptr);
        ASSERT_EQ(kelv_setting_set_json("ratio", text), 0);
        std::string got = s(kelv_setting_get_json("ratio"));
        // Checked first because the offset below relies on it: the prefix {"value": is nine
        // characters long, so the number starts at 9, and strtod stops at the comma after it.
        ASSERT_EQ(got.rfind(R"({"value":)", 0), 0u) << got;
        double back = strtod(got.c_str() + 9, nullptr);
        // Compared as bytes, since == would treat -0.0 and 0.0 as equal.
        EXPECT_EQ(memcmp(&back, &d, sizeof d), 0) << got;
    }
}

TEST_F(Settings, ReadOnlyRowsReadNormally) {
    // The read-only flag limits kelv_setting_set_json. The key beneath can still be set directly,
    // and the read then compares it with "Dark".
    EXPECT_EQ(kelv_setting_set_json("isdark", "false"), KELV_ERR_INVALID_ARG);
    ASSERT_EQ(kelv_set_str(0, "ui", "Theme", "Dark"), 0);
    EXPECT_EQ(s(kelv_setting_get_json("isdark")), object("true", "stored", "bool"));
}

namespace {
struct SchemaReentryProbe {
    int32_t set_rc = 1, load_rc = 1;
    std::string inner_get, inner_error;
    static void cb(void *user, int32_t, const char *, const char *, int32_t) {
        auto *self = static_cast<SchemaReentryProbe *>(user);
        self->set_rc = kelv_setting_set_json("count", "9");
        // Copied before the next read, because a successful kelv_setting_get_json clears the last
        // error.
        self->inner_error = kelv_last_error();
        // The reply must already hold 7, since the event comes after the change is stored.
        self->inner_get = s(kelv_setting_get_json("count"));
        self->load_rc = kelv_schema_load(R"({"settings":[]})");
        kelv_schema_name(0);  // frees the text returned before
    }
};
}  // namespace

TEST_F(Settings, InsideACallbackReadingWorksAndWritingIsRefused) {
    SchemaReentryProbe r;
    kelv_set_change_cb(&SchemaReentryProbe::cb, &r);
    // The name is a text this library returned; the callback frees it.
    const char *name = kelv_schema_name(kelv_schema_find("count"));
    // The callback runs while this call is still in progress, so what the library needs of the
    // name afterwards it must hold itself.
    ASSERT_EQ(kelv_setting_set_json(name, "7"), 0);
    EXPECT_EQ(r.set_rc, KELV_ERR_INVALID_ARG);
    EXPECT_EQ(r.inner_error, "not allowed inside a host callback");
    EXPECT_EQ(r.inner_get, object("7", "stored", "i64"));
    EXPECT_EQ(r.load_rc, KELV_ERR_INVALID_ARG);
    EXPECT_EQ(kelv_schema_count(), 23);
    kelv_set_change_cb(nullptr, nullptr);
    EXPECT_EQ(stored(0, "c", "Count"), "2:7");
}

TEST_F(Settings, SweepAllocationFailures) {
    auto setup = [this] {
        // Setup puts Title and Ratio in the store after the reset, so their reads find a stored
        // value and a write to Title replaces one.
        fresh();
        ASSERT_EQ(kelv_set_str(0, "ui", "Title", "old"), 0);
        ASSERT_EQ(kelv_set_f64(0, "c", "Ratio", 0.25), 0);
    };
    auto oom = [this](int32_t rc) {
        EXPECT_EQ(rc, KELV_ERR_OOM);
        EXPECT_EQ(last_error(), "out of memory");
    };
    struct Op {
        const char *name;
        const char *json;  // NULL: read
    };
    // The list has reads from the store, from defaults and through an equals text, then several
    // writes. "[1]" and "[1,2,3,4,5]" are refused for their type when memory suffices, and a
    // failed allocation on the way must still be reported as out of memory.
    const std::vector<Op> ops = {
        {"title", nullptr},  {"ratio", nullptr},       {"count", nullptr},
        {"isdark", nullptr}, {"darkstr", nullptr},     {"title", "\"a new title\""},
        {"span", "1500"},    {"darkstr", "true"},      {"ratio", "[1]"},
        {"dark", "false"},   {"title", "[1,2,3,4,5]"},
    };
    for (int mode : {0, 1}) {
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(op.name) + " " + s(op.json) + " mode " + std::to_string(mode));
            auto run = [&op]() -> int32_t {
                if (op.json) return kelv_setting_set_json(op.name, op.json);
                // A read gives no code, so null is turned into KELV_ERR_OOM here; whether memory
                // really was the reason is settled by the message check in oom.
                return kelv_setting_get_json(op.name) ? 0 : KELV_ERR_OOM;
            };
            EXPECT_GT(sweep_alloc_failures(setup, run, oom, {mode}), 0);
        }
    }
}
