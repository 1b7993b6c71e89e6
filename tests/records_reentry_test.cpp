// A change callback (and an identifier callback) that calls back into the
// library while record operations, clear_where and the resets run: changing
// calls are refused, reads work, and the running operation ends exactly as it
// would without the callback.
#include <cstring>

#include "support/records_snapshot.h"

namespace {
// Compared for exact equality with kelv_last_error(), so a change in the library's wording makes
// each refusal check here fail.
constexpr const char *kInCallback = "not allowed inside a host callback";

// Calls from inside a callback. Changes must all be refused; reads must
// work. Problems are collected, not asserted, since the callback may run
// deep inside the library.
struct Reentrant {
    // Filled by cb after its calls have finished. The tests compare the count or the full list
    // with what the operation should send.
    std::vector<Event> events;
    std::vector<std::string> problems;

    // The library call sits in the argument list, so it has already run when the body starts and
    // kelv_last_error() still describes that call. Both the result and the message must match: a
    // call that fails for another reason is reported too.
    void refused(const char *what, bool failed) {
        if (!failed || std::string(kelv_last_error()) != kInCallback)
            problems.push_back(std::string(what) + ": '" + kelv_last_error() + "'");
    }

    // Many arguments name records that fill() creates (a1, P, f1, b1, t1, item/p), so a call that
    // slipped through would alter something everything() can show, besides being listed as a
    // problem.
    void try_changes() {
        refused("set", kelv_set_i64(1, "c", "new", 1) == KELV_ERR_INVALID_ARG);
        refused("remove", kelv_remove(1, "c", "a1") == KELV_ERR_INVALID_ARG);
        refused("clear_where", kelv_clear_where(1, "c", "a") == KELV_ERR_INVALID_ARG);
        refused("reset_scope", kelv_reset_scope(0) == KELV_ERR_INVALID_ARG);
        refused("reset_container", kelv_reset_container(1, "c") == KELV_ERR_INVALID_ARG);
        refused("playlists_reset", kelv_playlists_reset() == KELV_ERR_INVALID_ARG);
        refused("favourites_reset",
                kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE) == KELV_ERR_INVALID_ARG);
        refused("playlist_add", kelv_playlist_add("Q", "q") == KELV_ERR_INVALID_ARG);
        refused("playlist_new", kelv_playlist_new("q") == nullptr);
        refused("playlist_remove", kelv_playlist_remove("P") == KELV_ERR_INVALID_ARG);
        refused("assign", kelv_playlist_assign("g", "P") == KELV_ERR_INVALID_ARG);
        refused("unassign", kelv_playlist_unassign("f1") == KELV_ERR_INVALID_ARG);
        refused("bookmark_add", kelv_bookmark_add_point("f1", 1, "nb") == nullptr);
        refused("bookmark_remove", kelv_bookmark_remove("b1") == KELV_ERR_INVALID_ARG);
        refused("fav_add", kelv_fav_add("nt", "", "") == KELV_ERR_INVALID_ARG);
        refused("fav_remove", kelv_fav_remove("t1") == KELV_ERR_INVALID_ARG);
        refused("prop_set", kelv_item_prop_set("item", "p", "x") == KELV_ERR_INVALID_ARG);
        refused("prop_delete", kelv_item_prop_set("item", "p", nullptr) == KELV_ERR_INVALID_ARG);
        refused("delay_set", kelv_delay_set("d", 1) == KELV_ERR_INVALID_ARG);
        kelv_shutdown();  // does nothing inside a callback
        // Relies on fill() having armed the destructive calls. Without that the flag would not be
        // 1 and this would report a shutdown that did not happen.
        if (kelv_is_armed() != 1) problems.push_back("shutdown ran");
    }

    // The container may be null, as events pass it through str_or_null, and the count may be
    // negative. The key loop is skipped in both cases.
    void try_reads(int32_t scope, const char *container) {
        if (container && kelv_key_count(scope, container) >= 0) {
            int32_t n = kelv_key_count(scope, container);
            for (int32_t i = 0; i < n; ++i)
                if (!kelv_key_at(scope, container, i)) problems.push_back("key_at");
        }
        for (int32_t sc : {0, 1})
            for (int32_t i = 0; i < kelv_container_count(sc); ++i)
                if (!kelv_container_at(sc, i)) problems.push_back("container_at");
        records_snapshot({{"item", "p"}});
        if (!kelv_bookmarks_json(nullptr, -1)) problems.push_back("bookmarks_json");
        if (!kelv_playlist_token("f1", "P")) problems.push_back("playlist_token");
        if (!kelv_item_hash_key("n", "u", 1)) problems.push_back("item_hash_key");
    }

