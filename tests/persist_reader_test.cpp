// Reading blobs: whole-blob refusals, quarantined fragments, preserved
// members and blobs written by other JSON writers.
#include <functional>
#include <map>
#include <vector>

#include "support/numbered.h"
#include "support/persist_helpers.h"

// Feeds handwritten blobs to the loader and checks which of three things happens: the whole blob
// is refused, single fragments are moved to quarantine while the rest loads, or unknown members
// are carried along unchanged. The first tests run tables of such cases, each on a store shut down
// beforehand; later ones pin how values, records and sections are interpreted. The last tests load
// large generated blobs and compare the bookmark and member lists, which the loader builds, with
// the order of the records. The result is mostly read back through dump, whose form is fixed, or
// through the lookup calls.
class Reader : public StoreTest {};

namespace {
// The quarantine array of a scope's dump, or "" when it has none.
std::string quarantine_of(int32_t scope) {
    std::string d = dump(scope);
    size_t at = d.find(",\"quarantine\":[");
    // Fifteen is the length of the searched text, and the other two characters are the "]}" that
    // closes the array and the root. This relies on the quarantine being the last member of a
    // dump.
    return at == std::string::npos ? "" : d.substr(at + 15, d.size() - at - 17);
}

// The members go in as raw text right after the header, so a case can repeat a section, leave it
// out or give it the wrong kind. No section is required for a blob to load.
std::string with_members(int32_t scope, const std::string &members) {
    return blob_head(scope) + (members.empty() ? "" : "," + members) + "}";
}

// A blob that must be refused as a whole, with the exact error text expected when it is loaded
// into that scope.
struct Refusal {
    int32_t scope;
    std::string blob;
    std::string message;
};
}  // namespace

TEST_F(Reader, RefusedBlobsLeaveTheScopeAndMarkIt) {
    // One past the largest int64_t. Used as a version, it must count as bad, not wrap to a
    // negative number or be reported as newer.
    const std::string big = "9223372036854775808";
    // A blob with several faults is reported for one: {} lacks format, version and scope, yet the
    // message is about the format. Where a header member is repeated the first counts, so version
    // 2 followed by 1 is still too new. A version has to be written as an integer, which rules out
    // 1.0 and 1e0. Byte positions count from 0: the empty roaming blob is 130 bytes long, the
    // space sits at byte 130 and the stray x at 131.
    const std::vector<Refusal> cases = {
        {0, "{", "local: not JSON (unexpected end of data at byte 1)"},
        {0, "", "local: not JSON (input length is 0 at byte 0)"},
        {0, "\xEF\xBB\xBF" + local_blob(),
         "local: not JSON (byte order mark (BOM) is not supported at byte 0)"},
        {1, roaming_blob() + " x",
         "roaming: not JSON (unexpected content after document at byte 131)"},
        {0, "{\"format\":\"quintrel-item-store\",}",
         "local: not JSON (trailing comma is not allowed at byte 31)"},
        {0, "/*c*/" + local_blob(),
         "local: not JSON (unexpected character, expected a valid root value at byte 0)"},
        {0, "{\"a\":NaN}",
         "local: not JSON (unexpected character, expected a valid JSON value at byte 5)"},
        {0, "{\"a\":\"\xC3\"}", "local: not JSON (invalid UTF-8 encoding in string at byte 6)"},
        // Standard JSON, but past the range of a double: yyjson refuses the
        // whole text, so even an unknown member holding it refuses the blob.
        {0, R"({"format":"quintrel-item-store","version":1,"scope":"local","x":[1e400]})",
         "local: not JSON (number is infinity when parsed as double at byte 65)"},
        {0, "[]", "local: not a quintrel-item-store blob"},
        {0, "{}", "local: not a quintrel-item-store blob"},
        {0, "\"quintrel-item-store\"", "local: not a quintrel-item-store blob"},
        {0, R"({"version":1,"scope":"local"})", "local: not a quintrel-item-store blob"},
        {0, R"({"format":"quintrel-item-store2","version":1,"scope":"local"})",
         "local: not a quintrel-item-store blob"},
        {0, R"({"format":7,"version":1,"scope":"local"})", "local: not a quintrel-item-store blob"},
        {0, R"({"format":"x","format":"quintrel-item-store","version":1,"scope":"local"})",
         "local: not a quintrel-item-store blob"},
        {0, R"({"format":"quintrel-item-store","scope":"local"})", "local: bad version"},
        {0, R"({"format":"quintrel-item-store","version":1.0,"scope":"local"})",
         "local: bad version"},
        {0, R"({"format":"quintrel-item-store","version":1e0,"scope":"local"})",
         "local: bad version"},
        {0, R"({"format":"quintrel-item-store","version":0,"scope":"local"})",
         "local: bad version"},
        {0, R"({"format":"quintrel-item-store","version":-1,"scope":"local"})",
         "local: bad version"},
        {0, R"({"format":"quintrel-item-store","version":"1","scope":"local"})",
         "local: bad version"},
        {1, R"({"format":"quintrel-item-store","version":)" + big + R"(,"scope":"roaming"})",
         "roaming: bad version"},
        {0, R"({"format":"quintrel-item-store","version":2,"scope":"local"})",
         "local: version 2 is newer than this engine (1); refusing to load or overwrite"},
        {0, R"({"format":"quintrel-item-store","version":2,"version":1,"scope":"local"})",
         "local: version 2 is newer than this engine (1); refusing to load or overwrite"},
        {0, R"({"format":"quintrel-item-store","version":1})", "local: blob says scope '?'"},
        {0, R"({"format":"quintrel-item-store","version":1,"scope":0})",
         "local: blob says scope '?'"},
        {0, roaming_blob(), "local: blob says scope 'roaming'"},
        {1, local_blob(), "roaming: blob says scope 'local'"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.blob);
        kelv_shutdown();
        ASSERT_EQ(kelv_set_i64(c.scope, "c", "kept", 1), 0);
        // "replaced" must vanish and "kept" must stay, so the test can tell a scope that was
        // really loaded from one left as it was.
        ASSERT_EQ(kelv_set_i64(1 - c.scope, "c", "replaced", 1), 0);
        const std::string before = dump(c.scope);
        const std::string other = c.scope == 0 ? roaming_blob() : local_blob();
        ASSERT_EQ(kelv_memory_set_blob(c.scope, c.blob.c_str()), 0);
        ASSERT_EQ(kelv_memory_set_blob(1 - c.scope, other.c_str()), 0);
        ASSERT_EQ(kelv_use_memory_backend(), 0);
        // One call loads both scopes, and its code reports the refused one although the other
        // succeeds.
        EXPECT_EQ(kelv_load(), KELV_ERR_SERIALIZE);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(kelv_scope_load_failed(c.scope), 1);
        EXPECT_EQ(kelv_scope_load_failed(1 - c.scope), 0);
        EXPECT_EQ(dump(c.scope), before);
        EXPECT_EQ(dump(1 - c.scope), other) << "the other scope still loads";
        // A refused blob may come from a newer engine, so the stored text has to survive the
        // attempt to read it.
        EXPECT_EQ(s(kelv_memory_blob(c.scope)), c.blob) << "the stored blob is untouched";
        // A refusal is reported through the code and the error text alone; warnings are for what
        // happens in a load that goes through.
        EXPECT_EQ(kelv_warning_count(), 0);
    }
}

