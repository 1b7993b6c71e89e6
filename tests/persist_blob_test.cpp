// The blob format as written, and round trips through dump and load.
#include <cmath>
#include <cstring>
#include <limits>

#include "support/persist_helpers.h"

// Compares the bytes that dump gives for a scope with the expected text, then checks that loading
// those bytes yields the same store again. Tests fill the store through the kelv_ calls or load a
// handwritten blob, and build the expected text with local_blob for scope 0 and roaming_blob for
// scope 1. In a round trip the dump is kept in a string, kelv_shutdown runs, and the kept text is
// loaded and dumped once more, so the second dump depends on what the reader made of the first.
class Blob : public StoreTest {};

TEST_F(Blob, EmptyScopesWriteOnlyTheirSections) {
    EXPECT_EQ(dump(0), local_blob());
    EXPECT_EQ(dump(1), roaming_blob());
    // This literal does not go through local_blob, so a mistake in that helper cannot pass unseen
    // along with the same mistake in the writer.
    EXPECT_EQ(dump(0),
              R"({"format":"quintrel-item-store","version":1,"scope":"local","containers":{},)"
              R"("favourites":{},"item_props":{}})");
}

TEST_F(Blob, ValuesAndRecordsInMapOrder) {
    ASSERT_EQ(kelv_set_i64(0, "b", "n", -42), 0);
    ASSERT_EQ(kelv_set_bool(0, "b", "t", 1), 0);
    ASSERT_EQ(kelv_set_str(0, "a", "s", "x"), 0);
    ASSERT_EQ(kelv_set_f64(0, "a", "f", 2.5), 0);
    ASSERT_EQ(kelv_set_bool(0, "b", "n", 0), 0);  // keeps its place, changes type
    ASSERT_EQ(kelv_fav_add("tok", "meta", "Shown"), 0);
    ASSERT_EQ(kelv_item_prop_set("item1", "p2", "v2"), 0);
    ASSERT_EQ(kelv_item_prop_set("item1", "p1", "v1"), 0);
    // Order is that of first insertion, not of the alphabet: "b" was made before "a", "p2" before
    // "p1", and "n" still leads "b" after its i64 was overwritten by a bool.
    EXPECT_EQ(dump(0), local_blob(R"({"b":{"n":{"t":"bool","v":false},"t":{"t":"bool","v":true}},)"
                                  R"("a":{"s":{"t":"str","v":"x"},"f":{"t":"f64","v":2.5}}})",
                                  R"({"tok":{"metadata":"meta","name":"Shown"}})",
                                  R"({"item1":{"p2":"v2","p1":"v1"}})"));

    ASSERT_EQ(kelv_playlist_add("P2", "Second"), 0);
    ASSERT_EQ(kelv_playlist_add("P1", ""), 0);
    ASSERT_EQ(kelv_playlist_assign("f1", "P1"), 0);
    ASSERT_EQ(kelv_playlist_assign("f2", "P2"), 0);
    ASSERT_NE(kelv_bookmark_add_point("f1", 1500, "k1"), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("f2", 10, 20, "k2"), nullptr);
    // A point bookmark is written as type 1 with end_ms 0, an A-B bookmark as type 0 with both
    // times. "P1" keeps its empty name, which is a legal value for a playlist.
    EXPECT_EQ(dump(1), roaming_blob("{}", R"({"P2":{"name":"Second"},"P1":{"name":""}})",
                                    R"({"f1":"P1","f2":"P2"})",
                                    R"({"k1":{"file":"f1","type":1,"start_ms":1500,"end_ms":0},)"
                                    R"("k2":{"file":"f2","type":0,"start_ms":10,"end_ms":20}})"));
    // Nothing of one scope's records leaks into the other's blob.
    EXPECT_EQ(dump(0).find("playlists"), std::string::npos);
    EXPECT_EQ(dump(1).find("favourites"), std::string::npos);
}

