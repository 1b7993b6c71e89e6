// Every system call of a write, failed in turn with EIO, ENOSPC, EACCES and
// a short write: the failure is reported naming the call, both scopes stay
// old or become new together, the backup still loads, nothing stray stays,
// and the next write succeeds.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include "fs_fixture.h"
#include "record.h"
#include "sys_faults.h"

namespace {

struct FaultMode {
    const char *what;
    faults::Mode mode;
    int err;
};

const FaultMode kModes[] = {{"EIO", faults::Mode::kErrno, EIO},
                            {"ENOSPC", faults::Mode::kErrno, ENOSPC},
                            {"EACCES", faults::Mode::kErrno, EACCES},
                            {"short write", faults::Mode::kShortWrite, ENOSPC}};

// The failures a write may outlive: removing a file it no longer names
// (after the commit; the next writer's sweep removes it), closing a
// directory listing or the lock, and being refused to open the blob it
// replaces (that blob is then kept under its name, not made the backup).
bool absorbable(const std::string &call, const FaultMode &mode) {
    return call == "unlinkat" || call == "closedir" || call == "close" ||
           (call == "openat" && mode.err == EACCES && mode.mode == faults::Mode::kErrno);
}

}  // namespace

class FaultSweep : public FileStoreTest {
  protected:
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::function<bool()> op;  // true when it reports success
        std::string old_state, new_state;
        std::function<void()> invariant = [] {};
        // The state after the op succeeded while a blob it read was refused
        // to it (EACCES at open), if that differs from new_state.
        std::string refused_state = "";
    };

    // "<local>|<roaming>" as a new reader sees it: the value of settings/k,
    // "<absent>", or "<bad>" for a scope that does not load.
    std::string state() {
        close_store();
        kelvfs_store *reader = nullptr;
        if (kelvfs_open(dir_.c_str(), KELVFS_OPEN_READ_ONLY, 0, &reader) != KELVFS_OK)
            return "<absent>|<absent>";
        kelv_set_backend(kelvfs_backend(reader));
        kelv_load();
        std::string out;
        for (int32_t scope : {0, 1}) {
            int32_t code = 0;
            kelvfs_scope_error(reader, scope, &code);
            const char *v = nullptr;
            if (code != 0 || kelv_scope_load_failed(scope) == 1)
                out += "<bad>";
            else
                out += kelv_get_str(scope, nullptr, "k", &v) == KELV_OK ? v : "<absent>";
            if (scope == 0) out += "|";
        }
        kelv_shutdown();
        kelvfs_close(reader);
        return out;
    }

    // Files of this component's own patterns that the record does not name.
    std::set<std::string> strays() {
        std::set<std::string> out;
        kelvfs_store *reader = nullptr;
        if (kelvfs_open(dir_.c_str(), KELVFS_OPEN_READ_ONLY, 0, &reader) != KELVFS_OK) return out;
        kelvfs_report report;
        if (kelvfs_check(reader, &report) >= 0) {
            std::set<std::string> named(report.kept, report.kept + report.kept_count);
            for (int s = 0; s < 2; ++s)
                for (const auto &blob : {report.current[s], report.backup[s]})
                    if (blob.file) named.insert(blob.file);
            for (const auto &name : entries(dir_))
                if ((kelvfs::generation_of(name) >= 0 || name == ".kelv.current.tmp") &&
                    !named.count(name))
                    out.insert(name);
        }
        kelvfs_close(reader);
        return out;
    }

    void expect_backups_load(bool current_too) {
        kelvfs_store *reader = nullptr;
        int32_t rc = kelvfs_open(dir_.c_str(), KELVFS_OPEN_READ_ONLY, 0, &reader);
        if (rc == KELVFS_ERR_NOT_FOUND) return;  // the first save never made it
        ASSERT_EQ(rc, KELVFS_OK);
        kelvfs_report report;
        rc = kelvfs_check(reader, &report);
        if (rc == KELVFS_ERR_NO_RECORD || rc == KELVFS_ERR_DAMAGED) {
            // The record a rebuild was to replace is still the one there.
            EXPECT_FALSE(current_too) << kelvfs_last_error();
            kelvfs_close(reader);
            return;
        }
        ASSERT_GE(rc, 0) << kelvfs_last_error();
        for (int s = 0; s < 2; ++s) {
            EXPECT_TRUE(report.backup[s].state == KELVFS_BLOB_OK ||
                        report.backup[s].state == KELVFS_BLOB_ABSENT)
                << report.backup[s].file << ": " << report.backup[s].reason;
            if (current_too) {
                EXPECT_TRUE(report.current[s].state == KELVFS_BLOB_OK)
                    << report.current[s].file << ": " << report.current[s].reason;
            }
        }
        kelvfs_close(reader);
    }

    // Whether another process could take the writers' lock now.
    bool lock_is_free() {
        int fd = ::open(path("kelv.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return true;  // no writer got as far as creating it
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    std::string errors_text() {
        std::string text = kelvfs_last_error();
        for (int32_t scope : {0, 1}) {
            const char *e = store_ ? kelvfs_scope_error(store_, scope, nullptr) : nullptr;
            if (e && *e) text += std::string(" | ") + e;
        }
        return text;
    }

    void expect_names_the_call(const std::string &errors, const faults::Seen &seen, int err) {
        EXPECT_NE(errors.find(std::strerror(err)), std::string::npos) << errors;
        bool named = false;
        for (const auto &word : faults::words_for(seen.call))
            named = named || errors.find(word + " ") != std::string::npos ||
                    errors.find(word + ": ") != std::string::npos;
        EXPECT_TRUE(named) << seen.call << " not named in: " << errors;
    }

    // The two saves every case starts from: "one" is the backup of "two".
    void two_commits() {
        open_store();
        save_both("one");
        save_both("two");
        // Replacements take over mode and owner: make them differ, so that
        // fchmod (and, for root, fchown) are among the calls.
        ::chmod(path("local.2.json").c_str(), 0640);
        if (::geteuid() == 0)
            for (const auto &name : entries(dir_))
                if (::chown(path(name).c_str(), 1234, 1234) != 0) ADD_FAILURE() << name;
        if (::geteuid() == 0 && ::chown(dir_.c_str(), 1234, 1234) != 0) ADD_FAILURE();
        open_store();
    }

    void damage_local() { write_file(path("local.2.json"), "garbage"); }
    void expect_damaged_kept() { EXPECT_EQ(read_file(path("local.2.json")), "garbage"); }

    std::vector<Case> cases() {
        auto set_both = [](const char *value) {
            kelv_set_str(0, nullptr, "k", value);
            kelv_set_str(1, nullptr, "k", value);
        };
        return {
            {"save",
             [&] {
                 two_commits();
                 kelv_load();
                 set_both("three");
             },
             [] { return kelv_save() == KELV_OK; }, "two|two", "three|three"},
            {"transaction", [&] { two_commits(); },
             [&] {
                 if (kelvfs_begin(store_) != KELVFS_OK) return false;
                 if (kelv_load() != KELV_OK) {
                     kelvfs_abort(store_);
                     return false;
                 }
                 set_both("three");
                 if (kelv_save() != KELV_OK) {
                     kelvfs_abort(store_);
                     return false;
                 }
                 return kelvfs_commit(store_) == KELVFS_OK;
             },
             "two|two", "three|three"},
            {"first save in a new directory",
             [&] { dir_ = std::filesystem::path(dir_).parent_path().string() + "/new/store"; },
             [&] {
                 if (kelvfs_open(dir_.c_str(), KELVFS_OPEN_CREATE, 0, &store_) != KELVFS_OK)
                     return false;
                 kelv_set_backend(kelvfs_backend(store_));
                 if (kelv_load() != KELV_OK) return false;
                 set_both("new");
                 return kelv_save() == KELV_OK;
             },
             "<absent>|<absent>", "new|new"},
            {"taking over the earlier layout",
             [&] {
                 std::filesystem::create_directories(dir_);
                 write_file(path("local.json"), blob_with(0, "earlier"));
                 write_file(path("roaming.json"), blob_with(1, "earlier"));
                 open_store();
                 kelv_load();
                 set_both("three");
             },
             [] { return kelv_save() == KELV_OK; }, "earlier|earlier", "three|three",
             [&] { EXPECT_EQ(read_file(path("local.json")), blob_with(0, "earlier")); }},
            {"recover",
             [&] {
                 two_commits();
                 damage_local();
             },
             [&] { return kelvfs_recover(store_, KELVFS_SCOPES_ALL) == KELVFS_OK; }, "<bad>|two",
             "one|two", [&] { expect_damaged_kept(); },
             // A roaming blob it may not open fails the check: restored too.
             "one|one"},
            {"rebuilding a lost record",
             [&] {
                 two_commits();
                 ASSERT_EQ(::unlink(path("kelv.current").c_str()), 0);
             },
             [&] { return kelvfs_recover(store_, KELVFS_SCOPES_ALL) == KELVFS_OK; }, "<bad>|<bad>",
             "two|two", [] {},
             // A blob of the newest pair it may not open fails the check.
             "one|one"},
            {"rebuilding a damaged record",
             [&] {
                 two_commits();
                 write_file(path("kelv.current"), "damaged");
             },
             [&] { return kelvfs_recover(store_, KELVFS_SCOPES_ALL) == KELVFS_OK; }, "<bad>|<bad>",
             "two|two",
             [&] {
                 // Never deleted: in its place, or kept aside.
                 EXPECT_TRUE(read_file(path("kelv.current")) == "damaged" ||
                             read_file(path("kelv.current.damaged")) == "damaged");
             },
             "one|one"},
            {"reset of an unreadable scope",
             [&] {
                 two_commits();
                 damage_local();
                 kelv_load();
                 kelv_arm_destructive(1);
                 kelv_reset_scope(0);
                 kelv_set_str(0, nullptr, "k", "reset");
             },
             [] { return kelv_save() == KELV_OK; }, "<bad>|two", "reset|two",
             [&] { expect_damaged_kept(); }},
        };
    }

    // Runs one case with call k failing; false once k is past its last call.
    bool run(const Case &c, const FaultMode &mode, long k) {
        std::string base = dir_;
        c.setup();
        faults::install({k, mode.mode, mode.err});
        bool ok = c.op();
        faults::Seen seen = faults::uninstall();
        std::string errors = errors_text();
        if (!seen.injected) {
            close_store();
            dir_ = base;
            std::filesystem::remove_all(std::filesystem::path(dir_).parent_path() / "new");
            std::filesystem::remove_all(dir_);
            if (seen.calls >= k) return true;  // a short write's run at another call
            EXPECT_TRUE(ok) << "without a failure: " << errors;
            return false;
        }
        ++runs_;
        sites_.insert(seen.site);
        SCOPED_TRACE("call " + std::to_string(k) + " (" + seen.call + ")");
        if (ok) {
            EXPECT_TRUE(absorbable(seen.call, mode)) << "a failure went unreported";
        }
        if (!ok) {
            ++reported_;
            expect_names_the_call(errors, seen, mode.err);
        }
        std::string now = state();
        bool refused = ok && seen.call == "openat" && mode.err == EACCES &&
                       !c.refused_state.empty() && now == c.refused_state;
        EXPECT_TRUE(now == c.old_state || now == c.new_state || refused) << now;
        if (ok && !refused) {
            EXPECT_EQ(now, c.new_state) << "success must mean the new state";
        } else if (now == c.new_state) {
            EXPECT_NE(errors.find("may not survive a power loss"), std::string::npos) << errors;
        }
        expect_backups_load(now == c.new_state || refused);
        // Past the commit point with the directory's flush failed, the files
        // the old record named stay (a power loss may bring it back) until
        // the next writer's sweep.
        if (!ok && errors.find("may not survive a power loss") == std::string::npos) {
            EXPECT_EQ(strays(), std::set<std::string>{});
        }
        c.invariant();
        expect_next_write_goes_through(c);
        dir_ = base;
        std::filesystem::remove_all(std::filesystem::path(dir_).parent_path() / "new");
        std::filesystem::remove_all(dir_);
        return !HasFailure();
    }

    // After a failed or interrupted operation, the store takes the next
    // write and keeps nothing stray.
    void expect_next_write_goes_through(const Case &c) {
        open_store();
        EXPECT_GE(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 0) << kelvfs_last_error();
        save_both("after");
        EXPECT_EQ(state(), "after|after");
        EXPECT_EQ(strays(), std::set<std::string>{});
        c.invariant();
    }

    // Runs one case in a child stopped before call k (with unflushed data
    // dropped, or not); false once the child got to the end.
    bool crash_run(const Case &c, long k, bool drop) {
        std::string base = dir_;
        c.setup();
        pid_t pid = ::fork();
        if (pid == 0) {
            faults::install({k, faults::Mode::kCrash, 0, drop});
            bool ok = c.op();
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        bool stopped = WIFEXITED(status) && WEXITSTATUS(status) == faults::kCrashStatus;
        if (!stopped) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            ++runs_;
            SCOPED_TRACE("stopped before call " + std::to_string(k));
            std::string now = state();
            EXPECT_TRUE(now == c.old_state || now == c.new_state) << now;
            expect_backups_load(now == c.new_state);
            c.invariant();
            expect_next_write_goes_through(c);
        }
        close_store();
        dir_ = base;
        std::filesystem::remove_all(std::filesystem::path(dir_).parent_path() / "new");
        std::filesystem::remove_all(dir_);
        return stopped && !HasFailure();
    }

    long runs_ = 0;
    long reported_ = 0;
    std::set<const void *> sites_;
};

TEST_F(FaultSweep, EverySystemCallOfEveryWrite) {
    for (const Case &c : cases()) {
        for (const FaultMode &mode : kModes) {
            SCOPED_TRACE(std::string(c.what) + ", " + mode.what);
            long k = 1;
            while (run(c, mode, k)) ++k;
            ASSERT_FALSE(HasFailure());
            EXPECT_GT(k, 10) << "the write makes system calls";
        }
    }
    std::cout << "system-call sites driven to failure: " << sites_.size() << " (" << runs_
              << " failed calls, " << reported_ << " reported as errors, " << runs_ - reported_
              << " absorbed)" << std::endl;
    RecordProperty("failed_sites", static_cast<int>(sites_.size()));
    RecordProperty("failed_calls", static_cast<int>(runs_));
}

// A crash (or power loss) before any system call of a write: the store
// reopens in the old or the new state, both scopes alike, and takes the next
// write.
TEST_F(FaultSweep, CrashAtEverySystemCallBoundary) {
    for (const Case &c : cases()) {
        for (bool drop : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (drop ? ", unflushed data and renames lost" : ""));
            long k = 1;
            while (crash_run(c, k, drop)) ++k;
            ASSERT_FALSE(HasFailure());
            EXPECT_GT(k, 10);
        }
    }
    std::cout << "crash points driven: " << runs_ << std::endl;
    RecordProperty("crash_points", static_cast<int>(runs_));
}

// A flush of the directory that fails once the record is replaced, then a
// power loss: the rename may be undone, bringing the old record back, so
// the files it names, its backup too, must still be there.
TEST_F(FaultSweep, APowerLossAfterAFailedFlushKeepsWhatTheOldRecordNames) {
    long hits = 0;
    for (long k = 1;; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        two_commits();
        ASSERT_EQ(kelv_load(), KELV_OK);
        ASSERT_EQ(kelv_set_str(0, nullptr, "k", "three"), KELV_OK);
        ASSERT_EQ(kelv_set_str(1, nullptr, "k", "three"), KELV_OK);
        faults::install({k, faults::Mode::kErrno, EIO});
        kelv_save();
        faults::Seen seen = faults::uninstall();
        bool after_the_commit_point =
            errors_text().find("may not survive a power loss") != std::string::npos;
        if (after_the_commit_point) {
            ++hits;
            faults::lose_power();
            std::string now = state();
            EXPECT_TRUE(now == "two|two" || now == "three|three") << now;
            expect_backups_load(true);
        }
        close_store();
        std::filesystem::remove_all(dir_);
        if (!seen.injected || HasFailure()) break;
    }
    EXPECT_EQ(hits, 1) << "one flush of the directory follows the commit point";
}

// Out of memory at any allocation of every write above: it fails and
// leaves the store as it was, with nothing stray, or it succeeds.
TEST_F(FaultSweep, EveryAllocationOfEveryWrite) {
    for (const Case &c : cases()) {
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n));
            std::string base = dir_;
            c.setup();
            faults::fail_allocation(n);
            bool ok = c.op();
            bool injected = faults::allocations_seen() >= n;
            std::string errors = errors_text();
            if (!ok) {
                EXPECT_TRUE(lock_is_free()) << "a failed write still holds the lock";
            }
            std::string now = state();
            if (ok) {
                EXPECT_EQ(now, c.new_state);
            } else {
                EXPECT_NE(errors.find("out of memory"), std::string::npos) << errors;
                EXPECT_EQ(now, c.old_state);
                EXPECT_EQ(strays(), std::set<std::string>{});
            }
            c.invariant();
            dir_ = base;
            std::filesystem::remove_all(std::filesystem::path(dir_).parent_path() / "new");
            std::filesystem::remove_all(dir_);
            if (!injected || HasFailure()) break;
        }
        ASSERT_FALSE(HasFailure());
        EXPECT_GT(n, 5) << c.what << " allocates";
    }
}

