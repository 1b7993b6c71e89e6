// Schema manifest: loading, row derivation, refusals and the queries.
#include <string>
#include <vector>

#include "support/harness.h"

namespace {
// Everything the queries tell about the loaded schema, as one text.
std::string schema_snapshot() {
    std::string out = "count=" + std::to_string(kelv_schema_count()) + "\n";
    for (int32_t i = 0; i < kelv_schema_count(); ++i) {
        // The name is copied because it is used again for kelv_schema_find, after other queries
        // have replaced the returned text.
        std::string name = s(kelv_schema_name(i));
        // The last column has to repeat the row's own index, which shows that lookup by name and
        // by index agree.
        out += name + "|" + s(kelv_schema_key(i)) + "|" + s(kelv_schema_type(i)) + "|" +
               s(kelv_schema_container(i)) + "|" + std::to_string(kelv_schema_is_roaming(i)) + "|" +
               s(kelv_schema_default_json(i)) + "|" +
               std::to_string(kelv_schema_find(name.c_str())) + "\n";
    }
    return out;
}

// Name and extra go into the JSON unescaped, so a caller can plant escapes or bad bytes, and extra
// has to start with its own comma. row("x") gives
// {"name":"x","key":"k_x","type":"i64","container":"c"}.
std::string row(const std::string &name, const std::string &extra = "") {
    return R"({"name":")" + name + R"(","key":"k_)" + name + R"(","type":"i64","container":"c")" +
           extra + "}";
}

int32_t load(const std::string &json) { return kelv_schema_load(json.c_str()); }

// Rows are joined as they are. An empty string as the second row leaves "[{...},]", which is how
// the case of a trailing comma in the array is made.
std::string manifest(const std::vector<std::string> &rows) {
    std::string out = R"({"settings":[)";
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
    return out + "]}";
}

// The schema in force before a load that should fail or replace it. Its two rows sit at 0 and 1,
// so 2 is the first index out of range.
const char *const kPrevious = R"({"settings":[
  {"name":"volume","key":"Volume","type":"f64","container":"player","default":0.5,"roaming":true},
  {"name":"theme","key":"Theme","type":"string","container":"ui","default":"Dark"}]})";
}  // namespace

class Manifest : public StoreTest {};

TEST_F(Manifest, RowsDeriveTextsAndFlags) {
    // Each row checks its own rule. A JSON true sets the roaming flag, while "true" in b and 1 in
    // g give 0. A default is kept as compact JSON: in e the spaces go, 2.50 becomes 2.5 and the
    // escapes become plain UTF-8. A platform default reads as null even if the row gives a value,
    // as in f. Where h repeats a member the first one counts, and its unknown member is ignored.
    const char *json = R"({"other":1,"settings":[
      {"name":"a","key":"KeyA","type":"bool","container":"ca","default":true,"roaming":true},
      {"name":"b","key":"","type":"string","container":"","default":"abc","roaming":"true"},
      {"name":"c","key":"KeyC","type":"f64","container":"cc","default":1.5},
      {"name":"d","key":"KeyD","type":"i64","container":"cd"},
      {"name":"e","key":"KeyE","type":"timespan_ms","container":"ce",
       "default": { "x" : [1, 2.50, "\u00e9\/"] , "y":null }},
      {"name":"f","key":"KeyF","type":"datetime_yyyyMMddHHmmss","container":"cf",
       "default":"x","default_kind":"platform"},
      {"name":"g","key":"KeyG","type":"bool","container":"cg","default":false,
       "default_kind":"literal","roaming":1},
      {"name":"h","name":"ignored","key":"KeyH","key":7,"type":"i64","container":"ch",
       "default":1,"default":2,"unknown":{"deep":[]}}]})";
    ASSERT_EQ(kelv_schema_load(json), 0);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(schema_snapshot(),
              "count=8\n"
              "a|KeyA|bool|ca|1|true|0\n"
              "b||string||0|\"abc\"|1\n"
              "c|KeyC|f64|cc|0|1.5|2\n"
              "d|KeyD|i64|cd|0|null|3\n"
              "e|KeyE|timespan_ms|ce|0|{\"x\":[1,2.5,\"\xC3\xA9/\"],\"y\":null}|4\n"
              "f|KeyF|datetime_yyyyMMddHHmmss|cf|0|null|5\n"
              "g|KeyG|bool|cg|0|false|6\n"
              "h|KeyH|i64|ch|0|1|7\n");
    EXPECT_EQ(kelv_schema_find("ignored"), -1);
}

