// Playlists and membership: order rules, moves, removal, tokens, refusals
// and allocation failures.
#include <cstring>

#include "support/list_model.h"
#include "support/records_snapshot.h"

namespace {
// Checks playlists and the files assigned to them: a file is in at most one playlist, and each
// playlist lists its files in the order of their last assignment. Tests build a small store
// through the library's C calls, often attach an event log after that setup, then make changes and
// compare members, events and the last error. Refused calls and calls with failing allocations
// must leave the store as it was. The closing tests watch the memory of emptied lists and edit
// long lists at random.
class Playlists : public StoreTest {};

// Reads a playlist's files by position into a vector, so that one comparison covers both content
// and order. An unknown id counts 0 and gives an empty vector. The count call clears the last
// error, so check last_error() before calling this.
std::vector<std::string> members(const char *id) {
    std::vector<std::string> out;
    int32_t n = kelv_playlist_member_count(id);
    for (int32_t i = 0; i < n; ++i) out.push_back(s(kelv_playlist_member(id, i)));
    return out;
}

using Names = std::vector<std::string>;

int32_t failing_uuid(void *, char *, size_t) { return 1; }
// Reports success but writes nothing. The expected "uuid is empty" relies on the buffer holding an
// empty string when the callback gets it.
int32_t silent_uuid(void *, char *, size_t) { return 0; }
int32_t fixed_uuid(void *, char *buf, size_t) {
    // Eight bytes are the seven letters and the terminating zero.
    memcpy(buf, "host-id", 8);
    return 0;
}
}  // namespace

TEST_F(Playlists, AddingAnExistingIdRenamesInPlace) {
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_playlist_add("P1", "one"), 0);
    ASSERT_EQ(kelv_playlist_add("P2", ""), 0);
    ASSERT_EQ(kelv_playlist_assign("f", "P1"), 0);
    // P1 already has a member and a playlist after it, so the checks below can tell a rename from
    // a removal followed by a new playlist: position 0 and the member "f" must both survive.
    ASSERT_EQ(kelv_playlist_add("P1", "uno"), 0);
    EXPECT_EQ(kelv_playlist_count(), 2);
    EXPECT_EQ(s(kelv_playlist_id(0)), "P1");
    EXPECT_EQ(s(kelv_playlist_id(1)), "P2");
    EXPECT_EQ(s(kelv_playlist_name("P1")), "uno");
    EXPECT_EQ(s(kelv_playlist_name("P2")), "");
    EXPECT_EQ(members("P1"), Names{"f"});
    // A rename reports the same kind of change as an add. Events about membership carry the file
    // as their key, not the playlist.
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "PlaylistService", "P1", 1},
                                              {1, "PlaylistService", "P2", 1},
                                              {1, "PlaylistServiceContent", "f", 1},
                                              {1, "PlaylistService", "P1", 1}}));
}

TEST_F(Playlists, NewTakesItsIdFromTheGenerator) {
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_uuid_use_counter(0), 0);
    // The counter is already set, so the identifier ending in 0 that the next call gets also
    // proves that this refusal used none up. The log shows no event for it either.
    EXPECT_EQ(kelv_playlist_new(nullptr), nullptr);  // the name is checked first
    EXPECT_EQ(last_error(), "playlist name is NULL");
    EXPECT_EQ(s(kelv_playlist_new("mix")), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(s(kelv_playlist_name("00000000-0000-4000-8000-000000000000")), "mix");
    ASSERT_EQ(kelv_uuid_set_cb(fixed_uuid, nullptr), 0);
    EXPECT_EQ(s(kelv_playlist_new("host")), "host-id");
    EXPECT_EQ(log.events,
              (std::vector<Event>{{1, "PlaylistService", "00000000-0000-4000-8000-000000000000", 1},
                                  {1, "PlaylistService", "host-id", 1}}));
}