TEST_F(Reader, FirstFormatVersionAndScopeCount) {
    // Later repeats of format, version and scope are dropped without a trace, unlike repeated
    // sections, which go to quarantine. The version may also stand after the scope.
    ASSERT_EQ(load_blob(0, R"({"format":"quintrel-item-store","format":"x","scope":"local",)"
                           R"("version":1,"version":"x","scope":"roaming"})"),
              0);
    EXPECT_EQ(dump(0), local_blob());
    EXPECT_EQ(kelv_warning_count(), 0);
}

// A blob that loads with some of its fragments set aside: what goes in after the header, and what
// the quarantine must then hold, in order.
struct Quarantined {
    int32_t scope;
    std::string members;  // root members after the header
    std::string entries;  // the quarantine array's elements as written back
};

TEST_F(Reader, BadFragmentsAreQuarantinedWithPathReasonAndRaw) {
    // The lengths put a character across the cut. A name alone, 249 letters and the two bytes of
    // é, makes 251 and is cut back to 249. In a path of two names each may take 120 bytes: 121
    // letters k become 120, 119 letters c lose an é that would end at 121, and 118 letters x lose
    // an emoji whose four bytes would end at 122.
    const std::string a249(249, 'a'), c119(119, 'c'), k121(121, 'k'), x118(118, 'x');
    // A value that is good in itself, so that a case using it is refused for the name or the
    // repetition around it.
    const std::string tv = R"({"t":"bool","v":true})";
    // The delimiter ~ is needed because the text holds a closing parenthesis followed by a quote,
    // which would end a plain raw string.
    const std::string dangling =
        R"~("why":"dangling playlist id (C# PlaylistService.Remove left it)")~";
    // The smallest enclosing piece that is at fault is set aside: a bad value takes its key with
    // it, a second container "c" goes whole even though its keys are new, and a section of the
    // wrong kind goes as one entry. Among duplicates the first stays. An empty name leaves the
    // path ending in a slash, and a NUL inside a name ends the path there. A playlist that is
    // refused also makes its members dangle, which gives two entries. Raw keeps the fragment as
    // read, so 5.0 stays 5.0 and 9223372036854775808 keeps its digits.
    const std::vector<Quarantined> cases = {
        // Sections of the wrong kind.
        {0, R"("containers":[1])", R"({"path":"containers/","why":"not an object","raw":[1]})"},
        {1, R"("playlists":"x")", R"({"path":"playlists/","why":"not an object","raw":"x"})"},
        {1, R"("playlist_members":null)",
         R"({"path":"playlist_members/","why":"not an object","raw":null})"},
        {1, R"("bookmarks":1)", R"({"path":"bookmarks/","why":"not an object","raw":1})"},
        {0, R"("favourites":[])", R"({"path":"favourites/","why":"not an object","raw":[]})"},
        {0, R"("item_props":true)", R"({"path":"item_props/","why":"not an object","raw":true})"},
        {1, R"("quarantine":{})", R"({"path":"quarantine/","why":"not an array","raw":{}})"},
        // Containers and typed values.
        {0, R"("containers":{"":{"k":)" + tv + "}}",
         R"({"path":"containers/","why":"bad container","raw":{"k":)" + tv + "}}"},
        {0, R"("containers":{"c":5})", R"({"path":"containers/c","why":"bad container","raw":5})"},
        {0, R"("containers":{"c":{"a":)" + tv + R"(},"c":{"b":)" + tv + "}}",
         R"({"path":"containers/c","why":"duplicate container","raw":{"b":)" + tv + "}}"},
        {0, R"("containers":{"c":{"":)" + tv + "}}",
         R"({"path":"containers/c/","why":"bad key","raw":)" + tv + "}"},
        {0, R"("containers":{"c":{"a\u0000b":)" + tv + "}}",
         R"({"path":"containers/c/a","why":"bad key","raw":)" + tv + "}"},
        {0, R"("containers":{"c":{"k":)" + tv + R"(,"k":{"t":"i64","v":2}}})",
         R"({"path":"containers/c/k","why":"duplicate key","raw":{"t":"i64","v":2}})"},
        {0, R"("containers":{"c":{"k":{}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{}})"},
        {0, R"("containers":{"c":{"k":[]}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":[]})"},
        {0, R"("containers":{"c":{"k":{"t":"str"}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"str"}})"},
        {0, R"("containers":{"c":{"k":{"t":1,"v":1}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":1,"v":1}})"},
        {0, R"("containers":{"c":{"k":{"t":"int","v":1}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"int","v":1}})"},
        {0, R"("containers":{"c":{"k":{"t":"i64","v":9223372036854775808}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"i64","v":9223372036854775808}})"},
        {0, R"("containers":{"c":{"k":{"t":"i64","v":5.0}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"i64","v":5.0}})"},
        {0, R"("containers":{"c":{"k":{"t":"str","v":5}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"str","v":5}})"},
        {0, R"("containers":{"c":{"k":{"t":"str","v":"a\u0000"}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"str","v":"a\u0000"}})"},
        {0, R"("containers":{"c":{"k":{"t":"f64","v":"1"}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"f64","v":"1"}})"},
        {0, R"("containers":{"c":{"k":{"t":"bool","v":1}}})",
         R"({"path":"containers/c/k","why":"bad typed value","raw":{"t":"bool","v":1}})"},
        // Paths cut on a character boundary.
        {0, R"("containers":{")" + a249 + R"(é":5})",
         R"({"path":"containers/)" + a249 + R"(","why":"bad container","raw":5})"},
        {0, R"("containers":{")" + c119 + R"(é":{")" + k121 + R"(":1}})",
         R"({"path":"containers/)" + c119 + "/" + k121.substr(0, 120) +
             R"(","why":"bad typed value","raw":1})"},
        {0, R"("item_props":{")" + x118 + R"(😀":{"p":5}})",
         R"({"path":"item_props/)" + x118 + R"(/p","why":"bad property","raw":5})"},
        // Playlists and members.
        {1, R"("playlists":{"P":{"name":3}})",
         R"({"path":"playlists/P","why":"bad playlist","raw":{"name":3}})"},
        {1, R"("playlists":{"P":5})", R"({"path":"playlists/P","why":"bad playlist","raw":5})"},
        {1, R"("playlists":{"":{"name":""}})",
         R"({"path":"playlists/","why":"bad playlist","raw":{"name":""}})"},
        {1, R"("playlists":{"P":{"name":"a"},"P":{"name":"b"}})",
         R"({"path":"playlists/P","why":"duplicate playlist","raw":{"name":"b"}})"},
        {1, R"("playlists":{"P":{"name":"a"},"P\u0000":{"name":"a"}})",
         R"({"path":"playlists/P","why":"bad playlist","raw":{"name":"a"}})"},
        {1, R"("playlists":{"P":{"name":"a"}},"playlist_members":{"f":5,"":"P","g":""})",
         R"({"path":"playlist_members/f","why":"bad member","raw":5},)"
         R"({"path":"playlist_members/","why":"bad member","raw":"P"},)"
         R"({"path":"playlist_members/g","why":"bad member","raw":""})"},
        {1, R"("playlists":{"P":{"name":"a"}},"playlist_members":{"f":"P","f":"P"})",
         R"({"path":"playlist_members/f","why":"duplicate member","raw":"P"})"},
        {1, R"("playlist_members":{"f":"Q"})",
         R"({"path":"playlist_members/f",)" + dangling + R"(,"raw":"Q"})"},
        {1, R"("playlists":{"P":{"name":1}},"playlist_members":{"f":"P"})",
         R"({"path":"playlists/P","why":"bad playlist","raw":{"name":1}},)"
         R"({"path":"playlist_members/f",)" +
             dangling + R"(,"raw":"P"})"},
        {1, R"("playlist_members":{},"playlist_members":{"f":"P"},"playlist_members":[])",
         R"({"path":"playlist_members/","why":"repeated playlist_members member","raw":{"f":"P"}},)"
         R"({"path":"playlist_members/","why":"repeated playlist_members member","raw":[]})"},
        // Bookmarks.
        {1, R"("bookmarks":{"b":{"file":"f","type":2,"start_ms":0,"end_ms":0}})",
         R"({"path":"bookmarks/b","why":"bad bookmark","raw":{"file":"f","type":2,"start_ms":0,"end_ms":0}})"},
        {1, R"("bookmarks":{"b":{"file":"f","type":1,"start_ms":-1,"end_ms":0}})",
         R"({"path":"bookmarks/b","why":"bad bookmark","raw":{"file":"f","type":1,"start_ms":-1,"end_ms":0}})"},
        {1, R"("bookmarks":{"b":{"file":"","type":1,"start_ms":0,"end_ms":0}})",
         R"({"path":"bookmarks/b","why":"bad bookmark","raw":{"file":"","type":1,"start_ms":0,"end_ms":0}})"},
        {1, R"("bookmarks":{"b":{"file":"f","type":1.0,"start_ms":0,"end_ms":0}})",
         R"({"path":"bookmarks/b","why":"bad bookmark","raw":{"file":"f","type":1.0,"start_ms":0,"end_ms":0}})"},
        {1, R"("bookmarks":{"b":{"file":"f","type":1,"start_ms":9223372036854775808,"end_ms":0}})",
         R"({"path":"bookmarks/b","why":"bad bookmark","raw":{"file":"f","type":1,"start_ms":9223372036854775808,"end_ms":0}})"},
        {1, R"("bookmarks":{"b":{"file":"f","type":1,"start_ms":0}})",
         R"({"path":"bookmarks/b","why":"bad bookmark","raw":{"file":"f","type":1,"start_ms":0}})"},
        {1, R"("bookmarks":{"b":[]})", R"({"path":"bookmarks/b","why":"bad bookmark","raw":[]})"},
        {1,
         R"("bookmarks":{"b":{"file":"f","type":1,"start_ms":0,"end_ms":0},"b":{"file":"g","type":1,"start_ms":1,"end_ms":0}})",
         R"({"path":"bookmarks/b","why":"duplicate bookmark","raw":{"file":"g","type":1,"start_ms":1,"end_ms":0}})"},
        // Favourites.
        {0, R"("favourites":{"t":{"name":""}})",
         R"({"path":"favourites/t","why":"bad favourite","raw":{"name":""}})"},
        {0, R"("favourites":{"t":{"metadata":"","name":5}})",
         R"({"path":"favourites/t","why":"bad favourite","raw":{"metadata":"","name":5}})"},
        {0, R"("favourites":{"t":{"metadata":"","name":""},"t":{"metadata":"m","name":"n"}})",
         R"({"path":"favourites/t","why":"duplicate favourite","raw":{"metadata":"m","name":"n"}})"},
        // Item properties.
        {0, R"("item_props":{"i":5})", R"({"path":"item_props/i","why":"bad item","raw":5})"},
        {0, R"("item_props":{"":{"p":"v"}})",
         R"({"path":"item_props/","why":"bad item","raw":{"p":"v"}})"},
        {0, R"("item_props":{"i":{"p":"v"},"i":{"q":"w"}})",
         R"({"path":"item_props/i","why":"duplicate item","raw":{"q":"w"}})"},
        {0, R"("item_props":{"i":{"p":5,"":"v"}})",
         R"({"path":"item_props/i/p","why":"bad property","raw":5},)"
         R"({"path":"item_props/i/","why":"bad property","raw":"v"})"},
        {0, R"("item_props":{"i":{"p":"v","p":"w"}})",
         R"({"path":"item_props/i/p","why":"duplicate property","raw":"w"})"},
        // More than one block of properties takes.
        {0,
         R"("item_props":{"i":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","a":"x","q":5}})",
         R"({"path":"item_props/i/a","why":"duplicate property","raw":"x"},)"
         R"({"path":"item_props/i/q","why":"bad property","raw":5})"},
        // Unknown top-level members.
        {0, R"("":1)", R"({"path":"extra/","why":"bad or duplicate top-level key","raw":1})"},
        {0, R"("x":1,"x":[2])",
         R"({"path":"extra/x","why":"bad or duplicate top-level key","raw":[2]})"},
        {0, R"("bookmarks":{},"bookmarks":{"b":1})",
         R"({"path":"extra/bookmarks","why":"bad or duplicate top-level key","raw":{"b":1}})"},
        // A name with an escaped NUL is refused; its path stops at the NUL.
        {1, R"("x\u0000y":1)",
         R"({"path":"extra/x","why":"bad or duplicate top-level key","raw":1})"},
    };
    for (const Quarantined &c : cases) {
        SCOPED_TRACE(c.members);
        kelv_shutdown();
        // Cleared apart from the store, so that w[0] below belongs to this case and not to the one
        // before.
        kelv_warnings_clear();
        // Returns 0 in every row: a bad fragment costs the blob that fragment and not the load.
        ASSERT_EQ(load_blob(c.scope, with_members(c.scope, c.members)), 0) << last_error();
        ASSERT_EQ(quarantine_of(c.scope), c.entries);
        // One warning per entry, naming its path and reason.
        std::string first_path = c.entries.substr(9, c.entries.find('"', 9) - 9);
        // Seven is the length of "why":" and the nine used for the path is that of {"path":" at
        // the start of the first entry. Both values end at the next quote, which works because no
        // path or reason in the table contains one.
        size_t why_at = c.entries.find("\"why\":\"") + 7;
        std::string first_why = c.entries.substr(why_at, c.entries.find('"', why_at) - why_at);
        std::vector<std::string> w = warnings();
        // Has to end the test on an empty list, since w[0] is read next.
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0], "quarantined " + first_path + ": " + first_why);
        EXPECT_EQ(kelv_scope_load_failed(c.scope), 0);
        // Written back and read again, the entries stay as they are (an
        // emptied container does not come back, so only they are compared).
        const std::string once = dump(c.scope);
        kelv_shutdown();
        ASSERT_EQ(load_blob(c.scope, once), 0);
        // Raw fragments are not tried again: the second "c" from the duplicate container would be
        // a good container by now standing alone, yet it stays in quarantine.
        EXPECT_EQ(quarantine_of(c.scope), c.entries);
    }
}

