// Hostile stored blobs: very large blobs, texts and names at their limits,
// deep nesting in preserved members and quarantined fragments, a million
// keys in one container, and keys crafted to collide in the map's index.
#include <chrono>

#include "support/crafted_keys.h"
#include "support/harness.h"

class Hostile : public StoreTest {
  protected:
    // Loads `blob` as the LOCAL blob through the memory backend.
    int32_t load_local(const std::string &blob) {
        kelv_use_memory_backend();
        EXPECT_EQ(kelv_memory_set_blob(0, blob.c_str()), 0);
        return kelv_load();
    }
    static std::string head() {
        return R"({"format":"quintrel-item-store","version":1,"scope":"local")";
    }
    std::string dump0() { return s(kelv_dump_json(0)); }
    // The dump survives a save, a fresh store and a load byte for byte.
    void expect_round_trip() {
        std::string d = dump0();
        ASSERT_EQ(kelv_save(), 0);
        std::string stored = s(kelv_memory_blob(0));
        kelv_shutdown();
        EXPECT_EQ(load_local(stored), 0) << last_error();
        EXPECT_TRUE(dump0() == d) << "dump changed by the round trip";
    }
};

namespace {
double seconds_to_load(const std::string &blob) {
    kelv_shutdown();
    kelv_use_memory_backend();
    kelv_memory_set_blob(0, blob.c_str());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kelv_load(), 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string nested_array(int depth, const std::string &inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nested_object(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a":)";
    s += "0";
    return s + std::string(depth, '}');
}
}  // namespace

TEST_F(Hostile, SixtyFourMebibyteBlobWithTextsAtTheLimit) {
    const size_t limit = 16777216;
    std::string at_limit(limit, 'x');
    at_limit[limit - 1] = 'y';
    std::string blob = head() + R"(,"containers":{"big":{)";
    for (int i = 0; i < 3; ++i)
        blob += "\"k" + std::to_string(i) + R"(":{"t":"str","v":")" + at_limit + "\"},";
    // One byte over the text limit: quarantined, not refused, not cut.
    blob += R"("over":{"t":"str","v":")" + at_limit + "z\"}}}}";
    ASSERT_GT(blob.size(), size_t(64) << 20);
    ASSERT_EQ(load_local(blob), 0) << last_error();
    const char *v = nullptr;
    ASSERT_EQ(kelv_get_str(0, "big", "k2", &v), 0);
    EXPECT_EQ(strlen(v), limit);
    EXPECT_EQ(v[limit - 1], 'y');
    EXPECT_EQ(kelv_has(0, "big", "over"), 0);
    EXPECT_EQ(kelv_key_count(0, "big"), 3);
    std::string d = dump0();
    EXPECT_NE(
        d.find(R"("path":"containers/big/over","why":"bad typed value","raw":{"t":"str","v":"xxx)"),
        std::string::npos);
    expect_round_trip();
}

TEST_F(Hostile, NamesAtTheLimitAndQuarantinePathsCutAtCharacters) {
    std::string at_limit(65536, 'k');
    // "a" and two-byte characters past the limit: the key is refused and its
    // path is cut to whole characters.
    std::string over = "a";
    while (over.size() < 65537) over += "\xC3\xA9";
    std::string blob = head() + R"(,"containers":{"c":{")" + at_limit + R"(":{"t":"i64","v":1},")" +
                       over + R"(":{"t":"i64","v":2}}},"item_props":{")" + over +
                       R"(":{"p":"v"}}})";
    ASSERT_EQ(load_local(blob), 0) << last_error();
    int64_t v = 0;
    EXPECT_EQ(kelv_get_i64(0, "c", at_limit.c_str(), &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(kelv_key_count(0, "c"), 1);
    std::string d = dump0();
    // The key is cut to 120 (or 250) bytes; the cut falls inside a character
    // and steps back to its start, so the path stays valid UTF-8.
    std::string cut120 = over.substr(0, 119), cut250 = over.substr(0, 249);
    EXPECT_NE(d.find("\"path\":\"containers/c/" + cut120 + "\",\"why\":\"bad key\""),
              std::string::npos);
    EXPECT_NE(d.find("\"path\":\"item_props/" + cut250 + "\",\"why\":\"bad item\""),
              std::string::npos);
    expect_round_trip();
}

TEST_F(Hostile, TenThousandDeepNestingIsPreservedAndQuarantinedWhole) {
    const int depth = 10000;
    std::string deep_arr = nested_array(depth, "1");
    std::string deep_obj = nested_object(depth);
    std::string blob = head() + R"(,"containers":{"c":{"k":)" + deep_arr +
                       R"(,"ok":{"t":"bool","v":true}}},)" + R"("future":)" + deep_obj +
                       R"(,"quarantine":[{"path":"p","why":"w","raw":)" + deep_arr + "}]}";
    ASSERT_EQ(load_local(blob), 0) << last_error();
    std::string d = dump0();
    EXPECT_NE(d.find(R"("future":)" + deep_obj), std::string::npos);
    EXPECT_NE(d.find(R"({"path":"p","why":"w","raw":)" + deep_arr + "}"), std::string::npos);
    EXPECT_NE(d.find(R"({"path":"containers/c/k","why":"bad typed value","raw":)" + deep_arr + "}"),
              std::string::npos);
    expect_round_trip();
}

TEST_F(Hostile, FarDeeperNestingStillReadsAndWrites) {
    // yyjson reads and writes without recursion; a million levels must not
    // exhaust the stack anywhere on the way through the store.
    std::string deep = nested_array(1000000, "null");
    ASSERT_EQ(load_local(head() + R"(,"deep":)" + deep + "}"), 0) << last_error();
    EXPECT_NE(dump0().find(deep), std::string::npos);
    expect_round_trip();
}

TEST_F(Hostile, AMillionKeysInOneContainer) {
    const int n = 1000000;
    std::string blob = head() + R"(,"containers":{"c":{)";
    blob.reserve(size_t(n) * 32);
    for (int i = 0; i < n; ++i) {
        if (i) blob += ',';
        blob += "\"k" + std::to_string(i) + R"(":{"t":"i64","v":)" + std::to_string(i) + "}";
    }
    blob += "}}}";
    ASSERT_EQ(load_local(blob), 0) << last_error();
    EXPECT_EQ(kelv_key_count(0, "c"), n);
    int64_t v = 0;
    EXPECT_EQ(kelv_get_i64(0, "c", "k765432", &v), 0);
    EXPECT_EQ(v, 765432);
    EXPECT_EQ(s(kelv_key_at(0, "c", n - 1)), "k999999");
    EXPECT_EQ(dump0().size(),
              blob.size() + std::string(R"(,"favourites":{},"item_props":{})").size());
}

