// The blob writer against yyjson as the oracle: yyjson, reading a dump and
// writing it again, gives back the same bytes, for texts and numbers chosen
// to catch every way a hand-made writer can differ from yyjson's (escapes,
// characters it leaves alone, number formatting, preserved fragments).
#include <yyjson.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/numbered.h"
#include "support/persist_helpers.h"

namespace {
// The dump as yyjson writes what it reads from it (compact, no flags).
std::string yyjson_rewrite(const std::string &blob) {
    yyjson_doc *doc = yyjson_read(blob.data(), blob.size(), 0);
    if (!doc) return "(yyjson refused the blob)";
    size_t len = 0;
    char *text = yyjson_write(doc, 0, &len);
    std::string out = text ? std::string(text, len) : "(yyjson could not write it)";
    free(text);
    yyjson_doc_free(doc);
    return out;
}

// Every byte yyjson escapes or might, alone and among plain bytes, at
// every offset of a 16-byte block and across the end of one.
std::vector<std::string> tricky_texts() {
    std::vector<std::string> out = {"",
                                    "\"",
                                    "\\",
                                    "/",
                                    "\x7f",
                                    "\xE2\x80\xA8 line and paragraph \xE2\x80\xA9",
                                    "\xF0\x9F\x8E\xB5\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                                    "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
                                    std::string(1000, 'a') + "\"" + std::string(1000, 'b')};
    std::string all;
    for (int c = 1; c < 0x80; ++c) all += (char)c;
    out.push_back(all);
    for (int c = 1; c < 0x20; ++c) out.push_back(std::string(1, (char)c));
    for (const char *special : {"\"", "\\", "\n", "\x01", "\x1f", "\xE2\x80\xA8"})
        for (size_t len = 1; len <= 33; ++len)
            for (size_t pos = 0; pos < len; pos += 5) {
                std::string s(len, 'x');
                s.replace(pos, 1, special);
                out.push_back(s);
            }
    for (size_t len = 1; len <= 40; ++len) out.push_back(std::string(len, 'p'));
    return out;
}

// Doubles whose shortest form is hard to get right, and a spread of bit
// patterns over every exponent.
std::vector<double> tricky_doubles() {
    std::vector<double> out = {0.0,
                               -0.0,
                               0.1,
                               -0.1,
                               1.0 / 3.0,
                               5e-324,
                               -5e-324,
                               2.2250738585072014e-308,
                               2.2250738585072009e-308,
                               1.7976931348623157e308,
                               -1.7976931348623157e308,
                               1e21,
                               1e22,
                               1e-7,
                               123456789012345680000.0,
                               9007199254740993.0,
                               (double)INT64_MIN,
                               (double)INT64_MAX,
                               100.0,
                               -3.0};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 3000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        double d;
        std::memcpy(&d, &x, sizeof d);
        if (std::isfinite(d)) out.push_back(d);
    }
    return out;
}
}  // namespace

class BlobOracle : public StoreTest {};

TEST_F(BlobOracle, EveryValueAndRecordIsWrittenAsYyjsonWritesIt) {
    const std::vector<std::string> texts = tricky_texts();
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string key = numbered("k", i);
        ASSERT_EQ(kelv_set_str(0, "texts", key.c_str(), texts[i].c_str()), 0);
        ASSERT_EQ(kelv_item_prop_set(key.c_str(), "p", texts[i].c_str()), 0);
        ASSERT_EQ(kelv_fav_add(key.c_str(), texts[i].c_str(), texts[i].c_str()), 0);
        ASSERT_EQ(kelv_playlist_add(key.c_str(), texts[i].c_str()), 0);
        if (texts[i].empty()) continue;  // not a name
        ASSERT_EQ(kelv_set_bool(1, texts[i].c_str(), texts[i].c_str(), (int32_t)(i & 1)), 0);
        ASSERT_NE(kelv_bookmark_add_ab(texts[i].c_str(), (int64_t)i, INT64_MAX, key.c_str()),
                  nullptr);
        ASSERT_EQ(kelv_playlist_assign(texts[i].c_str(), key.c_str()), 0);
    }
    const std::vector<double> doubles = tricky_doubles();
    for (size_t i = 0; i < doubles.size(); ++i)
        ASSERT_EQ(kelv_set_f64(1, "doubles", numbered("d", i).c_str(), doubles[i]), 0);
    const int64_t ints[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 9, 10, 99, INT64_MAX - 1, INT64_MAX};
    for (size_t i = 0; i < std::size(ints); ++i)
        ASSERT_EQ(kelv_set_i64(0, "ints", numbered("i", i).c_str(), ints[i]), 0);

    for (int32_t scope : {0, 1}) {
        const std::string blob = dump(scope);
        EXPECT_EQ(blob, yyjson_rewrite(blob)) << "scope " << scope;
    }
}

TEST_F(BlobOracle, IntegersAreWrittenWithEveryDigit) {
    // Each power of ten, one either side of it, and both signs: every digit
    // count and every carry of a writer that makes two digits at a time.
    std::vector<int64_t> ints = {INT64_MIN, INT64_MAX};
    for (int64_t p = 1;; p *= 10) {
        for (int64_t v : {p - 1, p, p + 1}) ints.insert(ints.end(), {v, -v});
        if (p > INT64_MAX / 10) break;
    }
    for (size_t i = 0; i < ints.size(); ++i)
        ASSERT_EQ(kelv_set_i64(0, "ints", numbered("i", i).c_str(), ints[i]), 0);

    const std::string blob = dump(0);
    yyjson_doc *doc = yyjson_read(blob.data(), blob.size(), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *values = yyjson_ptr_get(yyjson_doc_get_root(doc), "/containers/ints");
    for (size_t i = 0; i < ints.size(); ++i) {
        yyjson_val *v = yyjson_obj_get(yyjson_obj_get(values, numbered("i", i).c_str()), "v");
        const int64_t written =
            yyjson_is_uint(v) ? (int64_t)yyjson_get_uint(v) : yyjson_get_sint(v);
        EXPECT_TRUE(yyjson_is_int(v) && written == ints[i]) << ints[i];
    }
    yyjson_doc_free(doc);
    EXPECT_EQ(blob, yyjson_rewrite(blob));
}

TEST_F(BlobOracle, PreservedAndQuarantinedFragmentsAreWrittenAsYyjsonWritesThem) {
    // Fragments as another writer may have spaced and spelled them: the
    // blob keeps their values, written in yyjson's form.
    const std::string blob =
        blob_head(0) +
        R"(, "containers" : {"c": {"bad": {"t": "i64", "v": [ 1.50, -0E0, 1e300, "\u2028\/\u00e9\ud83c\udfb5" ]}}},)"
        R"("favourites":{},"item_props":{}, "later": { "n" : 12345678901234567890, "f": 0.10000 , "e": [], "o": {} },)"
        R"("quarantine":[{"path":"x/y","why":"kept","raw":{"deep":[[[-1E-3]]]}}]})";
    const int32_t loaded = load_blob(0, blob);
    ASSERT_EQ(loaded, 0) << last_error();
    const std::string written = dump(0);
    EXPECT_NE(written.find(R"("later":{"n":12345678901234567890,"f":0.1,"e":[],"o":{}})"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("quarantine"), std::string::npos) << written;
    EXPECT_EQ(written, yyjson_rewrite(written));
}