// The loader files every favourite's token before any record: each record
// must still be the one of its own member, past refused and repeated ones.
TEST_F(Reader, FavouritesKeepTheirOwnRecordsPastRefusedMembers) {
    // The members are mixed so that position in the blob and position among the records drift
    // apart: "b" is refused once and good later, "a" is repeated, and "c" gives its name before
    // its metadata.
    const std::string favourites =
        R"({"a":{"metadata":"ma","name":"na"},"b":5,"a":{"metadata":"x","name":"y"},)"
        R"("c":{"name":"nc","metadata":"mc"},"b":{"metadata":"mb","name":"n\"b"},)"
        R"("d":{"metadata":"","name":""}})";
    ASSERT_EQ(load_blob(0, local_blob("{}", favourites)), 0) << last_error();
    // The refused "b":5 does not claim the token, so the later "b" is accepted; the first "a" was
    // good, so its repeat is a duplicate.
    EXPECT_EQ(
        quarantine_of(0),
        R"({"path":"favourites/b","why":"bad favourite","raw":5},)"
        R"({"path":"favourites/a","why":"duplicate favourite","raw":{"metadata":"x","name":"y"}})");
    // "b" stands third, at the place of its good member and not of the refused one. If records
    // were matched by position in the blob, "c" would come out with the values of a neighbour.
    const char *tokens[] = {"a", "c", "b", "d"}, *metadata[] = {"ma", "mc", "mb", ""},
               *names[] = {"na", "nc", "n\"b", ""};
    ASSERT_EQ(kelv_fav_count(nullptr), 4);
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s(kelv_fav_token(i)), tokens[i]);
        EXPECT_EQ(s(kelv_fav_metadata(i)), metadata[i]);
        EXPECT_EQ(s(kelv_fav_display_name(i)), names[i]);
        EXPECT_EQ(kelv_fav_contains(tokens[i]), 1);
    }
    // The writer puts metadata before name whatever order the blob had, as "c" shows.
    EXPECT_NE(dump(0).find(R"("favourites":{"a":{"metadata":"ma","name":"na"},)"
                           R"("c":{"metadata":"mc","name":"nc"},)"
                           R"("b":{"metadata":"mb","name":"n\"b"},"d":{"metadata":"","name":""}})"),
              std::string::npos)
        << dump(0);
}