TEST_F(Playlists, IdentifierFailuresCreateNothing) {
    struct Case {
        kelv_uuid_cb cb;
        int32_t code;
        const char *message;
    };
    // One callback reports failure, the other reports success without an identifier. The name "x"
    // is valid, so the refusal can only come from the identifier.
    for (const Case &c : {Case{failing_uuid, KELV_ERR_BACKEND, "uuid callback failed"},
                          Case{silent_uuid, KELV_ERR_INVALID_ARG, "uuid is empty"}}) {
        SCOPED_TRACE(c.message);
        EventLog log;
        log.attach();
        ASSERT_EQ(kelv_uuid_set_cb(c.cb, nullptr), 0);
        EXPECT_EQ(kelv_playlist_new("x"), nullptr);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(kelv_playlist_count(), 0);
        EXPECT_TRUE(log.events.empty());
    }
}

TEST_F(Playlists, AssignmentMovesFilesAndKeepsLastAssignmentOrder) {
    ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
    ASSERT_EQ(kelv_playlist_add("B", "b"), 0);
    for (const char *f : {"f1", "f2", "f3"}) ASSERT_EQ(kelv_playlist_assign(f, "A"), 0);
    // Attached after the setup, so the log holds only the six assignments below.
    EventLog log;
    log.attach();

    // A move is reported as one change of the file; the playlist it leaves gets no event of its
    // own.
    ASSERT_EQ(kelv_playlist_assign("f2", "B"), 0);  // move to another playlist
    EXPECT_EQ(s(kelv_playlist_of("f2")), "B");
    EXPECT_EQ(members("A"), (Names{"f1", "f3"}));
    EXPECT_EQ(members("B"), Names{"f2"});

    // Assigning a file to the playlist it is already in is not a no-op: f1 goes from the front of
    // A to its end.
    ASSERT_EQ(kelv_playlist_assign("f1", "A"), 0);  // same playlist: to the end
    EXPECT_EQ(members("A"), (Names{"f3", "f1"}));

    ASSERT_EQ(kelv_playlist_assign("f3", "B"), 0);
    ASSERT_EQ(kelv_playlist_assign("f1", "B"), 0);  // A empties: its list goes
    EXPECT_EQ(kelv_playlist_member_count("A"), 0);
    EXPECT_EQ(kelv_playlist_member("A", 0), nullptr);
    EXPECT_EQ(members("B"), (Names{"f2", "f3", "f1"}));
    EXPECT_EQ(kelv_playlist_count(), 2);            // the playlist itself stays
    ASSERT_EQ(kelv_playlist_assign("f3", "B"), 0);  // the middle one, to the end
    EXPECT_EQ(members("B"), (Names{"f2", "f1", "f3"}));
    // The order does not change here, yet the call is still reported, which gives the second of
    // the two f3 events at the end of the log.
    ASSERT_EQ(kelv_playlist_assign("f3", "B"), 0);  // the last one stays last
    EXPECT_EQ(members("B"), (Names{"f2", "f1", "f3"}));
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "PlaylistServiceContent", "f2", 1},
                                              {1, "PlaylistServiceContent", "f1", 1},
                                              {1, "PlaylistServiceContent", "f3", 1},
                                              {1, "PlaylistServiceContent", "f1", 1},
                                              {1, "PlaylistServiceContent", "f3", 1},
                                              {1, "PlaylistServiceContent", "f3", 1}}));
}

TEST_F(Playlists, RemovingAPlaylistDropsItsMembersWithOneEvent) {
    ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
    ASSERT_EQ(kelv_playlist_add("B", "b"), 0);
    ASSERT_EQ(kelv_playlist_assign("f1", "A"), 0);
    ASSERT_EQ(kelv_playlist_assign("f2", "A"), 0);
    ASSERT_EQ(kelv_playlist_assign("g", "B"), 0);
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_playlist_remove("A"), 0);
    // The two files leave with the playlist but get no events of their own, so a listener has to
    // conclude from this one that A's members are gone.
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "PlaylistService", "A", 2}}));
    for (const char *f : {"f1", "f2"}) {
        // Being in no playlist is a normal answer: the result is null and the last error stays
        // empty, unlike kelv_playlist_unassign, which refuses such a file.
        EXPECT_EQ(kelv_playlist_of(f), nullptr);
        EXPECT_EQ(last_error(), "");
    }
    EXPECT_EQ(s(kelv_playlist_of("g")), "B");
    EXPECT_EQ(kelv_playlist_count(), 1);
    EXPECT_EQ(s(kelv_playlist_id(0)), "B");
    // A new playlist under the old id starts empty.
    ASSERT_EQ(kelv_playlist_add("A", "again"), 0);
    // Members of the removed playlist must not reappear when its id is used again.
    EXPECT_EQ(kelv_playlist_member_count("A"), 0);
}

