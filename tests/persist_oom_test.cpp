// Running out of memory in load, save, dumps, statistics and the memory
// backend: every failure is reported and nothing stored is lost.
#include "support/numbered.h"
#include "support/persist_helpers.h"

// Makes allocations fail at point after point inside one engine call and checks what the caller
// then sees. Most tests hand sweep_alloc_failures a setup that rebuilds the state, the call under
// test, and a check for the failing runs; the last test arms the failures itself. The checks cover
// the return code, the error text, the contents of the scopes, the load-failed flags and, in
// places, the number of live blocks. Setup has to rebuild everything it relies on, since it runs
// again before another attempt.
class PersistOom : public StoreTest {
  protected:
    // Blobs of a store holding every kind of value and record, and a
    // preserved unknown member (no quarantine, so no warnings while loading).
    void make_full_blobs() {
        fill_store();
        ASSERT_EQ(load_blobs(nullptr, nullptr), 0);  // empties both scopes
        fill_store();
        full_local = dump(0);
        // Drops the closing brace of the dump and appends an unknown member, whose text ends with
        // a new closing brace for the root.
        full_roaming = dump(1).substr(0, dump(1).size() - 1) + R"(,"future":{"a":[1,{"b":"c"}]}})";
        kelv_shutdown();
    }
    std::string full_local, full_roaming;
};

TEST_F(PersistOom, LoadFailsWholeAndKeepsTheScopes) {
    make_full_blobs();
    for (int mode : {0, 1}) {
        sweep_alloc_failures(
            [&] {
                kelv_shutdown();
                // In memory already what the blobs hold, so that a scope that
                // did load before the other ran out shows no difference.
                ASSERT_EQ(load_blobs(full_local.c_str(), full_roaming.c_str()), 0);
            },
            [] { return kelv_load(); },
            [](int32_t rc) {
                EXPECT_EQ(rc, KELV_ERR_OOM);
                // Either name may appear, because the failing allocation can fall into the load of
                // the one scope or of the other.
                EXPECT_TRUE(std::string(kelv_last_error()) == "out of memory while loading local" ||
                            std::string(kelv_last_error()) == "out of memory while loading roaming")
                    << kelv_last_error();
                // Running out of memory says nothing about the blob, so it does not set the flag
                // that a malformed blob sets.
                EXPECT_EQ(kelv_scope_load_failed(0), 0);
                EXPECT_EQ(kelv_scope_load_failed(1), 0);
            },
            {mode});
    }
}

TEST_F(PersistOom, LoadBuildingTheListsOfManyNamesFailsWhole) {
    // Names enough that the loader's table of them grows; with every hash
    // the same, it gives way to sorting part way.
    for (const int flat : {0, 1}) {
        SCOPED_TRACE(flat ? "one hash for every name" : "names hashed apart");
        kelvtest_flat_hash(flat);
        ASSERT_EQ(load_blobs(nullptr, nullptr), 0);
        // 400 bookmarks over 200 files give two to a file. 400 members over 150 playlists give
        // three each to p0 to p99 and two each to the rest. From i = 150 on, the playlist is added
        // again under an id that exists, which must also return 0.
        for (int i = 0; i < 400; ++i) {
            const std::string file = numbered("f", i % 200);
            ASSERT_NE(kelv_bookmark_add_point(file.c_str(), i, numbered("b", i).c_str()), nullptr);
            ASSERT_EQ(kelv_playlist_add(numbered("p", i % 150).c_str(), "n"), 0);
            ASSERT_EQ(
                kelv_playlist_assign(numbered("m", i).c_str(), numbered("p", i % 150).c_str()), 0);
        }
        const std::string roaming = dump(1);
        sweep_alloc_failures(
            [&] {
                kelv_shutdown();
                ASSERT_EQ(load_blobs(nullptr, roaming.c_str()), 0);
            },
            [] { return kelv_load(); },
            [](int32_t rc) {
                EXPECT_EQ(rc, KELV_ERR_OOM);
                EXPECT_STREQ(kelv_last_error(), "out of memory while loading roaming");
            });
        // The flat hash stays on until it is switched off, so it is reset before the next round
        // and before later tests.
        kelvtest_flat_hash(0);
        // The checks inside the sweep need not stop this loop, so a failure in the first round
        // ends the test here instead of blurring the second.
        ASSERT_FALSE(HasFailure());
    }
}