TEST_F(Hostile, CraftedCollidingKeysLoadAsFastAsOrdinaryOnes) {
    // 2^15 keys share the low 17 bits of their FNV-1a hash: with an index of
    // 2^17 slots they all want the same slot.
    std::vector<std::string> crafted = crafted::colliding_keys(32768, 17);
    ASSERT_EQ(crafted.size(), 32768u);
    uint32_t low = crafted::fnv1a(crafted[0]) & 0x1FFFF;
    for (const std::string &k : crafted) ASSERT_EQ(crafted::fnv1a(k) & 0x1FFFF, low);
    std::vector<std::string> plain = crafted::random_keys(crafted.size(), crafted[0].size());

    std::string crafted_blob = crafted::blob_with_keys(crafted);
    double t_plain = seconds_to_load(crafted::blob_with_keys(plain));
    double t_crafted = seconds_to_load(crafted_blob);
    // Order and lookups are those of any map.
    EXPECT_EQ(kelv_key_count(0, "c"), 32768);
    EXPECT_EQ(s(kelv_key_at(0, "c", 0)), crafted[0]);
    EXPECT_EQ(s(kelv_key_at(0, "c", 32767)), crafted[32767]);
    EXPECT_EQ(kelv_has(0, "c", crafted[12345].c_str()), 1);
    EXPECT_EQ(kelv_remove(0, "c", crafted[12345].c_str()), 0);
    EXPECT_EQ(kelv_has(0, "c", crafted[12345].c_str()), 0);
    EXPECT_EQ(kelv_has(0, "c", crafted[12346].c_str()), 1);
    // Linear, not quadratic: a generous bound that a clustering index (about
    // a hundred times slower here) cannot meet.
    EXPECT_LT(t_crafted, 5 * t_plain + 0.25)
        << "crafted " << t_crafted << " s, plain " << t_plain << " s";
}
