// Backends and their calling protocol, load and save, the memory backend,
// dumps and the statistics report.
#include "support/persist_helpers.h"

// Drives the store's C interface through load and save, then checks the return code, the last
// error, the dumps of both scopes and, for host backends, the exact order of callbacks. Scope 0 is
// LOCAL and scope 1 is ROAMING, handled in that order. The host record is scripted before a call
// and read afterwards, so tests that make several calls clear its log in between. Backend choice,
// blobs, failure marks and the last error belong to the library, not to the fixture. The
// statistics tests at the end read the same state as one JSON report.
class Backend : public StoreTest {
  protected:
    using Calls = std::vector<std::string>;
    // Its stored texts, result maps and flags script what the callbacks answer; calls, saved,
    // handed_out and released record what the library did.
    RecordingBackend host;
    // A failed ASSERT here returns only from this helper, so the calling test would run on without
    // its backend.
    void use_host() { ASSERT_EQ(kelv_set_backend(&host.rec), 0); }
    // Takes the text after the report's last colon, so it depends on "backend" being the final
    // member. The result keeps the quotes and the closing brace, as in "memory"} with its quotes.
    static std::string backend_kind() {
        std::string st = s(kelv_stats_json());
        return st.substr(st.rfind(':') + 1);
    }
};

TEST_F(Backend, SelectionChecksTheRecord) {
    EXPECT_EQ(backend_kind(), "\"none\"}");
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    EXPECT_EQ(backend_kind(), "\"memory\"}");
    kelv_backend bad = host.rec;
    // One below the accepted minimum of 40, with both required callbacks still set, so only the
    // size can cause the refusal.
    bad.struct_size = 39;
    kelv_backend no_load = host.rec;
    no_load.load = nullptr;
    kelv_backend no_save = host.rec;
    no_save.save = nullptr;
    for (const kelv_backend *b : {&bad, &no_load, &no_save}) {
        EXPECT_EQ(kelv_set_backend(b), KELV_ERR_INVALID_ARG);
        EXPECT_EQ(last_error(), "backend needs struct_size >= 40, load and save");
        EXPECT_EQ(backend_kind(), "\"memory\"}") << "the active backend stays";
    }
    kelv_backend no_release = host.rec;
    // Release is optional. The host has no stored text here, so the load below never has anything
    // to release.
    no_release.release = nullptr;
    EXPECT_EQ(kelv_set_backend(&no_release), 0);
    // A successful call clears the message left by the three refusals.
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(backend_kind(), "\"host\"}");
    EXPECT_EQ(kelv_load(), 0);
    EXPECT_EQ(host.calls, (Calls{"load 0", "load 1"}));

    EXPECT_EQ(kelv_set_backend(nullptr), 0);
    EXPECT_EQ(backend_kind(), "\"none\"}");
    EXPECT_EQ(kelv_load(), KELV_ERR_NO_BACKEND);
    EXPECT_EQ(last_error(), "no backend: call kelv_set_backend or kelv_use_memory_backend");
    EXPECT_EQ(kelv_save(), KELV_ERR_NO_BACKEND);
    EXPECT_EQ(last_error(), "no backend");
    // Still the two entries from the earlier load: neither refused call reached the deselected
    // host.
    EXPECT_EQ(host.calls.size(), 2u);
}

TEST_F(Backend, MemoryBackendStartsEmptyAndKeepsWhatSaveWrote) {
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    EXPECT_EQ(kelv_load(), 0);
    EXPECT_EQ(kelv_container_count(0), 0) << "nothing stored empties the scope";
    // Loading from an empty backend creates no blob; only a save or an explicit set does.
    EXPECT_EQ(kelv_memory_blob(0), nullptr);
    ASSERT_EQ(kelv_set_str(1, "c", "k", "v"), 0);
    ASSERT_EQ(kelv_save(), 0);
    EXPECT_EQ(s(kelv_memory_blob(0)), dump(0));
    EXPECT_EQ(s(kelv_memory_blob(1)), dump(1));
    // The blobs outlive a switch to a host backend and back.
    use_host();
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    // Changed after the save, so the load must bring back "v" from the blob for the last check to
    // hold.
    ASSERT_EQ(kelv_set_str(1, "c", "k", "changed"), 0);
    ASSERT_EQ(kelv_load(), 0);
    EXPECT_EQ(dump(1), roaming_blob(R"({"c":{"k":{"t":"str","v":"v"}}})"));
}

