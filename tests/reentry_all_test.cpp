// Re-entrancy: host callbacks (change events of every kind, the identifier
// callback, a backend's load, release and save) that call every exported
// function. Inside a callback every call that would change the store or its
// persistence is refused with "not allowed inside a host callback",
// kelv_shutdown does nothing, and reads and configuration work. Afterwards
// the store is exactly the one the same calls make with a quiet host.
#include <map>

#include "support/harness.h"

namespace {
const char *const kRefusal = "not allowed inside a host callback";
// Used twice: scenario() loads it for real, and battery() offers it again from inside callbacks,
// where it must be refused.
const char *const kManifest =
    R"({"settings":[{"name":"Theme","key":"theme","type":"string","container":"settings"}]})";
// The legacy id L1 is the name scenario() stores its delay, bookmarks and property under, so the
// plan is made against a store that has records for this item.
const char *const kListing =
    R"([{"items":[{"name":"L1","id":"N1","legacy_id":"L1","delay_v2":"D1"}]}])";

// What the callbacks remember during one run. The quiet and the hostile run each get a fresh Host,
// so generated identifiers restart at 0 and the stored blobs start out empty in both.
struct Host {
    bool hostile = false;  // run the battery inside every callback
    // Collected rather than asserted on the spot, because the checks run inside library calls; the
    // tests report them at the end.
    std::vector<std::string> violations;
    std::vector<Event> events;
    std::map<int, std::string> stored;  // the host backend's blobs
    int64_t next_id = 0;
    // Above zero while battery() is running; it stops a nested callback from starting another one.
    int depth = 0;
};
// The callbacks ignore their user pointer and reach their state through this. It must be set
// before a callback can fire, and stay valid until they are unregistered.
Host *g_host = nullptr;

void violation(const std::string &what) { g_host->violations.push_back(what); }

// rc is computed before the body runs, so kelv_last_error() still belongs to the call being
// checked. The right code with a different message counts as a violation.
void expect_refused(const char *call, int32_t rc) {
    if (rc != KELV_ERR_INVALID_ARG || std::string(kelv_last_error()) != kRefusal)
        violation(std::string(call) + " ran inside a callback: " + std::to_string(rc) + " " +
                  kelv_last_error());
}
// For calls that return text, null stands for failure. A non-null pointer is turned into 0, which
// expect_refused then reports.
void expect_refused_text(const char *call, const char *p) {
    expect_refused(call, p ? 0 : KELV_ERR_INVALID_ARG);
}

// Every exported function, called from inside a host callback.
void battery(const char *where) {
    // The first entry raises depth from 0 to 1 and goes on. A nested entry sees 1, puts the count
    // back and returns, so a callback fired from in here cannot recurse.
    if (g_host->depth++ > 0) {  // the battery's own reads send no callback
        --g_host->depth;
        return;
    }
    // Changing calls: all refused.
    expect_refused("kelv_set_str", kelv_set_str(0, nullptr, "cb", "v"));
    expect_refused("kelv_set_i64", kelv_set_i64(1, "c", "k", 1));
    expect_refused("kelv_set_f64", kelv_set_f64(1, "c", "k", 1.5));
    expect_refused("kelv_set_bool", kelv_set_bool(0, "c", "k", 1));
    expect_refused("kelv_remove", kelv_remove(0, nullptr, "theme"));
    expect_refused("kelv_delay_set", kelv_delay_set("k", 3));
    expect_refused("kelv_reset_scope", kelv_reset_scope(0));
    expect_refused("kelv_reset_container", kelv_reset_container(0, nullptr));
    expect_refused("kelv_clear_where", kelv_clear_where(0, nullptr, "t"));
    expect_refused("kelv_playlists_reset", kelv_playlists_reset());
    expect_refused("kelv_favourites_reset", kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE));
    expect_refused("kelv_playlist_add", kelv_playlist_add("p9", "n"));
    expect_refused_text("kelv_playlist_new", kelv_playlist_new("n"));
    expect_refused("kelv_playlist_remove", kelv_playlist_remove("p1"));
    expect_refused("kelv_playlist_assign", kelv_playlist_assign("f9", "p1"));
    expect_refused("kelv_playlist_unassign", kelv_playlist_unassign("f1"));
    expect_refused_text("kelv_bookmark_add_point", kelv_bookmark_add_point("f", 1, nullptr));
    expect_refused_text("kelv_bookmark_add_ab", kelv_bookmark_add_ab("f", 1, 2, "bk"));
    expect_refused("kelv_bookmark_remove", kelv_bookmark_remove("b1"));
    expect_refused("kelv_fav_add", kelv_fav_add("t", "m", "n"));
    expect_refused("kelv_fav_remove", kelv_fav_remove("tok"));
    expect_refused("kelv_item_prop_set", kelv_item_prop_set("L1", "p", "v"));
    expect_refused("kelv_memory_set_blob", kelv_memory_set_blob(0, "x"));
    expect_refused("kelv_load", kelv_load());
    expect_refused("kelv_save", kelv_save());
    expect_refused("kelv_schema_load", kelv_schema_load(kManifest));
    expect_refused("kelv_setting_set_json", kelv_setting_set_json("Theme", "\"x\""));
    expect_refused("kelv_migration_apply", kelv_migration_apply(R"({"version":1})"));
    expect_refused("kelv_migration_resolve_on_open", kelv_migration_resolve_on_open("L1", "N2"));
    // Counted on both sides of the shutdown call, so a shutdown that dropped containers shows up
    // as a different number.
    int32_t containers = kelv_container_count(0);
    kelv_shutdown();
    if (kelv_container_count(0) != containers)
        violation(std::string("kelv_shutdown ran in ") + where);