TEST_F(Manifest, QueriesOutOfRangeAndBeforeLoading) {
    EXPECT_EQ(kelv_schema_count(), 0);
    EXPECT_EQ(kelv_schema_find("volume"), -1);
    EXPECT_EQ(kelv_schema_name(0), nullptr);
    ASSERT_EQ(kelv_schema_load(kPrevious), 0);
    // This call fails on purpose to leave an error behind, so that a query that cleared or changed
    // it would be noticed.
    ASSERT_EQ(kelv_set_str(0, "", "k", "v"), KELV_ERR_INVALID_ARG);
    const std::string earlier = last_error();
    EXPECT_EQ(kelv_schema_find(nullptr), -1);
    EXPECT_EQ(kelv_schema_find("Volume"), -1);  // names are exact bytes
    EXPECT_EQ(kelv_schema_find("volum"), -1);
    EXPECT_EQ(kelv_schema_find("theme"), 1);
    // One below and one above the valid range 0 to 1, then the ends of int32_t, where careless
    // arithmetic on the index would overflow.
    for (int32_t i : {-1, 2, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kelv_schema_name(i), nullptr);
        EXPECT_EQ(kelv_schema_key(i), nullptr);
        EXPECT_EQ(kelv_schema_type(i), nullptr);
        EXPECT_EQ(kelv_schema_container(i), nullptr);
        EXPECT_EQ(kelv_schema_default_json(i), nullptr);
    }
    EXPECT_STREQ(kelv_schema_key(0), "Volume");
    EXPECT_EQ(kelv_schema_is_roaming(0), 1);
    EXPECT_EQ(last_error(), earlier);  // the queries keep the last error
    // For a real row this query answers 0 or 1, so a bad index needs a separate code, and unlike
    // the text queries it sets the last error.
    EXPECT_EQ(kelv_schema_is_roaming(-1), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "index out of range");
    EXPECT_EQ(kelv_schema_is_roaming(2), KELV_ERR_INVALID_ARG);
}

TEST_F(Manifest, SuccessfulLoadReplacesAndShutdownReleases) {
    ASSERT_EQ(kelv_schema_load(kPrevious), 0);
    // A load replaces the whole schema instead of adding to it, so the two earlier rows are gone.
    ASSERT_EQ(load(manifest({row("x")})), 0);
    EXPECT_EQ(schema_snapshot(), "count=1\nx|k_x|i64|c|0|null|0\n");
    EXPECT_EQ(kelv_schema_find("volume"), -1);
    // An empty settings array is a valid schema with no rows. The count is 0 just as it is with no
    // schema, so the message of kelv_setting_get_json is what tells the two states apart: "no
    // setting named" here, "no schema" after kelv_shutdown.
    ASSERT_EQ(kelv_schema_load(R"({"settings":[]})"), 0);
    EXPECT_EQ(schema_snapshot(), "count=0\n");
    EXPECT_EQ(kelv_setting_get_json("x"), nullptr);
    EXPECT_EQ(last_error(), "no setting named 'x' in the schema");
    ASSERT_EQ(kelv_schema_load(kPrevious), 0);
    kelv_shutdown();
    EXPECT_EQ(schema_snapshot(), "count=0\n");
    EXPECT_EQ(kelv_setting_get_json("volume"), nullptr);
    EXPECT_EQ(last_error(), "no schema: call kelv_schema_load");
}

TEST_F(Manifest, NameLimitsFollowTheNameCheck) {
    // The longest name accepted here is 65536 letters; with one more the row is malformed.
    std::string longest(65536, 'n');
    ASSERT_EQ(load(manifest({row(longest), row("\xF0\x9F\x98\x80")})), 0);
    EXPECT_EQ(kelv_schema_find(longest.c_str()), 0);
    EXPECT_EQ(kelv_schema_find("\xF0\x9F\x98\x80"), 1);
    EXPECT_EQ(load(manifest({row("ok"), row(longest + "n")})), KELV_ERR_SERIALIZE);
    EXPECT_EQ(last_error(), "manifest row 1 is malformed");
    // The two rows of the earlier load are still in place.
    EXPECT_EQ(kelv_schema_count(), 2);
}

struct BadManifest {
    const char *what;
    std::string json;
    int32_t code;
    std::string message;
};