TEST_F(Playlists, UnassignTakesTheFileOut) {
    ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
    ASSERT_EQ(kelv_playlist_assign("f1", "A"), 0);
    ASSERT_EQ(kelv_playlist_assign("f2", "A"), 0);
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_playlist_unassign("f1"), 0);
    EXPECT_EQ(members("A"), Names{"f2"});
    // The second removal of the same file is refused and reports nothing, so the log below has two
    // events for three calls.
    EXPECT_EQ(kelv_playlist_unassign("f1"), KELV_ERR_NO_SUCH_KEY);
    EXPECT_EQ(last_error(), "file 'f1' is in no playlist");
    ASSERT_EQ(kelv_playlist_unassign("f2"), 0);
    EXPECT_EQ(kelv_playlist_member_count("A"), 0);
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "PlaylistServiceContent", "f1", 2},
                                              {1, "PlaylistServiceContent", "f2", 2}}));
}

TEST_F(Playlists, PositionalQueriesKeepTheLastError) {
    ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
    ASSERT_EQ(kelv_playlist_assign("f", "A"), 0);
    // Leaves a known message behind, so that the queries below can be seen to keep it whether they
    // succeed or return null.
    EXPECT_EQ(kelv_playlist_name("zz"), nullptr);
    const std::string earlier = "no playlist 'zz'";
    ASSERT_EQ(last_error(), earlier);
    EXPECT_EQ(kelv_playlist_count(), 1);
    EXPECT_EQ(s(kelv_playlist_id(0)), "A");
    // Valid positions run from 0 to the count less one. With one playlist, -1 and 1 are the
    // nearest positions outside on either side, and both give null without a message.
    EXPECT_EQ(kelv_playlist_id(-1), nullptr);
    EXPECT_EQ(kelv_playlist_id(1), nullptr);
    EXPECT_EQ(s(kelv_playlist_member("A", 0)), "f");
    EXPECT_EQ(kelv_playlist_member("A", -1), nullptr);
    EXPECT_EQ(kelv_playlist_member("A", 1), nullptr);
    // An unknown playlist is treated like a position out of range here, while kelv_playlist_name
    // reports it as an error.
    EXPECT_EQ(kelv_playlist_member("nobody", 0), nullptr);
    EXPECT_EQ(last_error(), earlier);
    // A failed id check still writes its message.
    EXPECT_EQ(kelv_playlist_member("", 0), nullptr);
    EXPECT_EQ(last_error(), "playlist id is empty");
    // Clearing queries: unknown ids are not errors.
    EXPECT_EQ(kelv_playlist_member_count("nobody"), 0);
    EXPECT_EQ(last_error(), "");
}

