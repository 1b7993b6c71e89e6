// Allocation failure in every operation of the typed store that allocates:
// each allocation in turn is made to fail (alone, and with all later ones),
// and the call must fail cleanly with the store, events and memory as before.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/numbered.h"

namespace {
// Every setup in the table below reaches this call first, directly or through a helper, so the
// sizes a case relies on count from an empty store and the cases can stand in any order.
void fresh() { kelv_shutdown(); }

// A LOCAL container "c" holding `n` keys k0.. (strings), plus ROAMING "r".
void store_with(int n) {
    // The ASSERT macros in the setup helpers return only from the function they stand in. The test
    // itself carries on, and sweep_all picks the failure up through HasFailure.
    fresh();
    for (int i = 0; i < n; ++i) {
        std::string k = numbered("k", i);
        ASSERT_EQ(kelv_set_str(0, "c", k.c_str(), "old"), 0);
    }
    // The ROAMING entry gives the cases a key that holds a number, for set_str to replace with
    // text, and a container that is the scope's only one, so container_at(1, 0) has a name to
    // return.
    ASSERT_EQ(kelv_set_i64(1, "r", "n", 1), 0);
}

// `count` LOCAL containers c0.., one key each: the next one grows the map.
void containers(int count) {
    // With a count of 8 the names are c0 to c7, so a case that then sets a key in c8 adds the
    // ninth container; 16 and c16 work the same way.
    fresh();
    for (int i = 0; i < count; ++i) ASSERT_EQ(kelv_set_i64(0, numbered("c", i).c_str(), "k", i), 0);
}

// The code and the message are checked together, since a failed allocation has to show in both.
void expect_oom(int32_t rc) {
    EXPECT_EQ(rc, KELV_ERR_OOM);
    EXPECT_EQ(std::string(kelv_last_error()), "out of memory");
}

// This must stay equal to the message that the lookup in plant_error leaves, container name
// included; otherwise the silent checks fail without any change in the query.
constexpr const char *kPlanted = "no container 'planted'";
// Leaves a message that a positional query must not touch.
void plant_error() {
    // The lookup is made only for the message it leaves, so neither its result nor v is read. No
    // setup creates a container of that name.
    int64_t v;
    kelv_get_i64(0, "planted", "k", &v);
}
// For queries that report a failed allocation by their result alone: the message planted before
// the call has to be there afterwards. The operations return an int32_t, so calls that return text
// go through text_result, and kNoText is the result expected here.
void expect_null_silent(int32_t rc) {
    EXPECT_EQ(rc, kNoText);
    EXPECT_EQ(std::string(kelv_last_error()), kPlanted);
}
// For calls that create a record: the result is the same as in the silent check, but the out of
// memory message must have been set.
void expect_null_oom(int32_t rc) {
    EXPECT_EQ(rc, kNoText);
    EXPECT_EQ(std::string(kelv_last_error()), "out of memory");
}

// The 13 bytes are the 12 characters of the identifier and its terminating zero.
int32_t host_id(void *, char *buf, size_t) {
    memcpy(buf, "host-made-id", 13);
    return 0;
}

// Preparation, call and check are kept apart so that the sweep can fail allocations of op alone.
// What setup allocates is not under test, so anything op needs beforehand belongs in setup. The
// check receives what op returned.
struct SweepCase {
    const char *what;
    std::function<void()> setup;
    std::function<int32_t()> op;
    std::function<void(int32_t)> check;
};

std::vector<SweepCase> allocating_operations() {
    return {
        {"set_str replacing a key", [] { store_with(1); },
         [] { return kelv_set_str(0, "c", "k0", "new"); }, expect_oom},
        {"set_str over another type", [] { store_with(2); },
         [] { return kelv_set_str(1, "r", "n", "text"); }, expect_oom},
        {"set_i64 creating the container", [] { store_with(1); },
         [] { return kelv_set_i64(1, "fresh", "k", 1); }, expect_oom},
        {"set_f64 in a fresh scope", [] { fresh(); },
         [] { return kelv_set_f64(0, nullptr, "f", 1.5); }, expect_oom},
        {"set_f64 growing a full container", [] { store_with(8); },
         [] { return kelv_set_f64(0, "c", "k8", 1.5); }, expect_oom},
        {"set_f64 where compaction makes room",
         [] {
             // Eight keys are stored and one is removed, so seven are live and k8 brings the
             // container back to eight. In the case above nothing is removed and k8 is the ninth.
             store_with(8);
             ASSERT_EQ(kelv_remove(0, "c", "k0"), 0);
         },
         [] { return kelv_set_f64(0, "c", "k8", 1.5); }, expect_oom},
        {"set_bool growing the container map", [] { containers(8); },
         [] { return kelv_set_bool(0, "c8", "b", 1); }, expect_oom},
        {"set_bool after the container map grew", [] { containers(16); },
         [] { return kelv_set_bool(0, "c16", "b", 7); }, expect_oom},
        {"delay_set creating delayContainer", [] { fresh(); },
         [] { return kelv_delay_set("movie", 5); }, expect_oom},
        {"delay_set replacing",
         [] {
             // The first call creates the container and the entry, which leaves only the
             // replacement to op.
             fresh();
             ASSERT_EQ(kelv_delay_set("movie", 5), 0);
         },
         [] { return kelv_delay_set("movie", 6); }, expect_oom},
        {"get_str", [] { store_with(2); },
         [] {
             // The pointer starts out non-null so that a failing call which merely leaves it alone
             // is noticed: after a failure it must be null.
             const char *out = "untouched";
             int32_t rc = kelv_get_str(0, "c", "k1", &out);
             EXPECT_TRUE(rc == 0 || out == nullptr);
             return rc;
         },
         expect_oom},
        {"key_at", [] { store_with(3); },
         [] {
             // Planting happens inside op, directly before the query, so this is the message that
             // the check must find again. Position 2 is the last of the three keys.
             plant_error();
             return text_result(kelv_key_at(0, "c", 2));
         },
         expect_null_silent},
        {"container_at", [] { store_with(1); },
         [] {
             plant_error();
             return text_result(kelv_container_at(1, 0));
         },
         expect_null_silent},
        {"counter identifier for a playlist",
         [] {
             // The identifier source is chosen after fresh(), so the case does not depend on what
             // a shutdown does to that choice.
             fresh();
             kelv_uuid_use_counter(0);
         },
         [] { return text_result(kelv_playlist_new("p")); }, expect_null_oom},
        {"host identifier for a playlist",
         [] {
             fresh();
             kelv_uuid_set_cb(host_id, nullptr);
         },
         [] { return text_result(kelv_playlist_new("p")); }, expect_null_oom},
        // First record of its kind: the index maps start empty, so a failure
        // must not leave prepared storage behind in them.
        {"first bookmark in an empty store",
         [] {
             fresh();
             kelv_uuid_use_counter(0);
         },
         [] { return text_result(kelv_bookmark_add_point("f", 5, nullptr)); }, expect_null_oom},
        {"first playlist member",
         [] {
             fresh();
             kelv_playlist_add("p", "n");
         },
         [] { return kelv_playlist_assign("f", "p"); },
         [](int32_t rc) {
             EXPECT_EQ(rc, KELV_ERR_OOM);
             EXPECT_STREQ(kelv_last_error(), "out of memory");
         }},
        // The ninth file or playlist: its index map outgrows the small form
        // while the record map may still fail.
        {"bookmark of a ninth file",
         [] {
             fresh();
             kelv_uuid_use_counter(0);
             for (int i = 0; i < 8; ++i)
                 ASSERT_NE(kelv_bookmark_add_point(numbered("f", i).c_str(), 5, nullptr),
                           nullptr);
         },
         [] { return text_result(kelv_bookmark_add_point("f8", 5, nullptr)); }, expect_null_oom},
        {"member of a ninth playlist",
         [] {
             // All nine playlists exist beforehand, but only p0 to p7 get a member. Assigning f8
             // to p8 is then the first member of the ninth playlist, with no playlist being
             // created in the same call.
             fresh();
             for (int i = 0; i < 9; ++i) {
                 std::string id = numbered("p", i);
                 ASSERT_EQ(kelv_playlist_add(id.c_str(), "n"), KELV_OK);
                 if (i < 8) {
                     ASSERT_EQ(kelv_playlist_assign(numbered("fp", i).c_str(), id.c_str()), KELV_OK);
                 }
             }
         },
         [] { return kelv_playlist_assign("f8", "p8"); }, expect_oom},
    };
}

// Runs every case in both modes; returns false when one failed.
bool sweep_all() {
    for (int mode : {0, 1}) {
        for (const SweepCase &c : allocating_operations()) {
            // Setup, operation and checks are shared between cases, so a failure inside them could
            // not be placed without the case name and the mode.
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
            // The count must be above zero: an operation that allocated nothing would never meet a
            // failure, and its case would pass without testing anything.
            long allocations = sweep_alloc_failures(c.setup, c.op, c.check, {mode});
            EXPECT_GT(allocations, 0) << "the operation allocates";
            // HasFailure covers the whole running test, including failures in setups and checks,
            // so the sweep ends at the first bad case.
            if (::testing::Test::HasFailure()) return false;
        }
    }
    return true;
}
}  // namespace