TEST_F(Blob, StringsEscapedOnlyAsJsonRequires) {
    // The escape \x01 ends at the slash because that is no hex digit; a digit or a letter from a
    // to f there would be read as part of it.
    ASSERT_EQ(kelv_set_str(0, "c", "k\"ey", "a\nb\"c\\d\x01/\xC3\xA9\xF0\x9F\x98\x80\t"), 0);
    EXPECT_EQ(dump(0), local_blob(R"({"c":{"k\"ey":{"t":"str","v":"a\nb\"c\\d\u0001/é😀\t"}}})"));
}

TEST_F(Blob, ExtremeIntegersAndHardDoublesReadBackExactly) {
    // Chosen for the edges of the type: the smallest subnormal, the largest finite value, a zero
    // whose sign is its one set bit, the smallest normal magnitude, and fractions with no exact
    // binary form.
    const double hard[] = {0.1,
                           5e-324,
                           1.7976931348623157e308,
                           -0.0,
                           1e21,
                           123456789012345680000.0,
                           -2.2250738585072014e-308,
                           1.0 / 3.0,
                           3.0};
    // The index serves as the key, so hard[3], the negative zero, is stored as "3" and searched
    // for under that name below.
    for (size_t i = 0; i < std::size(hard); ++i)
        ASSERT_EQ(kelv_set_f64(1, "d", std::to_string(i).c_str(), hard[i]), 0);
    ASSERT_EQ(kelv_set_i64(1, "i", "min", INT64_MIN), 0);
    ASSERT_EQ(kelv_set_i64(1, "i", "max", INT64_MAX), 0);
    std::string blob = dump(1);
    // Both the sign and the fraction must be written: an integer 0 has no sign, so a reader taking
    // -0 as an integer would lose it.
    EXPECT_NE(blob.find(R"("3":{"t":"f64","v":-0.0})"), std::string::npos) << blob;
    EXPECT_NE(blob.find(R"("min":{"t":"i64","v":-9223372036854775808})"), std::string::npos);

    kelv_shutdown();
    ASSERT_EQ(load_blob(1, blob), 0);
    for (size_t i = 0; i < std::size(hard); ++i) {
        // 42 is none of the hard values, so a getter that returned 0 without writing its result
        // would be noticed.
        double got = 42;
        ASSERT_EQ(kelv_get_f64(1, "d", std::to_string(i).c_str(), &got), 0);
        // Compared by bytes because -0.0 == 0.0 holds, and == would let a lost sign pass.
        EXPECT_EQ(std::memcmp(&got, &hard[i], sizeof got), 0) << i << ": " << got;
    }
    int64_t lo = 0, hi = 0;
    EXPECT_EQ(kelv_get_i64(1, "i", "min", &lo), 0);
    EXPECT_EQ(kelv_get_i64(1, "i", "max", &hi), 0);
    EXPECT_EQ(lo, INT64_MIN);
    EXPECT_EQ(hi, INT64_MAX);
    EXPECT_EQ(dump(1), blob);
}

TEST_F(Blob, FullStoreRoundTripsByteIdentical) {
    fill_store();
    const std::string local = dump(0), roaming = dump(1);
    EXPECT_EQ(dump(0), local) << "unchanged scope, same bytes";
    kelv_shutdown();
    ASSERT_EQ(load_blobs(local.c_str(), roaming.c_str()), 0);
    EXPECT_EQ(dump(0), local);
    EXPECT_EQ(dump(1), roaming);
    // The derived indexes were rebuilt by the reader.
    EXPECT_EQ(kelv_playlist_member_count("pl-a"), 2);
    EXPECT_EQ(s(kelv_playlist_member("pl-a", 0)), "file3");
    EXPECT_EQ(s(kelv_playlist_member("pl-a", 1)), "file2");
    // An assignment is looked up from the file's side here and from the playlist's side above;
    // both must agree after a load.
    EXPECT_EQ(s(kelv_playlist_of("file1")), "pl-b");
    EXPECT_EQ(kelv_bookmark_count("file1"), 2);
    EXPECT_EQ(s(kelv_bookmark_key("file1", 1)), "bm-2");
    EXPECT_EQ(kelv_bookmark_end_ms("bm-2"), INT64_MAX);
    // The counts tie in with the lists: three playlist members are the two of "pl-a" and the one
    // of "pl-b", and three bookmarks on two files are the two of "file1" and one elsewhere.
    EXPECT_EQ(s(kelv_stats_json()),
              R"({"local":{"containers":2,"keys":6,"playlists":0,"playlist_members":0,)"
              R"("bookmarks":0,"bookmark_files":0,"favourites":2,"items":2,"extra":0,)"
              R"("quarantined":0,"load_failed":false},"roaming":{"containers":1,"keys":2,)"
              R"("playlists":2,"playlist_members":3,"bookmarks":3,"bookmark_files":2,)"
              R"("favourites":0,"items":0,"extra":0,"quarantined":0,"load_failed":false},)"
              R"("armed":false,"backend":"memory"})");
    EXPECT_EQ(kelv_warning_count(), 0);
}