TEST_F(Reader, TypedValuesReadAsTheirRow) {
    // An f64 takes any JSON number: 3 reads as 3.0, and an integer of 30 digits is rounded to the
    // nearest double. In "j" the value comes before its type and the unknown "x" is skipped. In
    // "k" both members are repeated and the first of each counts, so it is a bool holding false
    // and not an i64 holding 1.
    ASSERT_EQ(load_blob(0, local_blob(R"({"c":{"f":{"t":"f64","v":3},"g":{"t":"f64","v":1e2},)"
                                      R"("h":{"t":"f64","v":123456789012345678901234567890},)"
                                      R"("i":{"t":"i64","v":-5},"j":{"v":7,"x":[],"t":"i64"},)"
                                      R"("k":{"t":"bool","t":"i64","v":false,"v":1},)"
                                      R"("s":{"t":"str","v":"\u00e9\/\n"}}})")),
              0);
    EXPECT_EQ(dump(0), local_blob(R"({"c":{"f":{"t":"f64","v":3.0},"g":{"t":"f64","v":100.0},)"
                                  R"("h":{"t":"f64","v":1.2345678901234568e29},)"
                                  R"("i":{"t":"i64","v":-5},"j":{"t":"i64","v":7},)"
                                  R"("k":{"t":"bool","v":false},"s":{"t":"str","v":"é/\n"}}})"));
    // Members dropped inside a typed value, such as "x" in "j", leave no entry, unlike unknown
    // members at the root, which are kept.
    EXPECT_EQ(quarantine_of(0), "");
}