TEST_F(Playlists, RefusalsInCheckOrderChangeNothing) {
    // The file "f" must already be in A: the case that moves it to the unknown B then shows that
    // the target is looked up before the old membership is given up.
    ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
    ASSERT_EQ(kelv_playlist_assign("f", "A"), 0);
    // Longer than the 200 bytes of an id that a message quotes, so the expected text holds only
    // the first 200.
    const std::string long_id(300, 'p');
    // One byte above the limit. The lambdas below refer to both strings, so these must stay
    // declared before the table and outlive it.
    const std::string over(65537, 'x');
    // Cases named "first" pass two bad arguments, and the message shows which is checked first.
    // The token cases with a bad id use a valid file, so the check of the id is reached.
    const std::vector<RefusedCall> cases = {
        {"add empty id", [] { return kelv_playlist_add("", "n"); }, KELV_ERR_INVALID_ARG,
         "playlist id is empty"},
        {"add long id", [&] { return kelv_playlist_add(over.c_str(), "n"); }, KELV_ERR_INVALID_ARG,
         "playlist id longer than 65536 bytes"},
        {"add null name", [] { return kelv_playlist_add("B", nullptr); }, KELV_ERR_INVALID_ARG,
         "playlist name is NULL"},
        {"add bad name", [] { return kelv_playlist_add("B", "\xC0\x80"); }, KELV_ERR_INVALID_ARG,
         "playlist name is not valid UTF-8"},
        {"new bad name", [] { return text_result(kelv_playlist_new("\xFF")); }, kNoText,
         "playlist name is not valid UTF-8"},
        {"remove unknown", [] { return kelv_playlist_remove("B"); }, KELV_ERR_NO_SUCH_KEY,
         "no playlist 'B'"},
        {"remove quoted cut", [&] { return kelv_playlist_remove(long_id.c_str()); },
         KELV_ERR_NO_SUCH_KEY, "no playlist '" + long_id.substr(0, 200) + "'"},
        {"name unknown", [] { return text_result(kelv_playlist_name("B")); }, kNoText,
         "no playlist 'B'"},
        {"assign file first", [] { return kelv_playlist_assign("", ""); }, KELV_ERR_INVALID_ARG,
         "file_hash is empty"},
        {"assign null id", [] { return kelv_playlist_assign("g", nullptr); }, KELV_ERR_INVALID_ARG,
         "playlist id is NULL"},
        {"assign unknown", [] { return kelv_playlist_assign("g", "B"); }, KELV_ERR_NO_SUCH_KEY,
         "no playlist 'B'"},
        {"assign moving to unknown", [] { return kelv_playlist_assign("f", "B"); },
         KELV_ERR_NO_SUCH_KEY, "no playlist 'B'"},
        {"unassign bad", [] { return kelv_playlist_unassign("\xED\xA0\x80"); },
         KELV_ERR_INVALID_ARG, "file_hash is not valid UTF-8"},
        {"of empty", [] { return text_result(kelv_playlist_of("")); }, kNoText,
         "file_hash is empty"},
        {"member count empty", [] { return kelv_playlist_member_count(""); }, KELV_ERR_INVALID_ARG,
         "playlist id is empty"},
        {"token file first", [] { return text_result(kelv_playlist_token(nullptr, "")); }, kNoText,
         "file_hash is NULL"},
        {"token empty id", [] { return text_result(kelv_playlist_token("f", "")); }, kNoText,
         "playlist id is empty"},
    };
    expect_refusals(cases, [&] { return records_snapshot(); });
}

// A token is the file's hash in decimal, an underscore and the id as it stands. An underscore
// inside the id is not escaped, so only the first one in a token separates the two parts.
TEST_F(Playlists, TokenIsTheStableHashAndTheId) {
    // Reference hashes: "abc" 1099313834, U+1F600 1126268081.
    EXPECT_EQ(s(kelv_playlist_token("abc", "P7")), "1099313834_P7");
    EXPECT_EQ(s(kelv_playlist_token("\xF0\x9F\x98\x80", "p")), "1126268081_p");
    // This hash comes from the library itself, which ties the token to kelv_stable_hash; the fixed
    // numbers above pin the hash values.
    int32_t h = -1;
    ASSERT_EQ(kelv_stable_hash("any file", &h), 0);
    EXPECT_EQ(s(kelv_playlist_token("any file", "x_y")), std::to_string(h) + "_x_y");
    // The longest id still fits the buffer; nothing needs to exist.
    const std::string id(65536, 'i');
    // Ten digits, the underscore and 65536 bytes of id make a token of 65547 bytes.
    EXPECT_EQ(s(kelv_playlist_token("abc", id.c_str())), "1099313834_" + id);
    EXPECT_EQ(kelv_playlist_count(), 0);
}