    // Reads, and configuration set to what it already is: they work.
    const char *sv;
    int64_t iv;
    double dv;
    int32_t bv, h;
    // The results of these reads are ignored on purpose: depending on the step that fired the
    // callback, the key may not exist yet or may already be gone.
    kelv_get_str(0, nullptr, "theme", &sv);
    kelv_get_i64(1, "c", "k", &iv);
    kelv_get_f64(1, "c", "k", &dv);
    kelv_get_bool(0, "c", "k", &bv);
    kelv_type_of(0, nullptr, "theme");
    kelv_has(0, nullptr, "theme");
    for (int32_t sc = 0; sc < 2; ++sc) {
        for (int32_t i = 0; i < kelv_container_count(sc); ++i) {
            // Copied because the key reads below replace the returned-text slot, while the name is
            // needed for the whole inner loop.
            std::string c = s(kelv_container_at(sc, i));
            for (int32_t k = 0; k < kelv_key_count(sc, c.c_str()); ++k)
                kelv_key_at(sc, c.c_str(), k);
        }
        if (!kelv_dump_json(sc)) violation(std::string("kelv_dump_json failed in ") + where);
        kelv_memory_blob(sc);
        kelv_scope_load_failed(sc);
    }
    kelv_delay_get("L1", &bv);
    kelv_is_armed();
    // scenario() has already armed the destructive calls, so this leaves the flag as it was and
    // the run stays comparable with the quiet one.
    kelv_arm_destructive(1);
    for (int32_t i = 0; i < kelv_playlist_count(); ++i) {
        // A copy again, since the name and member reads below would overwrite the identifier they
        // are looked up by.
        std::string id = s(kelv_playlist_id(i));
        kelv_playlist_name(id.c_str());
        for (int32_t m = 0; m < kelv_playlist_member_count(id.c_str()); ++m)
            kelv_playlist_member(id.c_str(), m);
    }
    kelv_playlist_of("f1");
    kelv_playlist_token("f1", "p1");
    for (int32_t i = 0; i < kelv_bookmark_count(nullptr); ++i) {
        // The key is used for five lookups in a row, some of which return text themselves, so it
        // has to be a copy.
        std::string k = s(kelv_bookmark_key(nullptr, i));
        kelv_bookmark_file(k.c_str());
        kelv_bookmark_type(k.c_str());
        kelv_bookmark_start_ms(k.c_str());
        kelv_bookmark_end_ms(k.c_str());
        kelv_bookmark_label(k.c_str(), "HH:mm:ss.fff d");
    }
    kelv_bookmark_count("L1");
    kelv_bookmarks_json(nullptr, -1);
    kelv_bookmarks_json("L1", 1);
    kelv_fav_contains("tok");
    kelv_fav_resolve("tok");
    for (int32_t i = 0; i < kelv_fav_count(nullptr); ++i) {
        kelv_fav_token(i);
        kelv_fav_metadata(i);
        kelv_fav_display_name(i);
    }
    kelv_item_hash_key("n", "u", 1);
    kelv_item_prop_get("L1", "rating");
    if (!kelv_stats_json()) violation(std::string("kelv_stats_json failed in ") + where);
    for (int32_t i = 0; i < kelv_schema_count(); ++i) {
        kelv_schema_name(i);
        kelv_schema_key(i);
        kelv_schema_type(i);
        kelv_schema_container(i);
        kelv_schema_is_roaming(i);
        kelv_schema_default_json(i);
    }
    kelv_schema_find("Theme");
    kelv_setting_get_json("Theme");
    // Planning counts as a read and must give a text here, whereas applying a plan is among the
    // refused calls above.
    if (!kelv_migration_plan(kListing))
        violation(std::string("kelv_migration_plan failed in ") + where);
    kelv_migration_version();
    kelv_stable_hash("abc", &h);
    kelv_error_name(KELV_ERR_OOM);
    kelv_version();
    for (int32_t i = 0; i < kelv_warning_count(); ++i) kelv_warning(i);
    // Clearing warnings is allowed in a callback. It does not upset the comparison of the two
    // runs, because the trace holds results, dumps and blobs but no warnings.
    kelv_warnings_clear();
    // Back to 0, so that the next callback runs the full set again. An early return added above
    // would have to do this too.
    --g_host->depth;
}