TEST_F(Reader, MembersAreReadAfterEveryPlaylist) {
    // The members stand before the playlists they name. Were they resolved as they are met, all
    // three would be quarantined as dangling.
    ASSERT_EQ(load_blob(1, with_members(1, R"("playlist_members":{"f2":"B","f1":"A","f3":"B"},)"
                                           R"("playlists":{"A":{"name":"a","extra":1},)"
                                           R"("B":{"name":"b"}})")),
              0);
    EXPECT_EQ(s(kelv_playlist_of("f1")), "A");
    EXPECT_EQ(kelv_playlist_member_count("B"), 2);
    EXPECT_EQ(s(kelv_playlist_member("B", 1)), "f3");
    // Members are written in the order of the blob, "f2" first, and not grouped by playlist. The
    // unknown "extra" inside playlist "A" is dropped.
    EXPECT_EQ(dump(1), roaming_blob("{}", R"({"A":{"name":"a"},"B":{"name":"b"}})",
                                    R"({"f2":"B","f1":"A","f3":"B"})"));
}

TEST_F(Reader, ReversedAbBookmarkKeptWithAWarning) {
    // "k" is an A-B bookmark from 9 to 3, and "p" is a point that carries an end of 5 and lists
    // its members in reverse.
    ASSERT_EQ(load_blob(1, roaming_blob("{}", "{}", "{}",
                                        R"({"k":{"file":"f","type":0,"start_ms":9,"end_ms":3},)"
                                        R"("p":{"end_ms":5,"start_ms":1,"type":1,"file":"f"}})")),
              0);
    // One warning in all: the end time of a point bookmark is kept without being judged.
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"bookmark k: AB with end < start kept as stored"});
    EXPECT_EQ(kelv_bookmark_start_ms("k"), 9);
    EXPECT_EQ(kelv_bookmark_end_ms("k"), 3);
    EXPECT_EQ(kelv_bookmark_count("f"), 2);
    EXPECT_EQ(kelv_bookmark_end_ms("p"), 5);
}