// The same for a save whose file names are too long to be kept inside a
// std::string: numbered above a kept local.150.json.
TEST_F(FaultSweep, EveryAllocationOfASaveOfLongFileNames) {
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        open_store();
        save_both("one");
        write_file(path("local.150.json"), "kept");
        write_file(path("kelv.current"), "damaged");
        ASSERT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), KELVFS_OK) << kelvfs_last_error();
        ASSERT_EQ(kelv_load(), KELV_OK);
        ASSERT_EQ(kelv_set_str(0, nullptr, "k", "two"), KELV_OK);
        ASSERT_EQ(kelv_set_str(1, nullptr, "k", "two"), KELV_OK);
        faults::fail_allocation(n);
        bool ok = kelv_save() == KELV_OK;
        bool injected = faults::allocations_seen() >= n;
        if (!ok) {
            EXPECT_TRUE(lock_is_free());
        }
        EXPECT_EQ(state(), ok ? "two|two" : "one|one");
        if (!ok) {
            EXPECT_EQ(strays(), std::set<std::string>{});
        }
        std::filesystem::remove_all(dir_);
        if (!injected || HasFailure()) break;
    }
    EXPECT_GT(n, 5) << "the save allocates";
}

// Out of memory at any allocation of a commit: the commit fails and leaves
// the store as it was, or it succeeds; never a record naming files that the
// failure removed. The commit is that of a reset of an unreadable scope,
// which keeps the unreadable file.
TEST_F(FaultSweep, EveryAllocationOfACommit) {
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        two_commits();
        damage_local();
        ASSERT_EQ(kelvfs_begin(store_), KELVFS_OK);
        ASSERT_EQ(kelv_load(), KELV_ERR_SERIALIZE);
        ASSERT_EQ(kelv_arm_destructive(1), KELV_OK);
        ASSERT_EQ(kelv_reset_scope(0), KELV_OK);
        ASSERT_EQ(kelv_set_str(0, nullptr, "k", "three"), KELV_OK);
        ASSERT_EQ(kelv_set_str(1, nullptr, "k", "three"), KELV_OK);
        ASSERT_EQ(kelv_save(), KELV_OK);
        faults::fail_allocation(n);
        int32_t rc = kelvfs_commit(store_);
        bool injected = faults::allocations_seen() >= n;
        std::string errors = kelvfs_last_error();
        std::string now = state();
        if (rc == KELVFS_OK) {
            EXPECT_EQ(now, "three|three");
        } else {
            EXPECT_EQ(rc, KELVFS_ERR_OOM) << errors;
            EXPECT_EQ(now, "<bad>|two");
            EXPECT_EQ(strays(), std::set<std::string>{});
        }
        expect_backups_load(rc == KELVFS_OK);
        expect_damaged_kept();
        std::filesystem::remove_all(dir_);
        if (!injected || HasFailure()) break;
    }
    EXPECT_GT(n, 5) << "the commit allocates";
}