TEST_F(Playlists, AllocationFailuresChangeNothing) {
    // Starts over from the same store, since a call that succeeds changes it. E has no members, so
    // assigning to it has to start a list, while A and B already have theirs.
    auto setup = [] {
        kelv_shutdown();
        ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
        ASSERT_EQ(kelv_playlist_add("B", "b"), 0);
        ASSERT_EQ(kelv_playlist_add("E", "empty"), 0);
        for (const char *f : {"a1", "a2", "a3"}) ASSERT_EQ(kelv_playlist_assign(f, "A"), 0);
        ASSERT_EQ(kelv_playlist_assign("b1", "B"), 0);
    };
    struct Op {
        const char *what;
        std::function<int32_t()> call;
    };
    // The moves differ in what happens to the lists: b1 leaves B empty, a2 starts a list in E, and
    // a1 either joins another list or goes to the end of its own. A failure halfway must not leave
    // a file in two lists or in none.
    const std::vector<Op> ops = {
        {"add new", [] { return kelv_playlist_add("C", "c"); }},
        {"rename", [] { return kelv_playlist_add("A", "renamed"); }},
        {"new", [] { return text_rc(kelv_playlist_new("n")); }},
        {"assign new file to new list", [] { return kelv_playlist_assign("x", "E"); }},
        {"assign new file to list", [] { return kelv_playlist_assign("x", "A"); }},
        {"move to other list", [] { return kelv_playlist_assign("a1", "B"); }},
        {"move last member away", [] { return kelv_playlist_assign("b1", "A"); }},
        {"move into new list", [] { return kelv_playlist_assign("a2", "E"); }},
        {"move to end of same list", [] { return kelv_playlist_assign("a1", "A"); }},
        {"name", [] { return text_rc(kelv_playlist_name("A")); }},
        {"of", [] { return text_rc(kelv_playlist_of("a1")); }},
        {"token", [] { return text_rc(kelv_playlist_token("a1", "A")); }},
    };
    for (int mode : {0, 1})
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(op.what) + " mode " + std::to_string(mode));
            // A count of 0 fails the test, so an operation cannot pass without the sweep having
            // had anything to count.
            EXPECT_GT(sweep_records(setup, op.call, mode), 0);
        }
}

TEST_F(Playlists, EmptiedMemberListsAreReleased) {
    ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
    ASSERT_EQ(kelv_playlist_add("B", "b"), 0);
    // Measured with both playlists in place and no members, so that any difference at the end
    // comes from membership.
    const long two_playlists = settled_blocks();
    ASSERT_EQ(kelv_playlist_assign("f", "A"), 0);
    ASSERT_EQ(kelv_playlist_assign("g", "A"), 0);
    // A is emptied by moving its files away and B by unassigning them, so both ways of losing the
    // last member must release what the list held.
    ASSERT_EQ(kelv_playlist_assign("f", "B"), 0);
    ASSERT_EQ(kelv_playlist_assign("g", "B"), 0);  // A's list empties here
    ASSERT_EQ(kelv_playlist_unassign("f"), 0);
    ASSERT_EQ(kelv_playlist_unassign("g"), 0);
    EXPECT_EQ(settled_blocks(), two_playlists);
}

// Members removed, reassigned and added anywhere in two long playlists, each
// read back by position after every step, then after a save and a load.
TEST_F(Playlists, LongMemberListsKeepTheirOrderThroughEditsAnywhere) {
    // Hands the random editor three operations: assign a file to a list, take a file out, and read
    // a list in order. Assigning also serves for files that already have a place, which then move
    // to the end of the named list.
    const ListFamily membership{
        [](const char *id, const std::string &file) {
            ASSERT_EQ(kelv_playlist_assign(file.c_str(), id), 0);
        },
        [](const std::string &file) { ASSERT_EQ(kelv_playlist_unassign(file.c_str()), 0); },
        members};
    for (int start : {400, 20}) {  // long lists, and lists walked from both ends
        // Without this the second round would start with the files of the first: adding A and B
        // again would only rename them and keep their members.
        kelv_shutdown();
        ASSERT_EQ(kelv_playlist_add("A", "a"), 0);
        ASSERT_EQ(kelv_playlist_add("B", "b"), 0);
        edit_lists_at_random(membership, start, 600);
    }
}