TEST_F(Reader, OtherScopesRecordsArePreservedUnchanged) {
    // Well-formed records, but bookmarks and playlists belong to the roaming scope. In a local
    // blob they are unknown members, neither checked nor turned into records.
    const std::string in_local =
        R"(,"bookmarks":{"b":{"file":"f","type":1,"start_ms":1,"end_ms":0}},)"
        R"("playlists":{"P":{"name":"n"}},"playlist_members":{"f":"P"})";
    ASSERT_EQ(load_blob(0, local_blob("{}", "{}", "{}", in_local)), 0);
    EXPECT_EQ(dump(0), local_blob("{}", "{}", "{}", in_local));
    // The bookmark is present in the local dump, yet no lookup finds it, because it was never
    // filed as a record.
    EXPECT_EQ(kelv_bookmark_count("f"), 0);
    const std::string in_roaming = R"(,"favourites":{"t":{"metadata":"m","name":"n"}},)"
                                   R"("item_props":{"i":{"p":"v"}})";
    ASSERT_EQ(load_blob(1, roaming_blob("{}", "{}", "{}", "{}", in_roaming)), 0);
    EXPECT_EQ(dump(1), roaming_blob("{}", "{}", "{}", "{}", in_roaming));
    EXPECT_EQ(kelv_fav_count(nullptr), 0);
    // The text runs on into "armed", which follows the last scope, so the count of two extras is
    // certainly roaming's: its favourites and its item_props.
    EXPECT_NE(
        s(kelv_stats_json()).find(R"("extra":2,"quarantined":0,"load_failed":false},"armed")"),
        std::string::npos);
}

