/*
 * Renders the store to text through the public query functions, and uses that text to prove that a
 * refused or failed call changed nothing. Both checkers follow the same path: take a snapshot,
 * attach an EventLog, run the call, detach the log, then compare events and snapshot. The log is a
 * local, so the callback must be detached before the log goes out of scope.
 */
#include "support/harness.h"

#include <sstream>

namespace {
// Leaves exactly one block in the returned-text slot, so that live-block
// counts taken before and after an operation compare.
void normalize_ret_slot() { kelv_item_hash_key("", "", 0); }

void observe_containers(std::ostringstream &out, int32_t scope) {
    int32_t n = kelv_container_count(scope);
    for (int32_t i = 0; i < n; ++i) {
        // Copied at once, because the library keeps one returned text at a time and the next name
        // would replace it.
        std::string c = s(kelv_container_at(scope, i));
        out << "C[" << scope << "]" << c << ":";
        int32_t keys = kelv_key_count(scope, c.c_str());
        for (int32_t k = 0; k < keys; ++k) {
            std::string key = s(kelv_key_at(scope, c.c_str(), k));
            int32_t t = kelv_type_of(scope, c.c_str(), key.c_str());
            out << key << "=" << t << ":";
            const char *sv;
            int64_t iv;
            double dv;
            int32_t bv;
            // The type code picks the getter, and a value is printed only when its getter returned
            // 0, so an unset variable never reaches the snapshot.
            if (t == 1 && kelv_get_str(scope, c.c_str(), key.c_str(), &sv) == 0) out << sv;
            if (t == 2 && kelv_get_i64(scope, c.c_str(), key.c_str(), &iv) == 0) out << iv;
            if (t == 3 && kelv_get_f64(scope, c.c_str(), key.c_str(), &dv) == 0) out << dv;
            if (t == 4 && kelv_get_bool(scope, c.c_str(), key.c_str(), &bv) == 0) out << bv;
            out << ";";
        }
        out << "\n";
    }
}
}  // namespace

std::string observe_store() {
    std::ostringstream out;
    observe_containers(out, 0);
    observe_containers(out, 1);
    // Once persistence is there, the dumps cover the records too.
    for (int32_t scope = 0; scope <= 1; ++scope) {
        const char *d = kelv_dump_json(scope);
        out << "D[" << scope << "]" << s(d) << "\n";
    }
    out << "S" << s(kelv_stats_json()) << "\n";
    out << "M0" << s(kelv_memory_blob(0)) << "\nM1" << s(kelv_memory_blob(1)) << "\n";
    return out.str();
}

void expect_refusals(const std::vector<RefusedCall> &cases,
                     const std::function<std::string()> &snapshot) {
    const std::string before = snapshot();
    for (const RefusedCall &c : cases) {
        SCOPED_TRACE(c.what);
        EventLog log;
        log.attach();
        EXPECT_EQ(c.call(), c.result);
        // Read before snapshot(), since key_count and type_of, which observe_store calls, clear
        // the last error.
        EXPECT_EQ(std::string(kelv_last_error()), c.message);
        EXPECT_TRUE(log.events.empty());
        kelv_set_change_cb(nullptr, nullptr);
        EXPECT_EQ(snapshot(), before);
    }
}

long sweep_alloc_failures(const std::function<void()> &setup, const std::function<int32_t()> &op,
                          const std::function<void(int32_t rc)> &check_failed, SweepOptions opt) {
    for (long nth = 1;; ++nth) {
        setup();
        std::string before = observe_store();
        // The snapshot leaves its own text in the slot, so the slot is settled before counting
        // blocks.
        normalize_ret_slot();
        long live_before = kelvtest_live_blocks();
        EventLog log;
        log.attach();
        kelvtest_fail_alloc(nth, opt.mode);
        int32_t rc = op();
        long failed = kelvtest_alloc_failed();
        long seen = kelvtest_alloc_seen();
        kelvtest_fail_alloc(0, 0);
        kelv_set_change_cb(nullptr, nullptr);
        // An operation with three allocations fails at nth 1, 2 and 3, then completes at nth 4 and
        // returns 3.
        if (failed == 0) return seen;
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failed (mode " +
                     std::to_string(opt.mode) + ")");
        // Runs before the next snapshot, so it can still read the message the operation left.
        check_failed(rc);
        if (!opt.store_may_change) {
            normalize_ret_slot();
            EXPECT_EQ(kelvtest_live_blocks(), live_before) << "leak";
            EXPECT_EQ(log.events.size(), 0u);
            EXPECT_EQ(observe_store(), before);
        }
        // Also true for failures recorded before the sweep began.
        if (::testing::Test::HasFailure()) return -1;
        if (nth > 100000) {
            ADD_FAILURE() << "sweep did not end";
            return -1;
        }
    }
}