class AllocSweep : public StoreTest {};

TEST_F(AllocSweep, EveryAllocatingOperationInBothModes) {
    // A sweep that stopped early would give a partial count of sites, so the test ends here in
    // that case.
    ASSERT_TRUE(sweep_all());
    long sites = kelvtest_failed_sites();
    std::cout << "allocation sites driven to failure: " << sites << std::endl;
    RecordProperty("failed_sites", static_cast<int>(sites));
    EXPECT_GT(sites, 0);
}

TEST_F(AllocSweep, ReadsRemovalsAndCountsAllocateNothing) {
    // Several of these calls fail by design, such as reading the text under k0 as a number. Their
    // results are ignored, because only the number of allocations matters here.
    const std::vector<std::pair<const char *, std::function<int32_t()>>> ops = {
        {"remove", [] { return kelv_remove(0, "c", "k1"); }},
        {"remove dropping the container", [] { return kelv_remove(1, "r", "n"); }},
        {"get_i64 mismatch",
         [] {
             int64_t v;
             return kelv_get_i64(0, "c", "k0", &v);
         }},
        {"get_f64",
         [] {
             double v;
             return kelv_get_f64(0, "c", "k0", &v);
         }},
        {"get_bool",
         [] {
             int32_t v;
             return kelv_get_bool(0, "c", "k0", &v);
         }},
        {"type_of", [] { return kelv_type_of(0, "c", "k0"); }},
        {"has", [] { return kelv_has(0, "c", "k0"); }},
        {"key_count", [] { return kelv_key_count(0, "c"); }},
        {"container_count", [] { return kelv_container_count(0); }},
        {"delay_get",
         [] {
             int32_t v;
             return kelv_delay_get("movie", &v);
         }},
        {"stable_hash",
         [] {
             int32_t v;
             return kelv_stable_hash("\xF0\x9F\x98\x80", &v);
         }},
        {"refused set", [] { return kelv_set_str(0, "c", "k", "\xFF"); }},
    };
    for (const auto &[what, op] : ops) {
        SCOPED_TRACE(what);
        // The store is rebuilt for each operation, as the removals change it, and this is done
        // before the allocation hook is armed so that its own allocations are not counted.
        store_with(3);
        kelv_delay_set("movie", 1);
        kelvtest_fail_alloc(1, 1);
        op();
        EXPECT_EQ(kelvtest_alloc_seen(), 0);
        kelvtest_fail_alloc(0, 0);
    }
}

TEST_F(AllocSweep, AFailedStoreLeavesNoEmptyContainerBehind) {
    store_with(1);
    const long live = kelvtest_live_blocks();
    // Allocation 1 is the value record, 2 the new container, 3.. its storage.
    for (long nth = 3;; ++nth) {
        kelvtest_fail_alloc(nth, 0);
        int32_t rc = kelv_set_i64(0, "new", "k", 1);
        long failed = kelvtest_alloc_failed();
        kelvtest_fail_alloc(0, 0);
        // The pass without a failure has really created the container, so it must leave before the
        // checks below, which expect only "c". After the loop the count is 2.
        if (failed == 0) break;
        EXPECT_EQ(rc, KELV_ERR_OOM);
        EXPECT_EQ(kelv_container_count(0), 1) << "allocation " << nth;
        EXPECT_EQ(kelv_key_count(0, "new"), 0);
        EXPECT_EQ(kelvtest_live_blocks(), live);
    }
    EXPECT_EQ(kelv_container_count(0), 2);
}
