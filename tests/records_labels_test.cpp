// Bookmark labels (the time-format language and its limits) and the JSON
// listing.
#include <cstdint>

#include "support/records_snapshot.h"

namespace {
// Checks the text of bookmark labels and the JSON listing of bookmarks through the library's C
// calls. Each test stores bookmarks under fixed keys, asks for a label or a listing and compares
// the returned text; for a refusal it expects a null result and reads the last error before
// another call can change it. The label tests cover token expansion, the limits on a format and on
// what it expands to, and the order of the checks. The last test repeats such calls while
// allocations fail.
class Labels : public StoreTest {};

// Label of a point bookmark at t with the given format.
std::string point_label(int64_t t, const char *fmt) {
    // The fixed key makes every call replace the bookmark of the call before, so the label depends
    // on `t` and `fmt` alone. A gtest ASSERT would not compile here, since the function returns a
    // value.
    EXPECT_NE(kelv_bookmark_add_point("F", t, "p"), nullptr);
    return s(kelv_bookmark_label("p", fmt));
}
}  // namespace

TEST_F(Labels, FormatTokensExpandInTableOrder) {
    struct Case {
        int64_t t;
        const char *fmt;
        const char *label;
    };
    // 3725004 ms is 1 h 2 min 5 s 4 ms. HH counts all hours and hh those within the day, so
    // 90000000 ms gives 25 and 01. What no token matches is copied: HHH is 25 and a literal H. A
    // single d is a token, so dd prints the day number 1 twice. One literal is split after \xA9
    // because the 01 behind it would be read as more hex digits.
    const std::vector<Case> cases = {
        {3725004, nullptr, "[01:02:05]"},
        {3725004, "hh:mm:ss", "[01:02:05]"},
        {3725004, "HH:mm:ss.fff", "[01:02:05.004]"},
        {90000000, "hh", "[01]"},
        {90000000, "HH", "[25]"},
        {90000000, "d", "[1]"},
        {90000000, "dd", "[11]"},
        {90000000, "HHH", "[25H]"},
        {3725004, "fffff", "[004ff]"},
        {3725004, "H h m s f ff M S", "[H h m s f ff M S]"},
        {3725004, "\xC3\xA9hh\xE2\x82\xAC",
         "[\xC3\xA9"
         "01\xE2\x82\xAC]"},
        {3725004, "", "[]"},
        {0, "HH:hh:mm:ss.fff d", "[00:00:00:00.000 0]"},
        {INT64_MAX, "HH d", "[2562047788015 106751991167]"},
        {359999999, "HH hh mm ss fff", "[99 03 59 59 999]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt ? c.fmt : "(default)");
        EXPECT_EQ(point_label(c.t, c.fmt), c.label);
    }
}

TEST_F(Labels, RangesShowStartThenEnd) {
    ASSERT_NE(kelv_bookmark_add_ab("F", 1000, 3725004, "r"), nullptr);
    // One pair of brackets holds both times, and the format is applied to each: fff takes 000 from
    // 1000 ms and 004 from 3725004 ms.
    EXPECT_EQ(s(kelv_bookmark_label("r", nullptr)), "[00:00:01 - 01:02:05]");
    EXPECT_EQ(s(kelv_bookmark_label("r", "fff")), "[000 - 004]");
}

TEST_F(Labels, FormatAndExpansionLimits) {
    // At INT64_MAX a "d" gives 12 digits: 21 of them and 3 literal bytes make
    // exactly 255 bytes, one more byte is too long.
    const std::string fits = std::string(21, 'd') + "xyz";
    const std::string over = fits + "!";
    struct Case {
        std::string fmt;
        const char *message;  // nullptr: the label is built
    };
    // Sixty-four d's pass the limit on the format itself but would expand to 768 bytes, so that
    // case reaches only the second limit. C0 80 is short enough and fails as invalid UTF-8.
    const std::vector<Case> cases = {
        {std::string(64, 'x'), nullptr},
        {std::string(65, 'x'), "fmt too long or invalid"},
        {"hh\xC0\x80", "fmt too long or invalid"},
        {std::string(64, 'd'), "fmt expands too long"},
        {fits, nullptr},
        {over, "fmt expands too long"},
    };
    ASSERT_NE(kelv_bookmark_add_point("F", INT64_MAX, "big"), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        const char *label = kelv_bookmark_label("big", c.fmt.c_str());
        if (c.message) {
            EXPECT_EQ(label, nullptr);
            EXPECT_EQ(last_error(), c.message);
        } else {
            EXPECT_NE(label, nullptr);
            // Success must also clear the message that a refused case before it left behind.
            EXPECT_EQ(last_error(), "");
        }
    }
    std::string big_days;
    for (int i = 0; i < 21; ++i) big_days += "106751991167";
    EXPECT_EQ(s(kelv_bookmark_label("big", fits.c_str())), "[" + big_days + "xyz]");
    // The end of a range is expanded (and limited) as well.
    ASSERT_NE(kelv_bookmark_add_ab("F", 0, INT64_MAX, "r"), nullptr);
    // The start, at 0, expands to only 25 bytes; it is the end, with 256, that is refused.
    EXPECT_EQ(kelv_bookmark_label("r", over.c_str()), nullptr);
    EXPECT_EQ(last_error(), "fmt expands too long");
    // The 255 bytes are allowed to each side, not to the label: 24 for the start and 255 for the
    // end are accepted together.
    EXPECT_EQ(s(kelv_bookmark_label("r", fits.c_str())),
              std::string("[").append(21, '0') + "xyz - " + big_days + "xyz]");
}

// Both arguments are bad in each call, so the message shows which check ran first.
TEST_F(Labels, KeyIsCheckedBeforeTheFormat) {
    const std::string long_fmt(65, 'x');
    EXPECT_EQ(kelv_bookmark_label("nope", long_fmt.c_str()), nullptr);
    EXPECT_EQ(last_error(), "no bookmark 'nope'");
    EXPECT_EQ(kelv_bookmark_label("", "\xFF"), nullptr);
    EXPECT_EQ(last_error(), "bookmark key is empty");
}

TEST_F(Labels, ListingIsCompactJsonInSourceOrder) {
    EXPECT_EQ(s(kelv_bookmarks_json(nullptr, -1)), "[]");
    ASSERT_NE(kelv_bookmark_add_point("F", 1500, "K"), nullptr);
    EXPECT_EQ(s(kelv_bookmarks_json(nullptr, -1)),
              R"([{"key":"K","file":"F","type":1,"start_ms":1500,"end_ms":0}])");
    // The end is 2^53 + 1, which a double cannot hold; the listing must print the integer exactly.
    ASSERT_NE(kelv_bookmark_add_ab("G", 0, 9007199254740993, "A"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("F", 7, "L"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("F", 8, "K"), nullptr);  // K moves to the end
    const std::string k = R"({"key":"K","file":"F","type":1,"start_ms":8,"end_ms":0})";
    const std::string l = R"({"key":"L","file":"F","type":1,"start_ms":7,"end_ms":0})";
    const std::string a =
        R"({"key":"A","file":"G","type":0,"start_ms":0,"end_ms":9007199254740993})";
    struct Case {
        const char *file;
        int32_t filter;
        std::string json;
    };
    // A comes first although file F was used before G: the listing follows the order of the
    // bookmarks and does not group them by file. A filter that matches nothing gives an empty
    // array, not an error.
    const std::vector<Case> cases = {
        {nullptr, -1, "[" + a + "," + l + "," + k + "]"},
        {nullptr, 0, "[" + a + "]"},
        {nullptr, 1, "[" + l + "," + k + "]"},
        {"F", -1, "[" + l + "," + k + "]"},
        {"F", 0, "[]"},
        {"G", 1, "[]"},
        {"no such file", -1, "[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "(all)") + " " + std::to_string(c.filter));
        EXPECT_EQ(s(kelv_bookmarks_json(c.file, c.filter)), c.json);
        EXPECT_EQ(last_error(), "");
    }
}

TEST_F(Labels, ListingEscapesOnlyWhatJsonRequires) {
    // The quote, the backslash and the two control characters are escaped; the slash and the UTF-8
    // bytes must come through unchanged.
    ASSERT_NE(kelv_bookmark_add_point("a\"b\\c\x01/\xC3\xA9\t", 1, "k/\xE2\x82\xAC"), nullptr);
    EXPECT_EQ(s(kelv_bookmarks_json(nullptr, -1)),
              "[{\"key\":\"k/\xE2\x82\xAC\",\"file\":\"a\\\"b\\\\c\\u0001/\xC3\xA9\\t\","
              "\"type\":1,\"start_ms\":1,\"end_ms\":0}]");
}

TEST_F(Labels, ListingRefusals) {
    ASSERT_NE(kelv_bookmark_add_point("F", 1, "k"), nullptr);
    struct Case {
        const char *file;
        int32_t filter;
        const char *message;
    };
    // The last two cases have a bad file and a bad type, and the file's message wins.
    for (const Case &c :
         {Case{nullptr, 2, "type must be -1, 0 or 1"}, Case{"F", -2, "type must be -1, 0 or 1"},
          Case{"", 2, "file_hash is empty"}, Case{"\xC3", 5, "file_hash is not valid UTF-8"}}) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(kelv_bookmarks_json(c.file, c.filter), nullptr);
        EXPECT_EQ(last_error(), c.message);
    }
}

TEST_F(Labels, AllocationFailuresReportOutOfMemory) {
    auto setup = [] {
        kelv_shutdown();
        ASSERT_NE(kelv_bookmark_add_point("F", 3725004, "p"), nullptr);
        ASSERT_NE(kelv_bookmark_add_ab("F", 1, 2, "r"), nullptr);
        ASSERT_NE(kelv_bookmark_add_ab("G", 1, 2, "q"), nullptr);
    };
    // text_rc turns a text result into a code, so that these calls fit the sweep. The listing for
    // "none" is swept too, although it only yields an empty array.
    const std::vector<std::function<int32_t()>> ops = {
        [] { return text_rc(kelv_bookmark_label("p", nullptr)); },
        [] { return text_rc(kelv_bookmark_label("r", "HH:mm")); },
        [] { return text_rc(kelv_bookmarks_json(nullptr, -1)); },
        [] { return text_rc(kelv_bookmarks_json("F", 0)); },
        [] { return text_rc(kelv_bookmarks_json("none", -1)); },
    };
    for (int mode : {0, 1})
        for (size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE("op " + std::to_string(i) + " mode " + std::to_string(mode));
            EXPECT_GT(sweep_records(setup, ops[i], mode), 0);
        }
}