void on_change(void *, int32_t scope, const char *c, const char *k, int32_t kind) {
    // Copy the event first: the battery's reads may replace texts.
    g_host->events.push_back({scope, str_or_null(c), str_or_null(k), kind});
    // The event is recorded in both modes, but the calls back into the library are made only in
    // the hostile run. That lets the test compare the two event lists directly.
    if (g_host->hostile) battery("a change callback");
    // The texts of the event are still the event's.
    if (g_host->events.back() != Event{scope, str_or_null(c), str_or_null(k), kind})
        violation("event texts changed under the callback");
}

// The battery runs before the buffer is written, while the calling operation still waits for its
// identifier. The counter advances in both modes, so the runs agree as long as the library asks
// equally often.
int32_t make_id(void *, char *buf, size_t cap) {
    if (g_host->hostile) battery("the identifier callback");
    snprintf(buf, cap, "id-%lld", (long long)g_host->next_id++);
    return 0;
}

int32_t host_load(void *, int32_t scope, const char **text, size_t *len) {
    if (g_host->hostile) battery("backend load");
    auto it = g_host->stored.find(scope);
    // Returning 1 tells the library that nothing is stored for this scope; the output parameters
    // are left untouched.
    if (it == g_host->stored.end()) return 1;
    *text = it->second.c_str();
    *len = it->second.size();
    return 0;
}
// Nothing to free: the text handed out by host_load belongs to the stored map.
void host_release(void *, int32_t, const char *) {
    if (g_host->hostile) battery("backend release");
}
// The text is copied after the battery has run, so if a read from inside the callback disturbed
// it, the stored blob and the later load would differ from the quiet run. The copy goes by length
// and does not depend on a terminator.
int32_t host_save(void *, int32_t scope, const char *text, size_t len) {
    if (g_host->hostile) battery("backend save");
    g_host->stored[scope] = std::string(text, len);
    return 0;
}
// The initialisers are positional: struct size, user pointer, then load, release and save. It
// lives at namespace scope, so the pointer given to the library stays valid between calls.
const kelv_backend kBackend = {sizeof(kelv_backend), nullptr, host_load, host_release, host_save};

