// Allocation failure everywhere: every exported function that allocates, in
// three store states (empty, populated, after a refused LOCAL blob), with
// allocation 1, 2, 3, ... made to fail in turn, once (mode 0) and from then on
// (mode 1). After each failure: the documented code and message, the store
// exactly as before (containers, records, both dumps, statistics, memory
// blobs, the schema), no event, and no block left once the library shuts
// down. The few operations that keep partial work on purpose are checked
// against what they may keep:
//  - kelv_migration_apply and kelv_migration_resolve_on_open keep the copies
//    made before; applying again completes the work exactly;
//  - kelv_load settles each scope on its own, so LOCAL may be replaced while
//    ROAMING ran out of memory, and the other way round;
//  - kelv_save hands LOCAL to the backend before ROAMING, so a failed
//    ROAMING save (the memory backend's copy) leaves LOCAL saved;
//  - kelv_memory_set_blob releases the old blob before copying the new one.
#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "support/harness.h"

// Weak, so the test still links when nothing defines these two; their address is then null and
// must be tested before a call.
extern "C" __attribute__((weak)) long kelvtest_failed_sites(void);
extern "C" __attribute__((weak)) const void *kelvtest_failed_site(long i);

namespace {
// The settings differ in type, scope and default. populate() stores values for Theme and Vol but
// none for Flag, which has no default either, so reading Flag takes another path than reading Vol.
const char *const kManifest =
    R"({"settings":[{"name":"Theme","key":"theme","type":"string","container":"settings","default":"light"},)"
    R"({"name":"Vol","key":"vol","type":"f64","container":"prefs","roaming":true,"default":0.5},)"
    R"({"name":"Flag","key":"flag","type":"bool","container":"settings","stored_as":"string"}]})";
// Loaded over kManifest by the kelv_schema_load operation. When that load fails, observe_all()
// must still show the former schema. The default here is a nested array, not a plain value.
const char *const kManifest2 =
    R"({"settings":[{"name":"Other","key":"o","type":"i64","container":"c","default":[1,{"a":2}]}]})";
// populate() stores records under both L1 and f2, which is what ties this listing to the populated
// store.
const char *const kListing =
    R"([{"items":[{"name":"L1","id":"N1","legacy_id":"L1","delay_v2":"D1"},{"name":"f2","id":"N2","legacy_id":"f2"}]}])";

// FailedLoad is built on top of Populated: the same store, followed by a load in which the LOCAL
// blob is refused.
enum class State { Empty, Populated, FailedLoad };
const char *state_name(State s) {
    return s == State::Empty ? "empty" : s == State::Populated ? "populated" : "failed load";
}

// The populated store. Each call is checked: a sweep that ran against some
// other store would prove nothing.
void populate() {
    ASSERT_EQ(kelv_set_str(0, nullptr, "theme", "dark"), KELV_OK);
    ASSERT_EQ(kelv_set_i64(0, "delayContainer", "L1", 5), KELV_OK);
    ASSERT_EQ(kelv_set_bool(1, "prefs", "on", 1), KELV_OK);
    ASSERT_EQ(kelv_set_f64(1, "prefs", "vol", 0.25), KELV_OK);
    ASSERT_EQ(kelv_set_str(1, "prefs", "voice", "low"), KELV_OK);
    ASSERT_EQ(kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", "L1", 42), KELV_OK);
    ASSERT_EQ(kelv_set_str(1, "LASTPLAYBACKFILENAME", "L1", "a.mp3"), KELV_OK);
    // Two playlists and two members of p1 are needed, because the operations ask for playlist 1
    // and for member 1 of p1, counted from 0.
    ASSERT_EQ(kelv_playlist_add("p1", "Road"), KELV_OK);
    ASSERT_EQ(kelv_playlist_add("p2", "Work"), KELV_OK);
    ASSERT_EQ(kelv_playlist_assign("f1", "p1"), KELV_OK);
    ASSERT_EQ(kelv_playlist_assign("f2", "p1"), KELV_OK);
    // The keys are given by the caller, so the operations can name b1 and b2. L1 gets two
    // bookmarks because kelv_bookmark_key is asked for its index 1.
    ASSERT_STREQ(kelv_bookmark_add_point("L1", 1500, "b1"), "b1");
    ASSERT_STREQ(kelv_bookmark_add_ab("L1", 10, 20, "b2"), "b2");
    ASSERT_STREQ(kelv_bookmark_add_point("f2", 5, "b3"), "b3");
    ASSERT_EQ(kelv_fav_add("tok", "meta", "Name"), KELV_OK);
    ASSERT_EQ(kelv_item_prop_set("L1", "rating", "5"), KELV_OK);
    ASSERT_EQ(kelv_item_prop_set("L1", "seen", "yes"), KELV_OK);
}

// Starts every run from the same store, with the injection off.
void setup(State st) {
    // Switched off first, or a failure still armed from the run before could hit the shutdown and
    // the calls that rebuild the store.
    kelvtest_fail_alloc(0, 0);
    kelv_shutdown();
    kelv_warnings_clear();
    // Generated keys come from a counter that restarts at the same number, so two runs that ask
    // for equally many keys get the same ones and their dumps can be compared as text.
    ASSERT_EQ(kelv_uuid_use_counter(100), KELV_OK);
    ASSERT_EQ(kelv_use_memory_backend(), KELV_OK);
    // Without arming, the reset and clear operations would refuse to run and their allocations
    // would not be reached.
    ASSERT_EQ(kelv_arm_destructive(1), KELV_OK);
    if (st == State::Empty) return;
    // An ASSERT inside populate() only leaves populate(), so this wrapper is what stops setup as
    // well.
    ASSERT_NO_FATAL_FAILURE(populate());
    ASSERT_EQ(kelv_schema_load(kManifest), KELV_OK);
    // Gives both scopes a stored blob, so that a later kelv_load has something to read and the
    // memory blobs have contents to compare.
    ASSERT_EQ(kelv_save(), KELV_OK);
    if (st == State::FailedLoad) {
        // not in the stored blob
        ASSERT_EQ(kelv_set_str(1, "prefs", "unsaved", "x"), KELV_OK);
        // Version 2 differs from kBlobVersion, which is 1, so the blob is refused as a whole.
        ASSERT_EQ(kelv_memory_set_blob(0, "{\"format\":\"quintrel-item-store\",\"version\":2}"),
                  KELV_OK);
        // LOCAL keeps its live contents and is marked as failed. ROAMING still loads from the blob
        // saved above, which drops the unsaved value again.
        ASSERT_EQ(kelv_load(), KELV_ERR_SERIALIZE);
        ASSERT_EQ(kelv_scope_load_failed(0), 1);
    }
}

// Everything a host can observe, the schema included.
std::string observe_all() {
    std::ostringstream out;
    out << observe_store();
    out << "schema " << kelv_schema_count() << "\n";
    for (int32_t i = 0; i < kelv_schema_count(); ++i) {
        // Copied before the other queries run, because the name is passed back to
        // kelv_setting_get_json at the end of the line.
        std::string name = s(kelv_schema_name(i));
        out << name << "|" << s(kelv_schema_key(i)) << "|" << s(kelv_schema_type(i)) << "|"
            << s(kelv_schema_container(i)) << "|" << kelv_schema_is_roaming(i) << "|"
            << s(kelv_schema_default_json(i)) << "|" << s(kelv_setting_get_json(name.c_str()))
            << "\n";
    }
    out << "failed " << kelv_scope_load_failed(0) << kelv_scope_load_failed(1) << "\n";
    return out.str();
}

std::string dump_of(int32_t scope) { return s(kelv_dump_json(scope)); }

// The ROAMING dump with its bookmarks as a sorted list of (file, type,
// times): bookmark keys made during a retried migration differ from those of
// a single run, which is no difference a migration promises.
std::string dump_without_bookmark_keys(int32_t scope) {
    std::string d = dump_of(scope);
    size_t at = d.find("\"bookmarks\":{");
    if (at == std::string::npos) return d;
    // The first "}}" after the start is the brace of the last bookmark followed by that of the
    // whole section. This relies on bookmark records holding no nested objects.
    size_t end = d.find("}}", at);
    std::vector<std::string> recs;
    // Each record is cut from its "file" member up to its closing brace, which leaves out the key
    // in front of it: "b1":{"file":"L1",...} becomes "file":"L1",...
    for (size_t p = d.find("\"file\"", at); p != std::string::npos && p < end + 1;
         p = d.find("\"file\"", p + 1))
        recs.push_back(d.substr(p, d.find('}', p) - p));
    // Sorted so that the order in which the bookmarks were made does not count either.
    std::sort(recs.begin(), recs.end());
    std::string joined;
    for (auto &r : recs) joined += r + ";";
    // end + 2 skips both closing braces, so the text around the bookmarks section is kept and
    // still compared.
    return d.substr(0, at) + joined + d.substr(end + 2);
}

// Names the operations that may leave partial work and so picks the case in check_partial. None is
// the strict one: no event and a store that looks exactly as before.
enum class Partial { None, Migration, Load, Save, MemSet };

// One call to sweep, with the messages a failed run may leave. A list that contains "" accepts a
// failure that recorded no error.
struct Op {
    const char *name;
    std::function<int32_t()> run;       // a status, or text_result of a text result
    std::vector<std::string> messages;  // allowed after a failure
    Partial partial = Partial::None;
};

// The memory backend copies the blob when it saves, so lack of memory there surfaces as a failed
// backend save. Other messages, the empty one included, stand for KELV_ERR_OOM.
int32_t code_of(const std::string &msg) {
    if (msg.find("backend save failed") != std::string::npos) return KELV_ERR_BACKEND;
    return KELV_ERR_OOM;
}

// The plan is copied into the lambda that applies it, so the list does not depend on the caller's
// string.
std::vector<Op> operations(const std::string &plan) {
    const std::vector<std::string> oom = {"out of memory"};
    const std::vector<std::string> read = {"", "out of memory"};  // text queries
    const std::vector<std::string> quiet = {""};                  // queries that record nothing
    return {
        {"kelv_set_str", [] { return kelv_set_str(0, nullptr, "theme", "light"); }, oom},
        {"kelv_set_str new container", [] { return kelv_set_str(1, "new", "k", "v"); }, oom},
        {"kelv_set_i64", [] { return kelv_set_i64(1, "prefs", "n", 7); }, oom},
        {"kelv_set_f64", [] { return kelv_set_f64(1, "prefs", "vol", 0.75); }, oom},
        {"kelv_set_bool", [] { return kelv_set_bool(0, "b", "k", 1); }, oom},
        {"kelv_delay_set", [] { return kelv_delay_set("L2", -3); }, oom},
        {"kelv_get_str",
         [] {
             // The text is dropped; only the status matters, since the sweep judges the code, the
             // message and the state of the store.
             const char *v;
             return kelv_get_str(0, nullptr, "theme", &v);
         },
         oom},
        {"kelv_key_at", [] { return text_result(kelv_key_at(1, "prefs", 1)); }, quiet},
        {"kelv_container_at", [] { return text_result(kelv_container_at(1, 0)); }, quiet},
        {"kelv_clear_where", [] { return kelv_clear_where(1, "prefs", "v"); }, oom},
        {"kelv_clear_where all", [] { return kelv_clear_where(1, "prefs", "o"); }, oom},
        {"kelv_reset_scope", [] { return kelv_reset_scope(1); }, oom},
        {"kelv_reset_container", [] { return kelv_reset_container(1, "prefs"); }, oom},
        {"kelv_playlists_reset", [] { return kelv_playlists_reset(); }, oom},
        {"kelv_favourites_reset",
         [] { return kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE); }, oom},
        {"kelv_remove", [] { return kelv_remove(1, "prefs", "on"); }, oom},
        {"kelv_playlist_add", [] { return kelv_playlist_add("p3", "New"); }, oom},
        {"kelv_playlist_add rename", [] { return kelv_playlist_add("p1", "Renamed"); }, oom},
        {"kelv_playlist_new", [] { return text_result(kelv_playlist_new("Fresh")); }, oom},
        {"kelv_playlist_remove", [] { return kelv_playlist_remove("p1"); }, oom},
        {"kelv_playlist_id", [] { return text_result(kelv_playlist_id(1)); }, read},
        {"kelv_playlist_name", [] { return text_result(kelv_playlist_name("p1")); }, read},
        {"kelv_playlist_assign", [] { return kelv_playlist_assign("f3", "p2"); }, oom},
        {"kelv_playlist_assign move", [] { return kelv_playlist_assign("f1", "p2"); }, oom},
        {"kelv_playlist_unassign", [] { return kelv_playlist_unassign("f1"); }, oom},
        {"kelv_playlist_of", [] { return text_result(kelv_playlist_of("f1")); }, read},
        {"kelv_playlist_member", [] { return text_result(kelv_playlist_member("p1", 1)); }, read},
        {"kelv_playlist_token", [] { return text_result(kelv_playlist_token("f1", "p1")); }, oom},
        {"kelv_bookmark_add_point",
         [] { return text_result(kelv_bookmark_add_point("f9", 1, nullptr)); }, oom},
        {"kelv_bookmark_add_point replace",
         [] { return text_result(kelv_bookmark_add_point("f2", 7, "b1")); }, oom},
        {"kelv_bookmark_add_ab", [] { return text_result(kelv_bookmark_add_ab("L1", 1, 2, "b9")); },
         oom},
        {"kelv_bookmark_remove", [] { return kelv_bookmark_remove("b2"); }, oom},
        {"kelv_bookmark_key", [] { return text_result(kelv_bookmark_key("L1", 1)); }, read},
        {"kelv_bookmark_file", [] { return text_result(kelv_bookmark_file("b1")); }, read},
        {"kelv_bookmark_label",
         [] { return text_result(kelv_bookmark_label("b2", "HH:mm:ss.fff")); }, oom},
        {"kelv_bookmarks_json", [] { return text_result(kelv_bookmarks_json(nullptr, -1)); }, oom},
        {"kelv_bookmarks_json file", [] { return text_result(kelv_bookmarks_json("L1", 0)); }, oom},
        {"kelv_fav_add", [] { return kelv_fav_add("tok2", "m", "n"); }, oom},
        {"kelv_fav_add replace", [] { return kelv_fav_add("tok", "m2", nullptr); }, oom},
        {"kelv_fav_remove", [] { return kelv_fav_remove("tok"); }, oom},
        {"kelv_fav_resolve", [] { return text_result(kelv_fav_resolve("tok")); }, read},
        {"kelv_fav_token", [] { return text_result(kelv_fav_token(0)); }, read},
        {"kelv_fav_metadata", [] { return text_result(kelv_fav_metadata(0)); }, read},
        {"kelv_fav_display_name", [] { return text_result(kelv_fav_display_name(0)); }, read},
        {"kelv_item_hash_key", [] { return text_result(kelv_item_hash_key("a", "b", 7)); }, oom},
        {"kelv_item_prop_set", [] { return kelv_item_prop_set("L1", "rating", "4"); }, oom},
        {"kelv_item_prop_set new item", [] { return kelv_item_prop_set("new", "p", "v"); }, oom},
        {"kelv_item_prop_set remove", [] { return kelv_item_prop_set("L1", "seen", nullptr); },
         oom},
        {"kelv_item_prop_get", [] { return text_result(kelv_item_prop_get("L1", "rating")); },
         read},
        {"kelv_memory_blob", [] { return text_result(kelv_memory_blob(1)); }, read},
        {"kelv_memory_set_blob", [] { return kelv_memory_set_blob(1, "{}"); }, oom,
         Partial::MemSet},
        {"kelv_load",
         [] { return kelv_load(); },
         {"out of memory while loading local", "out of memory while loading roaming"},
         Partial::Load},
        {"kelv_save",
         [] { return kelv_save(); },
         {"out of memory", "local: backend save failed", "roaming: backend save failed"},
         Partial::Save},
        {"kelv_dump_json local", [] { return text_result(kelv_dump_json(0)); }, oom},
        {"kelv_dump_json roaming", [] { return text_result(kelv_dump_json(1)); }, oom},
        {"kelv_stats_json", [] { return text_result(kelv_stats_json()); }, quiet},
        {"kelv_schema_load", [] { return kelv_schema_load(kManifest2); }, oom},
        {"kelv_schema_name", [] { return text_result(kelv_schema_name(0)); }, quiet},
        {"kelv_schema_default_json", [] { return text_result(kelv_schema_default_json(1)); },
         quiet},
        {"kelv_setting_get_json", [] { return text_result(kelv_setting_get_json("Vol")); }, oom},
        {"kelv_setting_get_json default", [] { return text_result(kelv_setting_get_json("Flag")); },
         oom},
        {"kelv_setting_set_json", [] { return kelv_setting_set_json("Vol", "2.5"); }, oom},
        {"kelv_setting_set_json bool", [] { return kelv_setting_set_json("Flag", "true"); }, oom},
        {"kelv_migration_plan",
         [] { return text_result(kelv_migration_plan(kListing)); },
         {"out of memory while planning", "out of memory"}},
        {"kelv_migration_apply",
         [plan] { return kelv_migration_apply(plan.c_str()); },
         {"out of memory", "out of memory writing the migration marker"},
         Partial::Migration},
        {"kelv_migration_resolve_on_open",
         [] { return kelv_migration_resolve_on_open("L1", "N7"); }, oom, Partial::Migration},
        {"kelv_migration_version", [] { return kelv_migration_version(); }, oom},
    };
}

// The observed text serves the strict comparison. Dumps, blobs and flags are also kept per scope,
// because a partial operation may change one scope and not the other.
struct Baseline {
    std::string observed;
    std::string dumps[2];
    std::string mem[2];
    int32_t load_failed[2];
};

Baseline take_baseline() {
    Baseline b;
    b.observed = observe_all();
    for (int32_t sc = 0; sc < 2; ++sc) {
        b.dumps[sc] = dump_of(sc);
        b.mem[sc] = s(kelv_memory_blob(sc));
        b.load_failed[sc] = kelv_scope_load_failed(sc);
    }
    return b;
}

// What a run without any failure leaves behind.
Baseline outcome_of(const Op &op, State st) {
    // setup() leaves the injection off, so the operation runs undisturbed and the result shows
    // what complete work looks like.
    setup(st);
    op.run();
    return take_baseline();
}

class SweepAll : public StoreTest {
  protected:
    // runs also counts the last run of each sweep, in which nothing failed; failures does not.
    long runs = 0, failures = 0;

