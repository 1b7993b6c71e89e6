// A host whose callbacks call back into the library: changes are refused
// while a callback runs, reads work, and nothing the running operation
// holds is disturbed.
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/numbered.h"

namespace {
const char *const kRefused = "not allowed inside a host callback";

// Every kind of change a host could attempt; each must be refused.
struct ChangeAttempt {
    const char *what;
    std::function<bool()> refused;  // true when refused with the expected code and message
};

// Both code and message must match, because KELV_ERR_INVALID_ARG also stands for ordinary argument
// mistakes. It has to run straight after the attempt, while the last error still belongs to it.
bool refused_code(int32_t rc) {
    return rc == KELV_ERR_INVALID_ARG && s(kelv_last_error()) == kRefused;
}
// Calls that return text have no code to check, so a null result together with the message stands
// for the refusal.
bool refused_text(const char *r) { return r == nullptr && s(kelv_last_error()) == kRefused; }

// The static list is built on the first call and shared by both meddling hosts. The "bad set"
// entry has a wrong scope, an empty container and a null key and still expects the callback
// refusal, so that check has to come before the argument checks. New keys are called "intruder",
// so one that got through would show up in read_everything.
const std::vector<ChangeAttempt> &change_attempts() {
    static const std::vector<ChangeAttempt> all = {
        {"set_str", [] { return refused_code(kelv_set_str(0, "c", "intruder", "x")); }},
        {"set_i64", [] { return refused_code(kelv_set_i64(1, nullptr, "intruder", 1)); }},
        {"set_f64", [] { return refused_code(kelv_set_f64(0, "c", "intruder", 1.0)); }},
        {"set_bool", [] { return refused_code(kelv_set_bool(1, "c", "intruder", 1)); }},
        {"bad set", [] { return refused_code(kelv_set_i64(9, "", nullptr, 1)); }},
        {"remove", [] { return refused_code(kelv_remove(0, "c", "k0")); }},
        {"delay_set", [] { return refused_code(kelv_delay_set("intruder", 1)); }},
        {"reset_scope", [] { return refused_code(kelv_reset_scope(0)); }},
        {"reset_container", [] { return refused_code(kelv_reset_container(0, "c")); }},
        {"clear_where", [] { return refused_code(kelv_clear_where(0, "c", "k")); }},
        {"playlists_reset", [] { return refused_code(kelv_playlists_reset()); }},
        {"favourites_reset",
         [] { return refused_code(kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE)); }},
        {"playlist_add", [] { return refused_code(kelv_playlist_add("intruder", "x")); }},
        {"playlist_new", [] { return refused_text(kelv_playlist_new("x")); }},
        {"playlist_remove", [] { return refused_code(kelv_playlist_remove("pl")); }},
        {"playlist_assign", [] { return refused_code(kelv_playlist_assign("f2", "pl")); }},
        {"playlist_unassign", [] { return refused_code(kelv_playlist_unassign("f1")); }},
        {"bookmark_add", [] { return refused_text(kelv_bookmark_add_point("f1", 5, "bk2")); }},
        {"bookmark_remove", [] { return refused_code(kelv_bookmark_remove("bk")); }},
        {"fav_add", [] { return refused_code(kelv_fav_add("intruder", "", "")); }},
        {"fav_remove", [] { return refused_code(kelv_fav_remove("tok")); }},
        {"item_prop_set", [] { return refused_code(kelv_item_prop_set("item", "p", "x")); }},
    };
    return all;
}

// What one store looks like, read entirely through the reading functions.
std::string read_everything() {
    std::string out;
    for (int32_t scope = 0; scope <= 1; ++scope) {
        int32_t n = kelv_container_count(scope);
        for (int32_t i = 0; i < n; ++i) {
            // The name is copied at once, since a later call that returns text replaces the one
            // before.
            std::string c = s(kelv_container_at(scope, i));
            out += std::to_string(scope) + "/" + c + ":";
            int32_t keys = kelv_key_count(scope, c.c_str());
            for (int32_t k = 0; k < keys; ++k) {
                std::string key = s(kelv_key_at(scope, c.c_str(), k));
                out += key + "=" + std::to_string(kelv_type_of(scope, c.c_str(), key.c_str()));
                const char *sv = nullptr;
                // A text value follows its type number, while other kinds show the number alone:
                // k0 holding "k0" reads as "k0=1k0,", and the i64 delay as "movie=2,".
                if (kelv_get_str(scope, c.c_str(), key.c_str(), &sv) == 0) out += s(sv);
                out += ",";
            }
            out += "\n";
        }
    }
    return out;
}