// The whole-call sequence: every kind of event, identifiers and the backend.
// Returns what each call gave and the store after it.
std::vector<std::string> scenario(Host &host, bool memory_backend) {
    // Set before the first library call, since the callbacks registered below use it without
    // checking for null.
    g_host = &host;
    kelv_shutdown();
    kelv_warnings_clear();
    kelv_set_change_cb(on_change, nullptr);
    kelv_uuid_set_cb(make_id, nullptr);
    kelv_arm_destructive(1);
    if (memory_backend)
        kelv_use_memory_backend();
    else
        kelv_set_backend(&kBackend);
    std::vector<std::string> trace;
    // The result arrives as a std::string, so a returned text has been copied before the dumps
    // below replace the slot it came from.
    auto note = [&](const std::string &what, const std::string &result) {
        trace.push_back(what + " -> " + result + " | " + s(kelv_dump_json(0)) + " | " +
                        s(kelv_dump_json(1)) + " | " + s(kelv_memory_blob(0)) +
                        s(kelv_memory_blob(1)));
    };
    auto st = [&](const char *what, int32_t rc) { note(what, std::to_string(rc)); };
    auto tx = [&](const char *what, const char *p) { note(what, s(p)); };
    st("schema", kelv_schema_load(kManifest));
    st("set_str", kelv_set_str(0, nullptr, "theme", "dark"));
    st("set_i64", kelv_set_i64(1, "c", "k", 7));
    st("set_f64", kelv_set_f64(1, "c", "ka", 0.5));
    st("set_bool", kelv_set_bool(1, "c", "kb", 1));
    st("delay", kelv_delay_set("L1", 4));
    st("setting", kelv_setting_set_json("Theme", "\"light\""));
    st("playlist_add", kelv_playlist_add("p1", "Road"));
    tx("playlist_new", kelv_playlist_new("Generated"));
    st("assign", kelv_playlist_assign("f1", "p1"));
    st("assign2", kelv_playlist_assign("f2", "p1"));
    st("unassign", kelv_playlist_unassign("f2"));
    tx("bookmark_point", kelv_bookmark_add_point("L1", 1500, nullptr));
    tx("bookmark_ab", kelv_bookmark_add_ab("L1", 10, 20, "b1"));
    // Reuses the key b1 for another file and as a point instead of a range, which takes the
    // replace path rather than adding a record.
    tx("bookmark_replace", kelv_bookmark_add_point("f1", 3, "b1"));
    st("set_i64 playback", kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", "L1", 99));
    st("fav_add", kelv_fav_add("tok", "m", "n"));
    st("prop", kelv_item_prop_set("L1", "rating", "5"));
    // Saving comes before loading so that the host backend has blobs to hand back; otherwise
    // host_load would report nothing stored.
    st("save", kelv_save());
    st("load", kelv_load());
    const char *plan = kelv_migration_plan(kListing);
    // Applying the plan can fire callbacks whose reads replace returned texts, so the plan must
    // not be passed as the pointer the library gave out.
    std::string plan_copy = s(plan);
    st("apply", kelv_migration_apply(plan_copy.c_str()));
    st("resolve", kelv_migration_resolve_on_open("L1", "N2"));
    // The prefix k matches k, ka and kb, the three keys written to this container above, so one
    // call has several records to remove.
    st("clear_where", kelv_clear_where(1, "c", "k"));
    st("remove", kelv_remove(0, nullptr, "theme"));
    st("prop_remove", kelv_item_prop_set("L1", "rating", nullptr));
    st("bookmark_remove", kelv_bookmark_remove("b1"));
    st("fav_remove", kelv_fav_remove("tok"));
    st("playlist_remove", kelv_playlist_remove("p1"));
    // From here the store is given a new record before each narrower reset: c2 for the container,
    // p2 for the playlists and tok2 for the favourites, as their earlier counterparts have been
    // removed.
    st("set again", kelv_set_str(1, "c2", "x", "y"));
    st("reset_container", kelv_reset_container(1, "c2"));
    st("playlist_add2", kelv_playlist_add("p2", "Two"));
    st("playlists_reset", kelv_playlists_reset());
    st("fav_add2", kelv_fav_add("tok2", "m", "n"));
    st("favourites_reset", kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE));
    st("save2", kelv_save());
    st("reset_scope", kelv_reset_scope(1));
    st("load2", kelv_load());
    st("memory_set_blob", kelv_memory_set_blob(0, nullptr));
    return trace;
}
}  // namespace