TEST_F(Manifest, RefusalsKeepThePreviousSchema) {
    // 200000 nested arrays could exhaust the stack of code that recurses once per level. The text
    // sits in a row that is refused for its missing key, type and container.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // Twenty million letters for a row that is itself fine. The refusal comes from the duplicate
    // after it, so whatever memory the first row took has to be released.
    const std::string huge = std::string("\"").append(20000000, 'h').append("\"");
    // Longer than the 200 characters of a name that the message quotes.
    const std::string dup(300, 'd');
    // The cases go from text that is not JSON, through a missing or wrong settings array, to
    // malformed rows and duplicate names. Rows count from 0, and a row that is both malformed and
    // a duplicate is reported as malformed. With rows a, {} and a again the answer is row 1, not
    // the duplicate.
    const std::vector<BadManifest> cases = {
        {"empty text", "", KELV_ERR_SERIALIZE, "manifest is not JSON"},
        {"only spaces", "  ", KELV_ERR_SERIALIZE, "manifest is not JSON"},
        {"trailing comma", R"({"settings":[],})", KELV_ERR_SERIALIZE, "manifest is not JSON"},
        {"trailing comma in array", manifest({row("a"), ""}), KELV_ERR_SERIALIZE,
         "manifest is not JSON"},
        {"comment", "{\"settings\":[] /* c */}", KELV_ERR_SERIALIZE, "manifest is not JSON"},
        {"byte-order mark", "\xEF\xBB\xBF{\"settings\":[]}", KELV_ERR_SERIALIZE,
         "manifest is not JSON"},
        {"invalid UTF-8", manifest({row("a\xC0\x80")}), KELV_ERR_SERIALIZE, "manifest is not JSON"},
        {"lone surrogate escape", manifest({row("a\\ud800")}), KELV_ERR_SERIALIZE,
         "manifest is not JSON"},
        {"NaN default", manifest({row("a", ",\"default\":NaN")}), KELV_ERR_SERIALIZE,
         "manifest is not JSON"},
        {"two documents", R"({"settings":[]} {})", KELV_ERR_SERIALIZE, "manifest is not JSON"},
        {"root array", R"([{"settings":[]}])", KELV_ERR_SERIALIZE, "manifest has no settings[]"},
        {"root string", R"("settings")", KELV_ERR_SERIALIZE, "manifest has no settings[]"},
        {"empty object", "{}", KELV_ERR_SERIALIZE, "manifest has no settings[]"},
        {"settings object", R"({"settings":{}})", KELV_ERR_SERIALIZE, "manifest has no settings[]"},
        {"settings null", R"({"settings":null})", KELV_ERR_SERIALIZE, "manifest has no settings[]"},
        {"member case", R"({"Settings":[]})", KELV_ERR_SERIALIZE, "manifest has no settings[]"},
        {"first settings counts", R"({"settings":1,"settings":[]})", KELV_ERR_SERIALIZE,
         "manifest has no settings[]"},
        {"row is a number", R"({"settings":[1]})", KELV_ERR_SERIALIZE,
         "manifest row 0 is malformed"},
        {"row is a string", manifest({row("a"), "\"a\""}), KELV_ERR_SERIALIZE,
         "manifest row 1 is malformed"},
        {"row is an array", manifest({row("a"), row("b"), "[]"}), KELV_ERR_SERIALIZE,
         "manifest row 2 is malformed"},
        {"row is null", manifest({"null"}), KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"empty row", manifest({"{}"}), KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"no container", manifest({row("a"), R"({"name":"b","key":"k","type":"i64"})"}),
         KELV_ERR_SERIALIZE, "manifest row 1 is malformed"},
        {"no name", manifest({R"({"key":"k","type":"i64","container":"c"})"}), KELV_ERR_SERIALIZE,
         "manifest row 0 is malformed"},
        {"no key", manifest({R"({"name":"a","type":"i64","container":"c"})"}), KELV_ERR_SERIALIZE,
         "manifest row 0 is malformed"},
        {"no type", manifest({R"({"name":"a","key":"k","container":"c"})"}), KELV_ERR_SERIALIZE,
         "manifest row 0 is malformed"},
        {"key is a number", manifest({R"({"name":"a","key":1,"type":"i64","container":"c"})"}),
         KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"type Bool", manifest({R"({"name":"a","key":"k","type":"Bool","container":"c"})"}),
         KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"type int", manifest({R"({"name":"a","key":"k","type":"int","container":"c"})"}),
         KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"type with NUL",
         manifest({R"({"name":"a","key":"k","type":"i64\u0000","container":"c"})"}),
         KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"empty name", manifest({row("")}), KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"name with NUL", manifest({row("a\\u0000b")}), KELV_ERR_SERIALIZE,
         "manifest row 0 is malformed"},
        // Cut at the NUL, these would name another key or container.
        {"key with NUL",
         manifest({row("a"), R"({"name":"b","key":"k_a\u0000b","type":"i64","container":"c"})"}),
         -6, "manifest row 1 is malformed"},
        {"key that is a NUL",
         manifest({R"({"name":"a","key":"\u0000","type":"i64","container":"c"})"}),
         KELV_ERR_SERIALIZE, "manifest row 0 is malformed"},
        {"container with NUL",
         manifest(
             {row("a"), row("b"), R"({"name":"c","key":"k","type":"i64","container":"c\u0000"})"}),
         KELV_ERR_SERIALIZE, "manifest row 2 is malformed"},
        {"container with NUL before duplicate",
         manifest({row("a"), R"({"name":"a","key":"k","type":"i64","container":"\u0000c"})"}),
         KELV_ERR_SERIALIZE, "manifest row 1 is malformed"},
        {"deep default in a bad row",
         manifest({row("a"), R"({"name":"b","default":)" + deep + "}"}), KELV_ERR_SERIALIZE,
         "manifest row 1 is malformed"},
        {"duplicate", manifest({row("a"), row("b"), row("a")}), KELV_ERR_SERIALIZE,
         "manifest: duplicate name 'a'"},
        {"long duplicate", manifest({row(dup), row(dup)}), KELV_ERR_SERIALIZE,
         "manifest: duplicate name '" + std::string(200, 'd') + "'"},
        {"malformed before duplicate", manifest({row("a"), "{}", row("a")}), KELV_ERR_SERIALIZE,
         "manifest row 1 is malformed"},
        {"huge default, then duplicate", manifest({row("a", ",\"default\":" + huge), row("a")}),
         KELV_ERR_SERIALIZE, "manifest: duplicate name 'a'"},
    };
    ASSERT_EQ(kelv_schema_load(kPrevious), 0);
    const std::string before = schema_snapshot();
    // Counted after the snapshot, since a text returned by a query is memory the library holds
    // until a later one replaces it. The loop below runs no schema query, so the number stays
    // comparable.
    const long blocks = kelvtest_live_blocks();
    EXPECT_EQ(kelv_schema_load(nullptr), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "json is NULL");
    for (const BadManifest &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kelv_schema_load(c.json.c_str()), c.code);
        EXPECT_EQ(last_error(), c.message);
        // A refused load must give back everything it took, whatever stage it failed at.
        EXPECT_EQ(kelvtest_live_blocks(), blocks);
    }
    EXPECT_EQ(schema_snapshot(), before);
}