// Events from playlist, bookmark and similar record calls carry these container names. The plain
// container functions do not list playlists or bookmarks, as the last test shows, so meddle leaves
// such events out of its kelv_has check.
bool is_record_family(const std::string &c) {
    static const std::set<std::string> families = {"PlaylistService", "PlaylistServiceContent",
                                                   "BookmarkService", "FutureAccessList",
                                                   "item_props"};
    return families.count(c) != 0;
}

// Tries every change and reads everything on every event.
struct MeddlingHost {
    std::vector<Event> events;
    std::vector<std::string> faults;
    static void cb(void *user, int32_t scope, const char *c, const char *k, int32_t kind) {
        auto *self = static_cast<MeddlingHost *>(user);
        // A change that got through would raise another event and start the whole round again
        // without end, so the nested event is noted and dropped.
        if (self->depth > 0) {  // an attempted change got through and notified
            self->faults.push_back("nested event");
            return;
        }
        ++self->depth;
        self->meddle(scope, c, k, kind);
        --self->depth;
    }
    int depth = 0;
    void meddle(int32_t scope, const char *c, const char *k, int32_t kind) {
        events.push_back({scope, str_or_null(c), str_or_null(k), kind});
        std::string where = str_or_null(c) + "/" + str_or_null(k);
        for (const ChangeAttempt &a : change_attempts())
            if (!a.refused()) faults.push_back(std::string(a.what) + " at " + where);
        kelv_shutdown();  // ignored inside a callback
        read_everything();
        int32_t h = 0;
        if (kelv_stable_hash("abc", &h) != 0 || h != 1099313834)
            faults.push_back("hash at " + where);
        // c and k are used again after read_everything has replaced the returned text, so the
        // check also shows that event texts live elsewhere. Events without a container or key have
        // nothing to look up.
        if (c && k && !is_record_family(c)) {
            // The change is complete when the event arrives.
            int32_t has = kelv_has(scope, c, k);
            // A set event must find its key and any other event must not: when "k3" is removed,
            // kelv_has already gives 0.
            if (has != (kind == KELV_CHANGE_SET ? 1 : 0))
                faults.push_back("has=" + std::to_string(has) + " at " + where);
        }
        if (kelv_is_armed() != 1) faults.push_back("armed at " + where);
        int32_t d = 0;
        // The delay lives in a container of scope 0, so it is gone once kelv_reset_scope(0)
        // reports. A failed read is therefore accepted, and a wrong number is what counts as a
        // fault.
        if (kelv_delay_get("movie", &d) == 0 && d != 30) faults.push_back("delay");
    }
};
}  // namespace

class Reentry : public StoreTest {};