    // Static so that it fits the C callback type; the instance comes back through the user pointer
    // that attach() registered.
    static void cb(void *user, int32_t scope, const char *container, const char *key,
                   int32_t kind) {
        auto *self = static_cast<Reentrant *>(user);
        // Taken before any library call, so that the same pointers can be read again afterwards
        // and compared. If a read had replaced the memory behind them, the second Event would
        // differ.
        Event e{scope, str_or_null(container), str_or_null(key), kind};
        self->try_changes();
        self->try_reads(scope, container);
        // The texts handed to the callback outlive everything it did.
        if (!(Event{scope, str_or_null(container), str_or_null(key), kind} == e))
            self->problems.push_back("event texts changed");
        self->events.push_back(e);
    }
    // Registers a raw pointer to this object. Detach with kelv_set_change_cb(nullptr, nullptr)
    // before the object goes out of scope.
    void attach() { kelv_set_change_cb(&Reentrant::cb, this); }
};

class RecordsReentry : public StoreTest {
  protected:
    // Builds the same store each time, so two runs of one operation can be compared. Call it
    // before attaching a probe, or its own changes would be recorded as events. A failing ASSERT
    // here leaves only this function, and the calling test carries on.
    static void fill() {
        kelv_shutdown();
        // The key b stands between keys starting with a, so clearing by the prefix a has to step
        // over a record that stays.
        for (const char *k : {"a1", "b", "a2", "a3"}) ASSERT_EQ(kelv_set_i64(1, "c", k, 1), 0);
        // The one key in this container; removing it by prefix exercises the case where nothing is
        // left.
        ASSERT_EQ(kelv_set_i64(0, nullptr, "n", 1), 0);
        ASSERT_EQ(kelv_playlist_add("P", "p"), 0);
        ASSERT_EQ(kelv_playlist_assign("f1", "P"), 0);
        ASSERT_EQ(kelv_playlist_assign("f2", "P"), 0);
        ASSERT_NE(kelv_bookmark_add_point("f1", 1, "b1"), nullptr);
        ASSERT_NE(kelv_bookmark_add_ab("f2", 1, 2, "b2"), nullptr);
        ASSERT_EQ(kelv_fav_add("t1", "", ""), 0);
        ASSERT_EQ(kelv_item_prop_set("item", "p", "v"), 0);
        // Generated identifiers must come out the same in the reference run and in the run with
        // the callback, or the snapshots would differ for no real reason.
        kelv_uuid_use_counter(0);
        kelv_arm_destructive(1);
    }
    // One string for the whole comparison. The property p of item is named explicitly, so the prop
    // delete case shows up in it.
    static std::string everything() { return observe_store() + records_snapshot({{"item", "p"}}); }
};

struct Op {
    const char *what;
    std::function<int32_t()> call;
    // Change events expected from one call on a freshly filled store. Clearing the prefix a sends
    // 3, one each for a1, a2 and a3, while a reset sends 1 however many records it drops.
    size_t events;
};

// The lambdas capture nothing and depend only on the state fill() leaves, so a new entry needs no
// setup of its own. Repeating an existing assignment (f1 to P) still counts as 1 event.
const std::vector<Op> &ops() {
    static const std::vector<Op> list = {
        {"clear_where", [] { return kelv_clear_where(1, "c", "a"); }, 3},
        {"clear_where emptying", [] { return kelv_clear_where(0, nullptr, "n"); }, 1},
        {"reset local", [] { return kelv_reset_scope(0); }, 1},
        {"reset roaming", [] { return kelv_reset_scope(1); }, 1},
        {"reset container", [] { return kelv_reset_container(1, "c"); }, 1},
        {"playlists reset", [] { return kelv_playlists_reset(); }, 1},
        {"favourites reset", [] { return kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE); }, 1},
        {"playlist add", [] { return kelv_playlist_add("N", "n"); }, 1},
        {"playlist new", [] { return text_rc(kelv_playlist_new("n")); }, 1},
        {"playlist remove", [] { return kelv_playlist_remove("P"); }, 1},
        {"assign", [] { return kelv_playlist_assign("f1", "P"); }, 1},
        {"unassign", [] { return kelv_playlist_unassign("f2"); }, 1},
        {"bookmark add", [] { return text_rc(kelv_bookmark_add_point("f2", 3, nullptr)); }, 1},
        {"bookmark replace", [] { return text_rc(kelv_bookmark_add_point("f2", 3, "b1")); }, 1},
        {"bookmark remove", [] { return kelv_bookmark_remove("b2"); }, 1},
        {"fav add", [] { return kelv_fav_add("t2", "m", "d"); }, 1},
        {"fav remove", [] { return kelv_fav_remove("t1"); }, 1},
        {"prop set", [] { return kelv_item_prop_set("item", "q", "w"); }, 1},
        {"prop delete", [] { return kelv_item_prop_set("item", "p", nullptr); }, 1},
    };
    return list;
}

// A global because the callback is registered with a null user pointer. The test clears it first.
std::string uuid_problem;
// An identifier callback that tries to change the store before answering.
int32_t meddling_uuid(void *, char *buf, size_t) {
    // The order matters: the message is read straight after the refused bookmark call, before the
    // playlist call can set its own. Evaluation stops at the first condition that holds.
    if (kelv_bookmark_add_point("f9", 1, "sneaky") != nullptr ||
        std::string(kelv_last_error()) != kInCallback ||
        kelv_playlist_add("sneaky", "") != KELV_ERR_INVALID_ARG)
        uuid_problem = "identifier callback changed the store";
    // Ten bytes: the nine characters of from-host and the terminating zero.
    memcpy(buf, "from-host", 10);
    return 0;
}
}  // namespace