TEST_F(PersistOom, LoadKeepsDifferentContentFlagAndReleasesOnce) {
    make_full_blobs();
    for (int32_t scope : {0, 1}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE("scope " + std::to_string(scope) + " mode " + std::to_string(mode));
            RecordingBackend host;
            sweep_alloc_failures(
                [&] {
                    kelv_shutdown();
                    // Assigning a fresh object also replaces rec, so user has to be pointed at
                    // host again before the backend is set.
                    host = RecordingBackend();
                    host.rec.user = &host;
                    host.stored[scope] = "[";
                    ASSERT_EQ(kelv_set_backend(&host.rec), 0);
                    ASSERT_EQ(kelv_load(), KELV_ERR_SERIALIZE);  // marks the scope
                    // Content that the blob does not hold, so that keeping the old scope and
                    // loading the new one cannot look alike.
                    ASSERT_EQ(kelv_set_str(scope, "before", "k", "v"), 0);
                    host.stored[scope] = scope == 0 ? full_local : full_roaming;
                    host.load_result[1 - scope] = 5;  // the other scope fails untouched
                    // The load of "[" above already handed out a buffer; clearing both lists
                    // leaves just those of the load under test.
                    host.handed_out.clear();
                    host.released.clear();
                },
                [] { return kelv_load(); },
                [&](int32_t rc) {
                    // The code comes from the first scope to fail and the message from the last.
                    // With scope 1 under test, local has already failed in the backend with result
                    // 5, so the code is KELV_ERR_BACKEND while the message tells of roaming
                    // running out of memory.
                    EXPECT_EQ(rc, scope == 0 ? KELV_ERR_OOM : KELV_ERR_BACKEND);
                    if (scope == 1) {
                        EXPECT_STREQ(kelv_last_error(), "out of memory while loading roaming");
                    }
                    // Still set from the malformed "[": a load that runs out of memory does not
                    // clear an earlier mark.
                    EXPECT_EQ(kelv_scope_load_failed(scope), 1);
                    // The scope that fails with 5 hands out no buffer, so there is one, and it
                    // must be released exactly once even though the load failed.
                    EXPECT_EQ(host.handed_out.size(), 1u);
                    EXPECT_EQ(host.released, host.handed_out);
                },
                {mode});
            EXPECT_EQ(kelv_scope_load_failed(scope), 0) << "the run without failure loads";
            EXPECT_EQ(dump(scope), scope == 0 ? full_local : full_roaming);
        }
    }
}

// Quarantining records warnings, and a warning that cannot be stored is
// dropped; so here a run may also succeed, but then with the whole blob.
TEST_F(PersistOom, LoadWithQuarantineNeverKeepsPartOfTheBlob) {
    const std::string blob = roaming_blob(
        R"({"c":{"k":{"t":"i64","v":1},"bad":{"t":"x","v":0}}})", R"({"P":{"name":"p"}})",
        R"({"f":"P","g":"Q"})", R"({"b":{"file":"f","type":0,"start_ms":5,"end_ms":1}})",
        R"(,"future":[1,2],"quarantine":[{"path":"a","why":"b","raw":{"x":[null]}},3])");
    kelv_shutdown();
    ASSERT_EQ(load_blob(1, blob), 0);
    const std::string loaded = dump(1);
    // The value of type "x", the dangling member "g" and the bookmark ending at 1 after starting
    // at 5 give one warning each; the two entries already in quarantine account for the other two.
    ASSERT_EQ(kelv_warning_count(), 5);
    for (int mode : {0, 1}) {
        std::string before;
        long live_before = 0;
        sweep_alloc_failures(
            [&] {
                kelv_shutdown();
                kelv_warnings_clear();
                ASSERT_EQ(kelv_set_i64(1, "other", "k", 2), 0);
                ASSERT_EQ(load_blobs(nullptr, blob.c_str()), 0);
                // The load just above replaced the scope, so the extra key is set again; without
                // it the old content would equal the loaded content and the check on before would
                // prove nothing.
                ASSERT_EQ(kelv_set_i64(1, "other", "k", 2), 0);
                kelv_warnings_clear();
                before = dump(1);
                // The same call precedes both counts of live blocks, so whatever it leaves
                // allocated weighs equally in each.
                kelv_item_hash_key("", "", 0);
                live_before = kelvtest_live_blocks();
            },
            [] { return kelv_load(); },
            [&](int32_t rc) {
                // The lost allocation was a warning's: the whole blob is in place and fewer than
                // the five warnings were recorded.
                if (rc == 0) {
                    EXPECT_EQ(dump(1), loaded);
                    EXPECT_LT(kelv_warning_count(), 5);
                    return;
                }
                EXPECT_EQ(rc, KELV_ERR_OOM);
                EXPECT_STREQ(kelv_last_error(), "out of memory while loading roaming");
                EXPECT_EQ(dump(1), before);
                kelv_item_hash_key("", "", 0);
                // Warnings recorded before the load gave up remain, at one block each; anything
                // beyond them would be a leak.
                EXPECT_EQ(kelvtest_live_blocks(), live_before + kelv_warning_count()) << "leak";
            },
            {mode, /*store_may_change=*/true});
    }
}