TEST_F(Reentry, EveryKindOfEventRefusesChangesAndServesReads) {
    kelv_arm_destructive(1);
    // Set before the callback is attached, so it adds no event; the same call further down does
    // and is the sixteenth set.
    ASSERT_EQ(kelv_delay_set("movie", 30), 0);
    MeddlingHost host;
    kelv_set_change_cb(&MeddlingHost::cb, &host);

    for (int i = 0; i < 12; ++i) {
        std::string k = numbered("k", i);
        ASSERT_EQ(kelv_set_str(0, "c", k.c_str(), k.c_str()), 0);
    }
    // With a null container the value lands in "settings", as the listing below shows.
    ASSERT_EQ(kelv_set_i64(1, nullptr, "n", 1), 0);
    ASSERT_EQ(kelv_set_f64(1, "other", "f", 2.5), 0);
    ASSERT_EQ(kelv_set_bool(0, "c2", "b", 1), 0);
    ASSERT_EQ(kelv_delay_set("movie", 30), 0);
    ASSERT_EQ(kelv_remove(0, "c", "k3"), 0);
    ASSERT_EQ(kelv_remove(0, "c2", "b"), 0);  // drops the container too
    // Removals one by one while the callback enumerates (and so compacts).
    ASSERT_EQ(kelv_clear_where(0, "c", "k1"), 3);  // k1, k10, k11
    ASSERT_EQ(kelv_reset_container(1, "other"), 0);

    ASSERT_EQ(kelv_playlist_add("pl", "Playlist"), 0);
    ASSERT_EQ(kelv_playlist_assign("f1", "pl"), 0);
    ASSERT_EQ(kelv_playlist_unassign("f1"), 0);
    ASSERT_EQ(s(kelv_bookmark_add_point("f1", 10, "bk")), "bk") << "its own copy, not the slot";
    ASSERT_EQ(kelv_bookmark_remove("bk"), 0);
    ASSERT_EQ(kelv_fav_add("tok", "m", "d"), 0);
    ASSERT_EQ(kelv_fav_remove("tok"), 0);
    ASSERT_EQ(kelv_item_prop_set("item", "p", "v"), 0);
    // A null value is a change as well and raises its own event, the ninth of the ten record
    // changes.
    ASSERT_EQ(kelv_item_prop_set("item", "p", nullptr), 0);
    ASSERT_EQ(kelv_playlist_remove("pl"), 0);
    ASSERT_EQ(kelv_playlists_reset(), 0);
    ASSERT_EQ(kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE), 0);
    const std::string before_reset = read_everything();
    ASSERT_EQ(kelv_reset_scope(1), 0);
    ASSERT_EQ(kelv_reset_scope(0), 0);

    EXPECT_TRUE(host.faults.empty()) << testing::PrintToString(host.faults);
    // An empty fault list would prove little if one kind of event had not occurred, so all three
    // must have been seen.
    std::set<int32_t> kinds;
    for (const Event &e : host.events) kinds.insert(e.kind);
    EXPECT_EQ(kinds, (std::set<int32_t>{1, 2, 3}));
    // 16 sets, 2 removals, 3 cleared keys, 1 container reset, 10 record
    // changes, 2 family resets, 2 scope resets.
    EXPECT_EQ(host.events.size(), 36u);
    // Sixteen sets and two removals fill places 0 to 17, so the three cleared keys are at 18 to
    // 20. They come out last key first.
    EXPECT_EQ(std::vector<Event>(host.events.begin() + 18, host.events.begin() + 21),
              (std::vector<Event>{{0, "c", "k11", 2}, {0, "c", "k10", 2}, {0, "c", "k1", 2}}));
    // k3 went by kelv_remove and k1, k10 and k11 by kelv_clear_where, which leaves eight of the
    // twelve keys. k0 is still there although the callback tried to remove it on every event.
    EXPECT_EQ(before_reset,
              "0/delayContainer:movie=2,\n"
              "0/c:k0=1k0,k2=1k2,k4=1k4,k5=1k5,k6=1k6,k7=1k7,k8=1k8,k9=1k9,\n"
              "1/settings:n=2,\n")
        << "nothing the callback tried got through";
    EXPECT_EQ(read_everything(), "");
    EXPECT_EQ(kelv_playlist_count(), 0);
    EXPECT_EQ(kelv_fav_count(nullptr), 0);
    // host is a local of this test, so the callback is detached before it goes out of scope.
    kelv_set_change_cb(nullptr, nullptr);
    EXPECT_EQ(kelv_set_i64(0, "c", "after", 1), 0) << "changes work again once callbacks end";
}

TEST_F(Reentry, ACallbackMayReplaceOrDropItself) {
    struct Once {
        int calls = 0;
        static void cb(void *user, int32_t, const char *, const char *, int32_t) {
            ++static_cast<Once *>(user)->calls;
            // Replacing the callback is not among the refused changes, so it takes effect from
            // inside: "a" is reported and "b" no longer is.
            kelv_set_change_cb(nullptr, nullptr);
        }
    } once;
    kelv_set_change_cb(&Once::cb, &once);
    ASSERT_EQ(kelv_set_i64(0, "c", "a", 1), 0);
    ASSERT_EQ(kelv_set_i64(0, "c", "b", 1), 0);
    EXPECT_EQ(once.calls, 1);
}