TEST_F(Backend, MemoryBlobCallsAndTheirRefusals) {
    use_host();  // they work whichever backend is active
    EXPECT_EQ(kelv_memory_set_blob(2, "x"), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "bad scope");
    EXPECT_EQ(kelv_memory_set_blob(-1, "x"), KELV_ERR_INVALID_ARG);
    // The text is stored unparsed. A bad blob is refused only when a load reads it.
    ASSERT_EQ(kelv_memory_set_blob(1, "not checked"), 0);
    EXPECT_EQ(s(kelv_memory_blob(1)), "not checked");
    kelv_set_i64(5, "c", "k", 1);  // leaves a message behind
    const std::string before = last_error();
    EXPECT_EQ(kelv_memory_blob(0), nullptr);
    EXPECT_EQ(kelv_memory_blob(2), nullptr);
    EXPECT_EQ(kelv_memory_blob(-1), nullptr);
    EXPECT_EQ(last_error(), before) << "no message for a bad scope or an absent blob";
    // Null removes the blob, which then reads back as absent and not as an empty text.
    ASSERT_EQ(kelv_memory_set_blob(1, nullptr), 0);
    EXPECT_EQ(kelv_memory_blob(1), nullptr);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(Backend, LoadCallsLoadThenReleaseForEachScope) {
    ASSERT_EQ(kelv_set_i64(1, "c", "k", 1), 0);
    host.stored[0] = local_blob(R"({"c":{"k":{"t":"bool","v":true}}})");
    use_host();
    EXPECT_EQ(kelv_load(), 0);
    // Each text is released before the next scope is loaded. Scope 1 has no text, so there is no
    // "release 1".
    EXPECT_EQ(host.calls, (Calls{"load 0", "release 0", "load 1"}));
    EXPECT_EQ(host.released, host.handed_out);
    EXPECT_EQ(dump(0), host.stored[0]);
    EXPECT_EQ(dump(1), roaming_blob()) << "nothing stored for ROAMING empties it";

    host.calls.clear();
    ASSERT_EQ(kelv_save(), 0);
    EXPECT_EQ(host.calls, (Calls{"save 0", "save 1"}));
    EXPECT_EQ(host.saved[0], dump(0));
    EXPECT_EQ(host.saved[1], dump(1));
}

TEST_F(Backend, ExactlyLenBytesAreRead) {
    const std::string blob = local_blob(R"({"c":{"k":{"t":"i64","v":12}}})");
    // The host reports only the blob's own length. Reading on to the NUL would take in the
    // trailing words and spoil the JSON.
    host.stored[0] = blob + "trailing bytes that are not part of it";
    host.short_len = blob.size();
    use_host();
    EXPECT_EQ(kelv_load(), 0) << last_error();
    EXPECT_EQ(dump(0), blob);
}

TEST_F(Backend, ALengthNoMemoryCouldHoldFailsAsOutOfMemory) {
    // (size_t)-1 is how some hosts say "up to the NUL"; no memory holds
    // that many bytes, so the load fails as it would for want of it.
    ASSERT_EQ(kelv_set_i64(0, "c", "kept", 1), 0);
    const std::string kept = dump(0);
    host.stored[0] = local_blob();
    host.short_len = SIZE_MAX;
    use_host();
    EXPECT_EQ(kelv_load(), KELV_ERR_OOM);
    EXPECT_EQ(last_error(), "out of memory while loading local");
    // LOCAL's failure neither skips the release of its text nor stops ROAMING from being loaded.
    EXPECT_EQ(host.calls, (Calls{"load 0", "release 0", "load 1"}));
    // Unlike a refused blob, running out of memory sets no failure mark, so it does not block a
    // later save.
    EXPECT_EQ(kelv_scope_load_failed(0), 0);
    EXPECT_EQ(dump(0), kept);
}

TEST_F(Backend, RefusedBlobIsReleasedAndBlocksEverySave) {
    ASSERT_EQ(kelv_set_i64(0, "c", "kept", 1), 0);
    const std::string kept = dump(0);
    host.stored[0] = "{not json";
    host.stored[1] = roaming_blob(R"({"r":{"k":{"t":"i64","v":2}}})");
    use_host();
    EXPECT_EQ(kelv_load(), KELV_ERR_SERIALIZE);
    EXPECT_EQ(host.calls, (Calls{"load 0", "release 0", "load 1", "release 1"}));
    EXPECT_EQ(host.released, host.handed_out);
    EXPECT_EQ(kelv_scope_load_failed(0), 1);
    EXPECT_EQ(kelv_scope_load_failed(1), 0);
    EXPECT_EQ(dump(0), kept) << "dumps still work while the scope is marked";
    // Scopes load independently: ROAMING takes its new contents although LOCAL was refused just
    // before.
    EXPECT_EQ(dump(1), host.stored[1]);

    host.calls.clear();
    EXPECT_EQ(kelv_save(), KELV_ERR_SERIALIZE);
    EXPECT_EQ(last_error(),
              "local store failed to load; refusing to overwrite it (D22). Fix it or reset the "
              "scope (armed).");
    EXPECT_TRUE(host.calls.empty()) << "not even ROAMING is saved";

    // A good load clears the mark; a refused ROAMING blob then blocks alike.
    host.stored[0] = local_blob();
    // Well-formed, but it names the wrong scope, so it is refused for ROAMING.
    host.stored[1] = local_blob();
    EXPECT_EQ(kelv_load(), KELV_ERR_SERIALIZE);
    EXPECT_EQ(last_error(), "roaming: blob says scope 'local'");
    EXPECT_EQ(kelv_scope_load_failed(0), 0);
    EXPECT_EQ(kelv_scope_load_failed(1), 1);
    host.calls.clear();
    EXPECT_EQ(kelv_save(), KELV_ERR_SERIALIZE);
    EXPECT_EQ(last_error(),
              "roaming store failed to load; refusing to overwrite it (D22). Fix it or reset the "
              "scope (armed).");
    // LOCAL is good now, yet "save 0" is missing: both marks are checked before the first
    // callback.
    EXPECT_TRUE(host.calls.empty());

    // An armed reset clears the mark too.
    EXPECT_EQ(kelv_reset_scope(1), KELV_ERR_NOT_ARMED);
    // An unarmed reset is refused and must leave the mark in place.
    EXPECT_EQ(kelv_scope_load_failed(1), 1);
    kelv_arm_destructive(1);
    ASSERT_EQ(kelv_reset_scope(1), 0);
    EXPECT_EQ(kelv_scope_load_failed(1), 0);
    EXPECT_EQ(kelv_save(), 0);
    EXPECT_EQ(host.calls, (Calls{"save 0", "save 1"}));
}

TEST_F(Backend, NullDataAndLoadFailures) {
    // Marks LOCAL as failed at the start, so the cases can show that a backend failure does not
    // clear an existing mark.
    host.stored[0] = "[";
    use_host();
    ASSERT_EQ(kelv_load(), KELV_ERR_SERIALIZE);
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    ASSERT_EQ(kelv_set_i64(1, "c", "k", 1), 0);
    const std::string local = dump(0), roaming = dump(1);

    // One scripted load: results maps a scope to the host's return code, and a scope not listed
    // returns 0.
    struct Case {
        std::map<int32_t, int32_t> results;
        bool null_text;
        std::string message;
        Calls calls;
    };
    // ROAMING's stored blob holds what ROAMING holds, so loading it changes
    // nothing visible and LOCAL's message can stay the last one.
    host.stored[1] = roaming;
    // The last failure supplies the message. In the first case both scopes get null data, so
    // ROAMING's text remains; in the second only LOCAL fails, with 7; in the third LOCAL's 2 is
    // replaced by ROAMING's -3.
    const std::vector<Case> cases = {
        {{}, true, "roaming: backend returned NULL data", {"load 0", "load 1"}},
        {{{0, 7}}, false, "local: backend load failed (7)", {"load 0", "load 1", "release 1"}},
        {{{0, 2}, {1, -3}}, false, "roaming: backend load failed (-3)", {"load 0", "load 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        host.calls.clear();
        host.load_result = c.results;
        host.null_text = c.null_text;
        EXPECT_EQ(kelv_load(), KELV_ERR_BACKEND);
        EXPECT_EQ(last_error(), c.message);
        // No release without a text, nor after a result other than 0.
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(kelv_scope_load_failed(0), 1);
        // ROAMING fails in the first and third cases and still gets no mark, since no blob was
        // refused.
        EXPECT_EQ(kelv_scope_load_failed(1), 0);
        EXPECT_EQ(dump(0), local);
        EXPECT_EQ(dump(1), roaming);
    }
    // Nothing stored (1) is no failure: it empties the scope and clears the mark.
    host.calls.clear();
    host.null_text = false;
    // Result 1 wins over the texts still held in host.stored, so both scopes end up empty.
    host.load_result = {{0, 1}, {1, 1}};
    EXPECT_EQ(kelv_load(), 0);
    EXPECT_EQ(host.calls, (Calls{"load 0", "load 1"}));
    EXPECT_EQ(kelv_scope_load_failed(0), 0);
    EXPECT_EQ(dump(0), local_blob());
    EXPECT_EQ(dump(1), roaming_blob());
}

TEST_F(Backend, WhenBothScopesFailLocalsCodeAndRoamingsMessage) {
    host.stored[0] = local_blob();
    host.stored[1] = "nope";
    // LOCAL fails first with 4, which fixes the return code; ROAMING's parse error comes later and
    // replaces only the message.
    host.load_result = {{0, 4}};
    use_host();
    EXPECT_EQ(kelv_load(), KELV_ERR_BACKEND);
    EXPECT_EQ(
        last_error(),
        "roaming: not JSON (invalid literal, expected a valid literal such as 'null' at byte 0)");
    EXPECT_EQ(kelv_scope_load_failed(0), 0);
    EXPECT_EQ(kelv_scope_load_failed(1), 1);
}

TEST_F(Backend, SaveFailures) {
    use_host();
    // On save, 1 is a failure like other non-zero results, whereas on load it means nothing
    // stored.
    host.save_result = {{0, 1}};
    EXPECT_EQ(kelv_save(), KELV_ERR_BACKEND);
    EXPECT_EQ(last_error(), "local: backend save failed");
    EXPECT_EQ(host.calls, (Calls{"save 0"})) << "ROAMING is not saved";
    host.calls.clear();
    host.save_result = {{1, -1}};
    EXPECT_EQ(kelv_save(), KELV_ERR_BACKEND);
    EXPECT_EQ(last_error(), "roaming: backend save failed");
    EXPECT_EQ(host.calls, (Calls{"save 0", "save 1"}));
    // There is no rollback: a failure in the second scope leaves the first one written.
    EXPECT_EQ(host.saved[0], local_blob()) << "LOCAL stays saved";
}

TEST_F(Backend, CallbacksMayReadButNotChangeOrReload) {
    host.stored[0] = local_blob(R"({"c":{"k":{"t":"i64","v":3}}})");
    std::vector<int32_t> inner;
    std::string seen;
    // Acts for scope 0 only, so inner receives exactly five results, in the order of the calls
    // below.
    host.inside_load = [&](int32_t scope) {
        if (scope != 0) return;
        inner.push_back(kelv_load());
        inner.push_back(kelv_save());
        inner.push_back(kelv_memory_set_blob(0, "x"));
        inner.push_back(kelv_set_i64(0, "c", "k", 9));
        // Runs before the host's text is applied, so it sees the scope still empty.
        seen = dump(0);
        inner.push_back(kelv_set_backend(nullptr));  // configuration is allowed
    };
    use_host();
    EXPECT_EQ(kelv_load(), 0);
    const int32_t refused = KELV_ERR_INVALID_ARG;
    EXPECT_EQ(inner, (std::vector<int32_t>{refused, refused, refused, refused, 0}));
    EXPECT_EQ(seen, local_blob());
    // The load that was running finished with the record it started with.
    EXPECT_EQ(host.calls, (Calls{"load 0", "release 0", "load 1"}));
    // The value is 3 from the blob, not the 9 that the callback tried to set.
    EXPECT_EQ(dump(0), host.stored[0]);
    EXPECT_EQ(kelv_memory_blob(0), nullptr);
    EXPECT_EQ(backend_kind(), "\"none\"}");
}

TEST_F(Backend, BadScopeArguments) {
    for (int32_t scope : {2, -1}) {
        EXPECT_EQ(kelv_dump_json(scope), nullptr);
        EXPECT_EQ(last_error(), "bad scope");
        // The result is an error code here, not only 0 or 1, so callers must tell the three
        // outcomes apart.
        EXPECT_EQ(kelv_scope_load_failed(scope), KELV_ERR_INVALID_ARG);
        EXPECT_EQ(last_error(), "bad scope");
    }
}

TEST_F(Backend, ShutdownForgetsBackendAndBlobs) {
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    ASSERT_EQ(kelv_save(), 0);
    kelv_shutdown();
    // A second shutdown in a row must be harmless.
    kelv_shutdown();
    EXPECT_EQ(kelv_memory_blob(0), nullptr);
    // The store can be used again after shutdown and starts empty.
    EXPECT_EQ(dump(0), local_blob());
    EXPECT_EQ(kelv_load(), KELV_ERR_NO_BACKEND);
    EXPECT_EQ(backend_kind(), "\"none\"}");
}

class Stats : public StoreTest {};

TEST_F(Stats, FreshStoreReportsZeros) {
    const std::string zero =
        R"({"containers":0,"keys":0,"playlists":0,"playlist_members":0,"bookmarks":0,)"
        R"("bookmark_files":0,"favourites":0,"items":0,"extra":0,"quarantined":0,)"
        R"("load_failed":false})";
    // The whole report is compared, which fixes member order and spacing as well as the values.
    EXPECT_EQ(s(kelv_stats_json()), R"({"local":)" + zero + R"(,"roaming":)" + zero +
                                        R"(,"armed":false,"backend":"none"})");
}

TEST_F(Stats, CountsFlagsAndTheLastErrorKept) {
    // Fills LOCAL before the load empties it, and the same keys are set again afterwards. The
    // report must then say 3 + 4 = 7 keys; counts that survived the load would give 14.
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(kelv_set_i64(0, "x", k, 1), 0);
    for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(kelv_set_i64(0, "y", k, 1), 0);
    ASSERT_EQ(kelv_memory_set_blob(1, "{}"), 0);
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    ASSERT_EQ(kelv_load(), KELV_ERR_SERIALIZE);  // LOCAL emptied, ROAMING refused
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(kelv_set_i64(0, "x", k, 1), 0);
    for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(kelv_set_i64(0, "y", k, 1), 0);
    kelv_arm_destructive(1);
    // Fails on purpose to leave a message, which building the report must not disturb.
    EXPECT_EQ(kelv_playlist_remove("none"), KELV_ERR_NO_SUCH_KEY);
    const std::string before = last_error();
    const std::string st = s(kelv_stats_json());
    EXPECT_EQ(last_error(), before);
    // The first 24 characters end exactly at the container count, 2 for "x" and "y".
    EXPECT_EQ(st.substr(0, 24), R"({"local":{"containers":2)");
    EXPECT_NE(st.find(R"("keys":7)"), std::string::npos);
    // ROAMING is the last scope in the report, so a load_failed directly before "armed" is
    // ROAMING's.
    EXPECT_NE(st.find(R"("quarantined":0,"load_failed":true},"armed":true,"backend":"memory"})"),
              std::string::npos)
        << st;
}