TEST_F(PersistOom, SaveHandsNothingToTheBackend) {
    const std::string quarantined = local_blob(
        "{}", "{}", "{}", R"(,"x":{"y":[true]},"quarantine":[{"path":"p","why":"w","raw":[1]}])");
    for (int mode : {0, 1}) {
        RecordingBackend host;
        long seen = sweep_alloc_failures(
            [&] {
                kelv_shutdown();
                ASSERT_EQ(load_blob(0, quarantined), 0);
                fill_store();
                host = RecordingBackend();
                host.rec.user = &host;
                ASSERT_EQ(kelv_set_backend(&host.rec), 0);
            },
            [] { return kelv_save(); },
            [&](int32_t rc) {
                EXPECT_EQ(rc, KELV_ERR_OOM);
                EXPECT_STREQ(kelv_last_error(), "out of memory");
                // Holds wherever the failure falls, so the texts of both scopes are ready before
                // the first is handed over. Otherwise a failure on roaming would leave local saved
                // alone.
                EXPECT_TRUE(host.calls.empty());
            },
            {mode});
        EXPECT_GT(seen, 2);
        // After the sweep, host holds what the final, undisturbed save passed on.
        EXPECT_EQ(host.saved[0], dump(0));
        EXPECT_EQ(host.saved[1], dump(1));
    }
}

TEST_F(PersistOom, MemoryBackendSaveKeepsTheOldBlobWhenItCannotCopy) {
    for (int mode : {0, 1}) {
        std::string old0, old1;
        sweep_alloc_failures(
            [&] {
                kelv_shutdown();
                ASSERT_EQ(kelv_use_memory_backend(), 0);
                // Stores the blobs of the still empty store, which are the old ones that a failed
                // save must leave behind.
                ASSERT_EQ(kelv_save(), 0);
                old0 = s(kelv_memory_blob(0));
                old1 = s(kelv_memory_blob(1));
                fill_store();
            },
            [] { return kelv_save(); },
            [&](int32_t rc) {
                const std::string msg = kelv_last_error();
                // True in all three outcomes below: roaming is saved last, and a failed save of
                // local ends the call before it.
                EXPECT_EQ(s(kelv_memory_blob(1)), old1);
                // The code tells where memory ran out: KELV_ERR_OOM while the texts were being
                // made, KELV_ERR_BACKEND while the memory backend was copying one of them.
                if (rc == KELV_ERR_OOM) {
                    EXPECT_EQ(msg, "out of memory");
                    EXPECT_EQ(s(kelv_memory_blob(0)), old0);
                } else if (msg == "local: backend save failed") {
                    EXPECT_EQ(rc, KELV_ERR_BACKEND);
                    EXPECT_EQ(s(kelv_memory_blob(0)), old0);
                } else {
                    EXPECT_EQ(rc, KELV_ERR_BACKEND);
                    EXPECT_EQ(msg, "roaming: backend save failed");
                    EXPECT_EQ(s(kelv_memory_blob(0)), dump(0)) << "LOCAL stays saved";
                }
            },
            {mode, /*store_may_change=*/true});
    }
}