    // Checks what an operation that keeps partial work left after a failure.
    void check_partial(const Op &op, State st, const Baseline &before, const Baseline &full,
                       const EventLog &log) {
        switch (op.partial) {
            case Partial::Migration: {
                // Copies made before the failure have already sent their events, so events are
                // allowed here, but only those of a value being set.
                for (const Event &e : log.events) EXPECT_EQ(e.kind, KELV_CHANGE_SET) << e;
                // Running it again completes the work: the same store as one run.
                EXPECT_GE(op.run(), 0) << kelv_last_error();
                for (int32_t sc = 0; sc < 2; ++sc) {
                    std::string again = dump_without_bookmark_keys(sc);
                    setup(st);
                    op.run();
                    EXPECT_EQ(again, dump_without_bookmark_keys(sc)) << "scope " << sc;
                }
                break;
            }
            case Partial::Load:
                EXPECT_TRUE(log.events.empty());
                for (int32_t sc = 0; sc < 2; ++sc) {
                    std::string d = dump_of(sc);
                    // Each scope must be wholly old or wholly new. A mixture would mean that a
                    // half-read blob had reached the live store.
                    EXPECT_TRUE(d == before.dumps[sc] || d == full.dumps[sc])
                        << "scope " << sc << ": " << d;
                    // The flag follows the same rule: lack of memory leaves it alone, and only an
                    // accepted or refused blob settles it.
                    int32_t f = kelv_scope_load_failed(sc);
                    EXPECT_TRUE(f == before.load_failed[sc] || f == full.load_failed[sc]);
                    // Loading only reads from the backend, so the stored blobs must be the same
                    // afterwards.
                    EXPECT_EQ(s(kelv_memory_blob(sc)), before.mem[sc]);
                }
                break;
            case Partial::Save:
                EXPECT_TRUE(log.events.empty());
                for (int32_t sc = 0; sc < 2; ++sc) EXPECT_EQ(dump_of(sc), before.dumps[sc]);
                // ROAMING is saved last, so if something failed its new blob cannot have been
                // stored.
                EXPECT_EQ(s(kelv_memory_blob(1)), before.mem[1]);
                {
                    std::string m0 = s(kelv_memory_blob(0));
                    // The LOCAL blob is the old one if the failure came early, or the complete new
                    // one if only the ROAMING save failed.
                    EXPECT_TRUE(m0 == before.mem[0] || m0 == full.mem[0]);
                }
                break;
            case Partial::MemSet:
                EXPECT_TRUE(log.events.empty());
                // s() gives "(null)" for a NULL text: the old blob was released and no new one
                // took its place.
                EXPECT_EQ(s(kelv_memory_blob(1)), "(null)");
                for (int32_t sc = 0; sc < 2; ++sc) EXPECT_EQ(dump_of(sc), before.dumps[sc]);
                // The operation names scope 1, so the blob of scope 0 must be left alone.
                EXPECT_EQ(s(kelv_memory_blob(0)), before.mem[0]);
                break;
            case Partial::None:
                break;
        }
    }