TEST_F(Reader, BlobsFromOtherWritersLoadAndDumpCanonical) {
    // An unknown member nested a thousand arrays deep, with escapes in the object at its core, so
    // that preserving it means rewriting its strings and not copying its bytes.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "[";
    deep += "{\"\\u00e9\":\"\\/\"}";
    for (int i = 0; i < 1000; ++i) deep += "]";
    // 300,000 characters, so that one value is far longer than any other text in these cases and
    // the reader has to take it whole.
    const std::string long_text(300000, 'z');
    // Legal JSON in a form that dump does not produce: spaces and line breaks, the header at the
    // very end, v before t, and characters written as escapes that need none. The loader has to
    // find the header wherever it stands.
    const std::string pretty =
        "\r\n{\n  \"quarantine\" : [ ],\n  \"containers\" : {\n"
        "    \"c\\u00e9\" : { \"k\" : { \"v\" : \"" +
        long_text +
        "\\u00e9\\/\\\"\" ,\t\"t\" : \"str\" } }\n  },\n"
        "  \"deep\" : " +
        deep +
        " ,\n  \"scope\" : \"local\",\n"
        "  \"version\" : 1,\n  \"format\" : \"quintrel-item-store\"\n}\n\t ";
    ASSERT_EQ(load_blob(0, pretty), 0) << last_error();
    std::string canon_deep;
    for (int i = 0; i < 1000; ++i) canon_deep += "[";
    canon_deep += "{\"é\":\"/\"}";
    for (int i = 0; i < 1000; ++i) canon_deep += "]";
    // The dump restores its own order and spacing. The empty quarantine is not written, "deep"
    // follows the sections of the scope, and of the three escapes in the long value only the one
    // before the quote remains.
    EXPECT_EQ(dump(0),
              local_blob("{\"cé\":{\"k\":{\"t\":\"str\",\"v\":\"" + long_text + "é/\\\"\"}}}", "{}",
                         "{}", ",\"deep\":" + canon_deep));
}

// The files' bookmark lists and the playlists' member lists of a loaded
// store are built in one go: each must be the store's records of that file
// or playlist in the store's order. 400,000 distinct file names all but
// surely include names whose map hashes agree, which the build must still
// tell apart; a few files and playlists are shared all along the blob.
namespace {
using Naming = std::function<std::string(int)>;

// Loads a roaming blob of `bookmarks` bookmarks "b<i>" on file_of(i) and
// `members` members "m<i>" of playlist_of(i), and checks every file's and
// every playlist's list against the records' order.
void expect_lists_in_record_order(int bookmarks, const Naming &file_of, int members,
                                  const Naming &playlist_of) {
    // Members of a JSON object, one `member(i)` text each.
    auto object_of = [](int n, const Naming &member) {
        std::string out = "{";
        for (int i = 0; i < n; ++i) (out += i ? "," : "") += member(i);
        return out += "}";
    };
    // The expected lists fill in rising i, which is the order of the records in the blob. That the
    // maps sort the names themselves does not matter, since lists are compared one name at a time.
    std::map<std::string, std::vector<std::string>> by_file, by_playlist;
    for (int i = 0; i < bookmarks; ++i) by_file[file_of(i)].push_back(numbered("b", i));
    for (int i = 0; i < members; ++i) by_playlist[playlist_of(i)].push_back(numbered("m", i));
    std::string playlists = "{";
    // Playlists are taken from the names the members use, so none of the members dangles. A size
    // above 1 means that something already follows the opening brace and a comma is due.
    for (const auto &[id, files] : by_playlist)
        (((playlists += playlists.size() > 1 ? ",\"" : "\"") += id) += R"(":{"name":"n"})");
    playlists += "}";
    // Names go into the text without escaping, so the naming functions must not return quotes,
    // backslashes or control characters.
    const std::string member_texts = object_of(members, [&](int i) {
        return ((((std::string("\"") += numbered("m", i)) += "\":\"") += playlist_of(i)) += "\"");
    });
    const std::string bookmark_texts = object_of(bookmarks, [&](int i) {
        return (((std::string("\"") += numbered("b", i)) += R"(":{"file":")") += file_of(i)) +=
               R"(","type":1,"start_ms":0,"end_ms":0})";
    });
    // A fatal failure here or below returns from this helper alone; a caller that has more to do
    // must ask HasFatalFailure.
    ASSERT_EQ(load_blob(1, roaming_blob("{}", playlists, member_texts, bookmark_texts)), 0);