TEST_F(Manifest, HugeAndDeepDefaultsRoundTrip) {
    // Already compact, so the text must come back byte for byte. Unlike in the refusals, the deep
    // value sits in a good row here and has to be accepted and written out again.
    const std::string deep = std::string(100000, '[') + "{}" + std::string(100000, ']');
    const std::string huge = std::string("\"").append(20000000, 'h').append("\"");
    ASSERT_EQ(
        load(manifest({row("deep", ",\"default\":" + deep), row("huge", ",\"default\":" + huge)})),
        0);
    EXPECT_EQ(s(kelv_schema_default_json(0)), deep);
    EXPECT_EQ(s(kelv_schema_default_json(1)), huge);
}

TEST_F(Manifest, LoadSweepsAllocationFailures) {
    // The rows carry defaults, texts and flags so that a load has varied data to allocate for.
    const std::string next = manifest({
        row("a", R"(,"default":{"x":[1,"two",3.5]},"stored_as":"string","equals":"E")"),
        row("b", R"(,"roaming":true,"default_kind":"platform","read_only":true)"),
        row("c"),
    });
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        std::string before;
        auto setup = [&] {
            // Setup goes back to kPrevious, because a load that succeeded would have replaced it.
            kelv_shutdown();
            ASSERT_EQ(kelv_schema_load(kPrevious), 0);
            before = schema_snapshot();
        };
        auto check = [&](int32_t rc) {
            // A failure at any allocation has to look the same from outside: the code, the message
            // and an untouched old schema.
            EXPECT_EQ(rc, KELV_ERR_OOM);
            EXPECT_EQ(last_error(), "out of memory");
            EXPECT_EQ(schema_snapshot(), before);
        };
        // Zero would mean that no allocation was made to fail and check had nothing to prove.
        EXPECT_GT(sweep_alloc_failures(setup, [&] { return kelv_schema_load(next.c_str()); }, check,
                                       {mode}),
                  0);
        // After the sweep the new schema is in place, so the load did succeed once memory
        // sufficed.
        EXPECT_EQ(kelv_schema_count(), 3);
        EXPECT_EQ(s(kelv_schema_default_json(0)), R"({"x":[1,"two",3.5]})");
    }
}