    // Fails allocation nth for nth = 1, 2, 3 and so on, rebuilding the store each time, until a
    // run ends without a failure. An operation that makes three allocations is thus run with the
    // first, second and third failing, and a fourth time untouched, which ends the sweep.
    void sweep(const Op &op, State st, int mode) {
        Baseline full = outcome_of(op, st);
        for (long nth = 1;; ++nth) {
            setup(st);
            // Taken afresh for each run, while the injection is still off, so that it describes
            // exactly the store the operation is about to meet.
            Baseline before = take_baseline();
            int32_t quiet;
            // Otherwise an error left by the baseline queries could be taken for the operation's
            // own message.
            kelv_stable_hash("", &quiet);  // clears the last error, allocates nothing
            EventLog log;
            // Attached after the setup, so the log holds only what the operation sends.
            log.attach();
            // Armed as the last step before the call, so that counting starts with the operation's
            // own allocations.
            kelvtest_fail_alloc(nth, mode);
            int32_t rc = op.run();
            // Message and count are read straight after the call, before the checks below call the
            // library again and can change them.
            std::string msg = kelv_last_error();
            long failed = kelvtest_alloc_failed();
            kelvtest_fail_alloc(0, 0);
            // Detached so that the calls made by the checks, such as a second run of a migration,
            // add nothing to the log.
            kelv_set_change_cb(nullptr, nullptr);
            ++runs;
            // The operation finished with fewer than nth allocations, so there is nothing further
            // to fail. One that allocates nothing in this state stops at its first run.
            if (failed == 0) return;
            ++failures;
            SCOPED_TRACE(std::string(op.name) + ", " + state_name(st) + ", allocation " +
                         std::to_string(nth) + (mode ? " and later" : "") + " failing: rc " +
                         std::to_string(rc) + ", \"" + msg + "\"");
            // The message must match one of the list in full; a part of it is not enough.
            bool allowed =
                std::find(op.messages.begin(), op.messages.end(), msg) != op.messages.end();
            EXPECT_TRUE(allowed) << "message";
            // A negative code is required after a failed allocation. Migrations are left out here;
            // check_partial judges them by running them again.
            if (rc >= 0 && op.partial != Partial::Migration)
                ADD_FAILURE() << "a failed allocation went unreported";
            // A load returns LOCAL's failure and leaves ROAMING's message.
            bool local_refused = op.partial == Partial::Load && rc == KELV_ERR_SERIALIZE &&
                                 before.load_failed[0] && st == State::FailedLoad;
            // In the FailedLoad state LOCAL is refused again with KELV_ERR_SERIALIZE while the
            // message may say that ROAMING ran out of memory. Code and message then speak of
            // different scopes, so they are not compared. kNoText is no library code and is
            // skipped too.
            if (rc < 0 && rc != kNoText && !local_refused) {
                EXPECT_EQ(rc, code_of(msg));
            }
            if (op.partial == Partial::None) {
                EXPECT_TRUE(log.events.empty()) << log.events.size() << " events";
                // Compares the whole visible store as text, so a difference in any part that
                // observe_all() prints shows up here.
                EXPECT_EQ(observe_all(), before.observed);
            } else {
                check_partial(op, st, before, full, log);
            }
            // Nothing leaks: once shut down, the library holds no block.
            kelv_shutdown();
            kelv_warnings_clear();
            EXPECT_EQ(kelvtest_live_blocks(), 0) << "leak";
            // An ASSERT that fails in setup() does not leave this loop, so it is tested here. The
            // bound of 20000 ends a sweep that would otherwise go on forever because each run
            // still has a failure.
            if (::testing::Test::HasFatalFailure() || nth > 20000) return;
        }
    }
};
}  // namespace