    for (const auto &[file, keys] : by_file) {
        ASSERT_EQ(kelv_bookmark_count(file.c_str()), (int32_t)keys.size()) << file;
        // For a file with one bookmark the count is enough. With 400,000 bookmarks that spares the
        // key lookup for the 342,857 files that are not shared.
        for (size_t k = 0; keys.size() > 1 && k < keys.size(); ++k)
            ASSERT_EQ(s(kelv_bookmark_key(file.c_str(), (int32_t)k)), keys[k]) << file;
    }
    for (const auto &[id, files] : by_playlist) {
        ASSERT_EQ(kelv_playlist_member_count(id.c_str()), (int32_t)files.size()) << id;
        for (size_t k = 0; k < files.size(); ++k)
            ASSERT_EQ(s(kelv_playlist_member(id.c_str(), (int32_t)k)), files[k]) << id;
    }
}
}  // namespace

TEST_F(Reader, ListsOfALoadedStoreFollowTheRecordsInOrder) {
    // Enough distinct file names that name hashes collide, a few shared by
    // many bookmarks; playlists of three members and one of many.
    auto file_of = [](int i) { return i % 7 == 0 ? numbered("shared", i % 5) : numbered("f", i); };
    // Members go three by three to p0, p1 and so on, but every eleventh goes to p0 instead. That
    // gives p0 5,455 members besides m1 and m2, and leaves some of the other playlists with two.
    auto playlist_of = [](int i) { return numbered("p", i % 11 == 0 ? 0 : i / 3); };
    expect_lists_in_record_order(400000, file_of, 60000, playlist_of);
    // The lists borrow the maps' keys: removing through them leaves the rest.
    ASSERT_EQ(kelv_bookmark_remove("b7"), 0);
    EXPECT_EQ(s(kelv_bookmark_key("shared2", 0)), "b42");
    int shared2 = 0;
    // Counted with the naming function instead of the store: the numbers are 7, 42, 77 and so on
    // in steps of 35, which makes 11,429 before the removal.
    for (int i = 0; i < 400000; ++i) shared2 += file_of(i) == "shared2";
    EXPECT_EQ(kelv_bookmark_count("shared2"), shared2 - 1);
}

TEST_F(Reader, ListsOfALoadedStoreKeepNamesApartWhenEveryHashIsTheSame) {
    // As keys crafted against the hash would have it: a few names sharing
    // one hash, and more than a table of names may probe past.
    for (int names : {2, 40, 300}) {
        SCOPED_TRACE(names);
        // The factor scatters the records of a file over the blob. As 7 shares no divisor with 2,
        // 40 or 300, all the names are used, and 300 names get ten bookmarks each.
        const Naming file_of = [&](int i) { return numbered("f", (i * 7) % names); };
        // With 300 names the factor 3 reaches every third one, which makes 100 playlists of 30
        // members; with 2 and 40 all of them occur.
        const Naming playlist_of = [&](int i) { return numbered("p", (i * 3) % names); };
        kelvtest_flat_hash(1);
        expect_lists_in_record_order(3000, file_of, 3000, playlist_of);
        // Taken while the store is still loaded, so that it can be compared with the same store
        // built under the ordinary hash.
        const long blocks = kelvtest_live_blocks();
        // Reset before the early return below, so that a failure in the helper does not leave
        // later tests running with one hash for all names.
        kelvtest_flat_hash(0);
        if (HasFatalFailure()) return;
        // Built the other way, the lists take the same blocks: nothing the
        // way given up kept.
        expect_lists_in_record_order(3000, file_of, 3000, playlist_of);
        EXPECT_EQ(kelvtest_live_blocks(), blocks);
        // Empties the store so that the next round's block count does not build on this one.
        kelv_shutdown();
    }
}