// Each operation runs twice from the same starting store, first without a callback to get the
// expected result and store, then with the probe attached.
TEST_F(RecordsReentry, CallbackCannotChangeTheStoreDuringAnOperation) {
    for (const Op &op : ops()) {
        SCOPED_TRACE(op.what);
        fill();
        int32_t expected_rc = op.call();
        std::string expected = everything();

        fill();
        Reentrant probe;
        probe.attach();
        EXPECT_EQ(op.call(), expected_rc);
        // Detached before the probe is destroyed at the end of the iteration and before fill()
        // runs for the next operation.
        kelv_set_change_cb(nullptr, nullptr);
        EXPECT_EQ(probe.events.size(), op.events);
        EXPECT_EQ(probe.problems, std::vector<std::string>{});
        EXPECT_EQ(everything(), expected);
    }
}

TEST_F(RecordsReentry, ClearWhereOnTextsThisLibraryReturned) {
    fill();
    Reentrant probe;
    probe.attach();
    // Both arguments live in the returned-text slot, which every read in the
    // callback replaces.
    const char *container = kelv_container_at(1, 0);
    ASSERT_EQ(s(container), "c");
    // Removes a1, a2 and a3 and returns 3. That leaves b as the first key, which the next read
    // relies on.
    EXPECT_EQ(kelv_clear_where(1, container, "a"), 3);
    const char *prefix = kelv_key_at(1, "c", 0);
    ASSERT_EQ(s(prefix), "b");
    EXPECT_EQ(kelv_clear_where(1, "c", prefix), 1);
    kelv_set_change_cb(nullptr, nullptr);
    // Within the first clear the events run from the last matching key to the first: a3, a2, a1.
    EXPECT_EQ(probe.events,
              (std::vector<Event>{
                  {1, "c", "a3", 2}, {1, "c", "a2", 2}, {1, "c", "a1", 2}, {1, "c", "b", 2}}));
    EXPECT_EQ(probe.problems, std::vector<std::string>{});
    // Container c was the only one in this scope, and it no longer counts once its last key is
    // gone.
    EXPECT_EQ(kelv_container_count(1), 0);
}

TEST_F(RecordsReentry, IdentifierCallbackCannotChangeTheStore) {
    fill();
    uuid_problem.clear();
    ASSERT_EQ(kelv_uuid_set_cb(meddling_uuid, nullptr), 0);
    EXPECT_EQ(s(kelv_playlist_new("n")), "from-host");
    EXPECT_EQ(s(kelv_bookmark_add_point("f1", 2, nullptr)), "from-host");
    EXPECT_EQ(uuid_problem, "");
    // b1 and b2 from fill() plus from-host make 3; a bookmark added by the callback would make 4.
    // Likewise the playlists are P and from-host.
    EXPECT_EQ(kelv_bookmark_count(nullptr), 3);
    EXPECT_EQ(kelv_playlist_count(), 2);
    EXPECT_EQ(kelv_bookmark_type("sneaky"), KELV_ERR_NO_SUCH_KEY);
}

// The identifier callback may free a text the host passed in (one this library
// returned) by reading: the bookmark and the playlist must still get the
// original texts.
TEST_F(RecordsReentry, IdentifierCallbackMayReplaceReturnedTextPassedIn) {
    auto reader = [](void *, char *buf, size_t) -> int32_t {
        kelv_item_hash_key("other", "text", 1);  // replaces the returned-text slot
        snprintf(buf, 64, "id-1");
        return 0;
    };
    ASSERT_EQ(kelv_uuid_set_cb(reader, nullptr), KELV_OK);
    const char *file = kelv_item_hash_key("f", "u", 2);
    // Each text is preceded by its length: f gives 1:f, u gives 1:u, and the number 2 comes last.
    // An empty text, as used further down, gives 0: with nothing after it.
    ASSERT_STREQ(file, "v1:1:f|1:u|2");
    ASSERT_STREQ(kelv_bookmark_add_point(file, 10, nullptr), "id-1");
    // The callback overwrote the memory that file pointed to before the bookmark was finished, so
    // this passes only if the library kept the original text from the start of the call.
    EXPECT_STREQ(kelv_bookmark_file("id-1"), "v1:1:f|1:u|2");

    kelv_uuid_set_cb(reader, nullptr);
    const char *name = kelv_item_hash_key("n", "", 3);
    // The same identifier as the bookmark above is accepted, since playlists and bookmarks are
    // looked up separately.
    ASSERT_STREQ(kelv_playlist_new(name), "id-1");
    EXPECT_STREQ(kelv_playlist_name("id-1"), "v1:1:n|0:|3");
}