class ReentryAll : public StoreTest {};

// The quiet run is the reference. The hostile run makes the same calls, with battery() started
// from each callback, and must give the same results, the same store after each step and the same
// events.
TEST_F(ReentryAll, EveryCallFromEveryCallbackFollowsTheRule) {
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "memory backend" : "host backend");
        Host quiet, hostile;
        hostile.hostile = true;
        std::vector<std::string> want = scenario(quiet, memory);
        std::vector<std::string> got = scenario(hostile, memory);
        EXPECT_TRUE(quiet.violations.empty());
        for (const std::string &v : hostile.violations) ADD_FAILURE() << v;
        // Stops here on a length mismatch, since the loop below indexes both traces. Each entry
        // begins with the step's name, so a failure shows where the runs parted.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
        EXPECT_EQ(hostile.events, quiet.events);
        // Every kind of event was seen, and every callback ran.
        std::map<int, int> kinds;
        for (const Event &e : hostile.events) ++kinds[e.kind];
        EXPECT_GT(kinds[KELV_CHANGE_SET], 0);
        EXPECT_GT(kinds[KELV_CHANGE_REMOVE], 0);
        EXPECT_GT(kinds[KELV_CHANGE_RESET], 0);
        // The counter moves only in make_id, so a value above zero proves that the identifier
        // callback ran.
        EXPECT_GT(hostile.next_id, 0);
        if (!memory) {
            // One blob for each of the two scopes, as host_save files them by scope number.
            EXPECT_EQ(hostile.stored.size(), 2u);
        }
        // Both callbacks read g_host, so they are unregistered before it is cleared and before the
        // two Host objects end with this iteration.
        kelv_set_change_cb(nullptr, nullptr);
        kelv_uuid_set_cb(nullptr, nullptr);
        g_host = nullptr;
    }
}

TEST_F(ReentryAll, ShutdownInsideACallbackLeavesTheCallingOperationWhole) {
    // The outer call finishes on intact state and returns its own text.
    Host host;
    g_host = &host;
    kelv_uuid_set_cb(
        [](void *, char *buf, size_t cap) -> int32_t {
            // Called while the bookmark is only half made: its identifier has not been written
            // yet, so a shutdown that took effect would pull the store out from under the outer
            // call.
            kelv_shutdown();
            kelv_bookmarks_json(nullptr, -1);  // replaces the returned-text slot
            snprintf(buf, cap, "made-inside");
            return 0;
        },
        nullptr);
    kelv_set_change_cb(
        [](void *, int32_t, const char *, const char *key, int32_t) {
            kelv_shutdown();
            kelv_dump_json(1);
            // Checked after the dump has replaced the returned-text slot, so the event key must
            // have its own storage. The null test comes first because a std::string cannot be
            // built from null.
            if (!key || std::string(key) != "made-inside") violation("event key");
        },
        nullptr);
    // The null key makes the library ask the callback above for an identifier. The returned text
    // must still be that identifier, although both callbacks have overwritten the slot in the
    // meantime.
    const char *key = kelv_bookmark_add_point("file", 10, nullptr);
    EXPECT_EQ(s(key), "made-inside");
    EXPECT_EQ(kelv_bookmark_count("file"), 1);
    for (const std::string &v : host.violations) ADD_FAILURE() << v;
    kelv_set_change_cb(nullptr, nullptr);
    kelv_uuid_set_cb(nullptr, nullptr);
    g_host = nullptr;
}