TEST_F(PersistOom, DumpAndStatsReturnNothingRatherThanPart) {
    const std::string quarantined =
        roaming_blob("{}", "{}", "{}", "{}",
                     R"(,"x":{"y":[true]},"quarantine":[{"path":"p","why":"w","raw":[1]}])");
    auto setup = [&] {
        kelv_shutdown();
        ASSERT_EQ(load_blob(1, quarantined), 0);
        fill_store();
    };
    for (int mode : {0, 1}) {
        for (int32_t scope : {0, 1}) {
            sweep_alloc_failures(
                setup, [scope] { return text_result(kelv_dump_json(scope)); },
                [](int32_t rc) {
                    EXPECT_EQ(rc, kNoText);
                    EXPECT_STREQ(kelv_last_error(), "out of memory");
                },
                {mode});
        }
        sweep_alloc_failures(
            setup,
            [] {
                // Scope 7 does not exist, so this call fails and sets the message. Statistics that
                // run out of memory return nothing and leave that message alone, whereas a failed
                // dump sets its own.
                kelv_set_i64(7, "c", "k", 1);  // a message that must survive
                return text_result(kelv_stats_json());
            },
            [](int32_t rc) {
                EXPECT_EQ(rc, kNoText);
                EXPECT_STREQ(kelv_last_error(), "scope must be 0 (LOCAL) or 1 (ROAMING)");
            },
            {mode});
    }
}

TEST_F(PersistOom, MemoryBlobCalls) {
    for (int mode : {0, 1}) {
        sweep_alloc_failures(
            [] {
                kelv_shutdown();
                ASSERT_EQ(kelv_memory_set_blob(0, "old"), 0);
            },
            [] { return kelv_memory_set_blob(0, "new"); },
            [](int32_t rc) {
                // A save through the memory backend keeps the old blob when the copy fails; this
                // call does not, so the sweep is told that the store may change.
                EXPECT_EQ(rc, KELV_ERR_OOM);
                EXPECT_STREQ(kelv_last_error(), "out of memory");
                EXPECT_EQ(kelv_memory_blob(0), nullptr) << "the old blob went first";
            },
            {mode, /*store_may_change=*/true});
        sweep_alloc_failures(
            [] {
                kelv_shutdown();
                ASSERT_EQ(kelv_memory_set_blob(1, "blob"), 0);
            },
            [] { return text_result(kelv_memory_blob(1)); },
            [](int32_t rc) {
                EXPECT_EQ(rc, kNoText);
                EXPECT_STREQ(kelv_last_error(), "out of memory");
            },
            {mode});
    }
}

// A blob of megabytes: the arena's chunk reserved for it and the parser's
// large blocks fail like any other block, and change nothing.
TEST_F(PersistOom, LoadOfABlobOfMegabytes) {
    ASSERT_EQ(load_blobs(nullptr, nullptr), 0);
    const std::string text(1000, 'x');
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(kelv_set_str(0, "big", numbered("k", i).c_str(), text.c_str()), 0);
    const std::string big = dump(0);
    // 3000 values of 1000 characters come to over 3,000,000 bytes, past the 2,097,152 required
    // here.
    ASSERT_GT(big.size(), size_t(2) << 20);
    ASSERT_EQ(load_blobs(nullptr, nullptr), 0);
    ASSERT_EQ(kelv_set_str(0, "small", "k", "v"), 0);
    const std::string before = dump(0);
    ASSERT_EQ(kelv_memory_set_blob(0, big.c_str()), 0);
    const long live = kelvtest_live_blocks();
    // The first allocations of the load are the arena's chunk and the
    // parser's blocks; every later one is a record's.
    for (long nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE(nth);
        kelvtest_fail_alloc(nth, 0);
        EXPECT_EQ(kelv_load(), KELV_ERR_OOM);
        // Switched off before the checks, as dump needs memory itself.
        kelvtest_fail_alloc(0, 0);
        EXPECT_STREQ(kelv_last_error(), "out of memory while loading local");
        EXPECT_EQ(dump(0), before);
        // Equal counts mean that the failed load gave back each block it had obtained.
        EXPECT_EQ(kelvtest_live_blocks(), live);
    }
    // The same blob loads once memory is available, so six failed attempts left nothing behind
    // that hinders a later one.
    ASSERT_EQ(kelv_load(), 0);
    EXPECT_EQ(dump(0), big);
}
