// Behaviours the fuzz targets ran into, pinned as tests. (Inputs that only
// need replaying live in fuzz/regressions/<target>/ and run with every short
// fuzz run.)
#include "support/harness.h"

class FuzzRegressions : public StoreTest {
  protected:
    static std::string reload(int32_t scope, const std::string &blob) {
        kelv_shutdown();
        kelv_use_memory_backend();
        kelv_memory_set_blob(scope, blob.c_str());
        EXPECT_EQ(kelv_load(), 0) << kelv_last_error();
        return s(kelv_dump_json(scope));
    }
};

// The one place where dump / load / dump is not byte-identical: a container
// whose every key was quarantined is read as an empty container and written
// as {}; the next read does not bring an empty container back. Nothing is
// lost (the keys are in the quarantine), and the second round trip is stable.
TEST_F(FuzzRegressions, ContainerOfQuarantinedKeysComesBackEmptyOnceThenGoes) {
    const std::string blob =
        R"({"format":"quintrel-item-store","version":1,"scope":"local","containers":{"c":{"k":{"t":"nope"}}}})";
    std::string first = reload(0, blob);
    EXPECT_EQ(
        first,
        R"({"format":"quintrel-item-store","version":1,"scope":"local","containers":{"c":{}},)"
        R"("favourites":{},"item_props":{},"quarantine":[{"path":"containers/c/k","why":"bad typed value",)"
        R"("raw":{"t":"nope"}}]})");
    EXPECT_EQ(kelv_container_count(0), 1);
    EXPECT_EQ(kelv_key_count(0, "c"), 0);
    std::string second = reload(0, first);
    EXPECT_EQ(
        second,
        R"({"format":"quintrel-item-store","version":1,"scope":"local","containers":{},)"
        R"("favourites":{},"item_props":{},"quarantine":[{"path":"containers/c/k","why":"bad typed value",)"
        R"("raw":{"t":"nope"}}]})");
    EXPECT_EQ(reload(0, second), second);
}

// Duplicate members are kept in order in the quarantine with their exact
// JSON, so an oracle comparing raw fragments must compare members in order
// (yyjson_equals looks object members up by name and cannot tell the
// duplicates apart).
TEST_F(FuzzRegressions, DuplicateMembersKeepTheirOrderInRawFragments) {
    const std::string blob =
        R"({"format":"quintrel-item-store","version":1,"scope":"roaming","x":{"a":1,"a":2},"x":[{"a":2,"a":1}]})";
    std::string d = reload(1, blob);
    EXPECT_NE(d.find(R"("x":{"a":1,"a":2})"), std::string::npos) << d;
    EXPECT_NE(
        d.find(
            R"({"path":"extra/x","why":"bad or duplicate top-level key","raw":[{"a":2,"a":1}]})"),
        std::string::npos)
        << d;
    EXPECT_EQ(reload(1, d), d);
}

// A member whose name is a preserved member's name followed by an escaped NUL
// is quarantined under the same path with the same value: both fragments are
// kept (the first in place, the second in the quarantine) and come back.
TEST_F(FuzzRegressions, NameWithANulBesideTheSameNameKeepsBoth) {
    const std::string blob =
        R"({"format":"quintrel-item-store","version":1,"scope":"roaming","s":1,"s\u0000":1})";
    std::string d = reload(1, blob);
    EXPECT_EQ(d, R"({"format":"quintrel-item-store","version":1,"scope":"roaming","containers":{},)"
                 R"("playlists":{},"playlist_members":{},"bookmarks":{},"s":1,"quarantine":)"
                 R"([{"path":"extra/s","why":"bad or duplicate top-level key","raw":1}]})");
    EXPECT_EQ(reload(1, d), d);
}