// Runs the full product of operations, states and modes. The figures printed at the end show how
// far the sweep reached; they are not checked.
TEST_F(SweepAll, EveryAllocatingFunctionInEveryStateAndBothModes) {
    setup(State::Populated);
    // Planned once, against the populated store. It is plain text, so the same plan is also
    // applied to the empty store and to the one after a failed load.
    std::string plan = s(kelv_migration_plan(kListing));
    ASSERT_NE(plan, "(null)");
    std::vector<Op> ops = operations(plan);
    for (const Op &op : ops)
        for (State st : {State::Empty, State::Populated, State::FailedLoad})
            for (int mode : {0, 1}) sweep(op, st, mode);
    // -1 says that the counting hook is not linked in; the loop below then does no turns.
    long sites = kelvtest_failed_sites ? kelvtest_failed_sites() : -1;
    // Sites inside the library itself, as opposed to inside yyjson.
    long own = 0;
    for (long i = 0; i < sites; ++i) {
        Dl_info info{};
        // dladdr finds which loaded object contains the address. A site it cannot resolve, or one
        // in an object of another name, is not counted as the library's and falls into the
        // remainder printed for yyjson.
        if (kelvtest_failed_site && dladdr(kelvtest_failed_site(i), &info) && info.dli_fname &&
            strstr(info.dli_fname, "kelv-testing"))
            ++own;
    }
    printf(
        "[ sweep    ] %zu operations, %ld runs, %ld failed allocations, %ld distinct sites "
        "(%ld in the library, %ld in yyjson)\n",
        ops.size(), runs, failures, sites, own, sites - own);
    // Puts the number into the test report as well, where it can be read without the printed line.
    RecordProperty("failed_sites", std::to_string(sites));
}