TEST_F(Blob, QuarantineAndUnknownMembersRoundTripByteIdentical) {
    const std::string first =
        blob_head(1) +
        R"(,"containers":{"c":{"ok":{"t":"i64","v":1},"bad":{"t":"i64","v":1.5}}},)"
        R"("later":{"deep":[1,[2,{"x":null}]],"s":"\u00e9"},"playlists":{"P":{"name":3}},)"
        R"("playlist_members":{"f":"P"},"favourites":{"t":{"metadata":"","name":""}},)"
        R"("bookmarks":{},"quarantine":[{"path":"old/one","why":"kept","raw":{"a":[true]}},)"
        R"({"path":"old/two","why":"no raw"},7]})";
    ASSERT_EQ(load_blob(1, first), 0);
    const std::string once = dump(1);
    // The entry for "f" comes last although its section precedes the old quarantine: whether "P"
    // exists is settled only after the root's members are read, and "P" was itself refused. An old
    // entry without raw gets null, and the bare 7 gets "?" for path and reason. In the roaming
    // scope "favourites" is an unknown member and is kept whole beside "later".
    EXPECT_EQ(
        once,
        roaming_blob(
            R"({"c":{"ok":{"t":"i64","v":1}}})", "{}", "{}", "{}",
            R"(,"later":{"deep":[1,[2,{"x":null}]],"s":"é"},)"
            R"("favourites":{"t":{"metadata":"","name":""}},"quarantine":[)"
            R"({"path":"containers/c/bad","why":"bad typed value","raw":{"t":"i64","v":1.5}},)"
            R"({"path":"playlists/P","why":"bad playlist","raw":{"name":3}},)"
            R"({"path":"old/one","why":"kept","raw":{"a":[true]}},)"
            R"({"path":"old/two","why":"no raw","raw":null},)"
            R"({"path":"?","why":"?","raw":null},)"
            R"~({"path":"playlist_members/f","why":"dangling playlist id (C# )~"
            R"~(PlaylistService.Remove left it)","raw":"P"}])~"));
    kelv_shutdown();
    ASSERT_EQ(load_blob(1, once), 0);
    // The first dump is already in final form: reading it adds no second entry for a fragment that
    // sits in quarantine.
    EXPECT_EQ(dump(1), once);
}

TEST_F(Blob, EmptyContainerIsWrittenButNotReadBack) {
    ASSERT_EQ(load_blob(0, local_blob(R"({"c":{"k":{"t":"bool","v":1}},"d":{}})")), 0);
    EXPECT_EQ(kelv_container_count(0), 1);  // "c" made at its first good key, "d" not at all
    const std::string once = dump(0);
    EXPECT_EQ(once, local_blob(R"({"c":{}})", "{}", "{}",
                               R"(,"quarantine":[{"path":"containers/c/k",)"
                               R"("why":"bad typed value","raw":{"t":"bool","v":1}}])"));
    kelv_shutdown();
    ASSERT_EQ(load_blob(0, once), 0);
    // The dump held "c":{}, and reading that makes no container.
    EXPECT_EQ(kelv_container_count(0), 0);
}