// Out of memory at any allocation of a load: the scope counts as not read,
// so that a host going on regardless cannot save over its blob unread; and
// no failure escapes the backend's callbacks.
TEST_F(FaultSweep, EveryAllocationOfALoad) {
    const struct {
        const char *what;
        const char *record;  // replaces kelv.current when not NULL
        const char *state;
    } kStores[] = {{"a sound store", nullptr, "two|two"},
                   {"a damaged record", "kelv-store-record 2\nbogus\n", "<bad>|<bad>"}};
    for (const auto &store : kStores) {
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(store.what) + ", allocation " + std::to_string(n));
            two_commits();
            if (store.record) write_file(path("kelv.current"), store.record);
            faults::fail_allocation(n);
            int32_t rc = kelv_load();
            bool injected = faults::allocations_seen() >= n;
            ASSERT_EQ(kelv_set_str(0, nullptr, "other", "x"), KELV_OK);
            ASSERT_EQ(kelv_set_str(1, nullptr, "other", "x"), KELV_OK);
            int32_t saved = kelv_save();
            if (rc != KELV_OK) {
                EXPECT_EQ(saved, KELV_ERR_BACKEND);
            }
            EXPECT_EQ(state(), store.state);
            std::filesystem::remove_all(dir_);
            if (!injected || HasFailure()) break;
        }
        EXPECT_GT(n, 5) << "the load allocates";
    }
}