TEST_F(Reentry, EventTextsStayValidWhenTheHostPassedAReturnedText) {
    // The host passes the text it got back to a call; the event carries that
    // text, and a read inside the callback replaces the returned text.
    struct Reader {
        std::vector<std::string> seen;
        static void cb(void *user, int32_t, const char *container, const char *key, int32_t) {
            kelv_key_at(0, "c", 1);  // replaces the returned-text slot
            kelv_container_at(0, 0);
            static_cast<Reader *>(user)->seen.push_back(s(container) + "/" + s(key));
        }
    } reader;
    ASSERT_EQ(kelv_set_i64(0, "c", "k0", 1), 0);
    ASSERT_EQ(kelv_set_i64(0, "c", "k1", 1), 0);
    kelv_set_change_cb(&Reader::cb, &reader);
    // The argument is itself the returned text "k0", which the callback replaces while the call is
    // still running.
    ASSERT_EQ(kelv_set_i64(0, "c", kelv_key_at(0, "c", 0), 2), 0);
    ASSERT_EQ(kelv_set_i64(0, kelv_container_at(0, 0), "k2", 3), 0);
    std::string playlist = s(kelv_playlist_new("pl"));
    ASSERT_EQ(kelv_playlist_assign("f", playlist.c_str()), 0);
    ASSERT_EQ(kelv_playlist_unassign(kelv_playlist_member(playlist.c_str(), 0)), 0);
    // Index 2 is "k2"; adding and taking away 1 leaves the pointer as it was.
    ASSERT_EQ(kelv_remove(0, "c", kelv_key_at(0, "c", 2) + 1 - 1), 0);
    EXPECT_EQ(reader.seen, (std::vector<std::string>{"c/k0", "c/k2", "PlaylistService/" + playlist,
                                                     "PlaylistServiceContent/f",
                                                     "PlaylistServiceContent/f", "c/k2"}));
    // A text returned before the call and not replaced stays the host's.
    kelv_set_change_cb(nullptr, nullptr);
    // Without a callback nothing reads in between, and setting a value must not by itself replace
    // the text k points to.
    const char *k = kelv_key_at(0, "c", 0);
    ASSERT_EQ(kelv_set_i64(0, "c", k, 4), 0);
    EXPECT_EQ(s(k), "k0");
}

namespace {
// Hands out ids and, on each request, tries the same changes as MeddlingHost, so the refusal has
// to cover this callback as well.
struct MeddlingIds {
    std::vector<std::string> faults;
    int n = 0;
    static int32_t cb(void *user, char *buf, size_t) {
        auto *self = static_cast<MeddlingIds *>(user);
        for (const ChangeAttempt &a : change_attempts())
            if (!a.refused()) self->faults.push_back(a.what);
        read_everything();  // replaces the returned-text slot
        std::string id = "id-" + std::to_string(++self->n);
        memcpy(buf, id.c_str(), id.size() + 1);
        return 0;
    }
};
}  // namespace

TEST_F(Reentry, TheIdentifierCallbackIsHeldToTheSameRule) {
    ASSERT_EQ(kelv_set_str(0, "c", "k", "v"), 0);
    MeddlingIds ids;
    kelv_uuid_set_cb(&MeddlingIds::cb, &ids);
    // Attached after the first set, so the log holds just the playlist and the bookmark.
    EventLog log;
    log.attach();
    EXPECT_EQ(s(kelv_playlist_new("p")), "id-1");
    EXPECT_EQ(s(kelv_bookmark_add_point("f", 1, nullptr)), "id-2");
    EXPECT_TRUE(ids.faults.empty()) << testing::PrintToString(ids.faults);
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "PlaylistService", "id-1", 1},
                                              {1, "BookmarkService", "id-2", 1}}));
    EXPECT_EQ(read_everything(), "0/c:k=1v,\n");
}
