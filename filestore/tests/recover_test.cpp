// kelvfs_check's report and kelvfs_recover.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fs_fixture.h"
#include "sys.h"

class RecoverTest : public FileStoreTest {
  protected:
    // Generation 2 current ("two"), generation 1 the backup ("one").
    void two_commits() {
        open_store();
        save_both("one");
        save_both("two");
    }
};

TEST_F(RecoverTest, ReportNamesEachProblem) {
    two_commits();
    write_file(path("local.2.json"), "{\"format\":");
    ASSERT_EQ(::unlink(path("roaming.1.json").c_str()), 0);
    kelvfs_report r;
    ASSERT_EQ(kelvfs_check(store_, &r), 1);
    EXPECT_EQ(r.current[0].state, KELVFS_BLOB_DAMAGED);
    EXPECT_STREQ(r.current[0].reason, "not JSON (unexpected end of data at byte 10)");
    EXPECT_EQ(r.current[1].state, KELVFS_BLOB_OK);
    EXPECT_STREQ(r.current[1].reason, "");
    EXPECT_EQ(r.backup[0].state, KELVFS_BLOB_OK);
    EXPECT_EQ(r.backup[1].state, KELVFS_BLOB_MISSING);
    EXPECT_STREQ(r.backup[1].file, "roaming.1.json");
    write_file(path("local.2.json"), blob_with(1, "x"));
    ASSERT_EQ(kelvfs_check(store_, &r), 1);
    EXPECT_STREQ(r.current[0].reason, "blob says scope 'roaming'");
}

// A check takes no lock: when a commit removes a file the record it read
// names, it reads the new record and reports that state, never a file
// missing that no record named missing.
namespace {
std::string g_commit_before;  // the file whose opening a commit comes before
std::function<void()> g_commit;
int commit_before_opening(int dirfd, const char *name, int flags, mode_t mode) {
    if (!g_commit_before.empty() && g_commit_before == name) {
        g_commit_before.clear();
        g_commit();
    }
    return ::openat(dirfd, name, flags, mode);
}
}  // namespace

TEST_F(RecoverTest, ACheckDuringACommitReportsTheStateOfOneRecord) {
    two_commits();
    kelvfs_store *writer = nullptr;
    ASSERT_EQ(kelvfs_open(dir_.c_str(), 0, 0, &writer), KELVFS_OK);
    g_commit = [&] {
        ASSERT_EQ(kelv_set_backend(kelvfs_backend(writer)), KELV_OK);
        save_both("three");
        ASSERT_EQ(kelv_set_backend(kelvfs_backend(store_)), KELV_OK);
    };
    g_commit_before = "local.1.json";  // the backup, which the commit removes
    kelvfs::g_sys.openat = commit_before_opening;
    kelvfs_report r;
    EXPECT_EQ(kelvfs_check(store_, &r), 0);
    kelvfs::reset_sys();
    EXPECT_TRUE(g_commit_before.empty()) << "the backup was not read";
    EXPECT_EQ(r.generation, 3);
    EXPECT_STREQ(r.current[0].file, "local.3.json");
    EXPECT_STREQ(r.backup[0].file, "local.2.json");
    EXPECT_STREQ(r.backup[1].file, "roaming.2.json");
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(r.current[s].state, KELVFS_BLOB_OK) << r.current[s].reason;
        EXPECT_EQ(r.backup[s].state, KELVFS_BLOB_OK) << r.backup[s].reason;
    }
    kelvfs_close(writer);
}

// A hand-edited blob that still loads passes the check and is never
// replaced by an older one.
TEST_F(RecoverTest, AHealthyBlobIsNotRecovered) {
    two_commits();
    write_file(path("local.2.json"), blob_with(0, "edited by hand"));
    auto before = entries(dir_);
    EXPECT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 1);
    EXPECT_EQ(kelvfs_recover(store_, 0), 1);
    EXPECT_EQ(entries(dir_), before);
    EXPECT_EQ(loaded(0), "edited by hand");
}

TEST_F(RecoverTest, RestoresTheBackupAsANewFileAndKeepsTheDamagedOne) {
    two_commits();
    write_file(path("local.2.json"), "garbage");
    EXPECT_EQ(loaded(0), "<error -6>");
    EXPECT_EQ(loaded(1), "two");  // the healthy scope still reads
    ASSERT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 0) << kelvfs_last_error();
    EXPECT_EQ(read_file(path("local.2.json")), "garbage");
    EXPECT_EQ(read_file(path("local.3.json")), read_file(path("local.1.json")));
    kelvfs_report r;
    ASSERT_EQ(kelvfs_check(store_, &r), 0);
    EXPECT_EQ(r.generation, 3);
    EXPECT_STREQ(r.current[0].file, "local.3.json");
    EXPECT_STREQ(r.current[1].file, "roaming.2.json");
    EXPECT_STREQ(r.backup[0].file, "local.1.json");
    ASSERT_EQ(r.kept_count, 1);
    EXPECT_STREQ(r.kept[0], "local.2.json");
    EXPECT_EQ(loaded(0), "one");
    EXPECT_EQ(loaded(1), "two");
    // The kept file stays through later commits; the restored state becomes
    // the backup.
    save_both("three");
    save_both("four");
    EXPECT_EQ(read_file(path("local.2.json")), "garbage");
    ASSERT_EQ(kelvfs_check(store_, &r), 0);
    EXPECT_EQ(r.kept_count, 1);
}

TEST_F(RecoverTest, WithoutABackupNothingChanges) {
    open_store();
    save_both("one");
    write_file(path("roaming.1.json"), "garbage");
    auto before = entries(dir_);
    std::string record = read_file(path("kelv.current"));
    EXPECT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), KELVFS_ERR_NO_BACKUP);
    EXPECT_STREQ(kelvfs_last_error(), "roaming: no backup that passes the check (no backup)");
    EXPECT_EQ(entries(dir_), before);
    EXPECT_EQ(read_file(path("kelv.current")), record);
}

TEST_F(RecoverTest, ADamagedBackupIsNotRestored) {
    two_commits();
    write_file(path("local.2.json"), "garbage");
    write_file(path("local.1.json"), "also garbage");
    std::string record = read_file(path("kelv.current"));
    EXPECT_EQ(kelvfs_recover(store_, 0), KELVFS_ERR_NO_BACKUP);
    EXPECT_STREQ(kelvfs_last_error(),
                 "local: no backup that passes the check (local.1.json: not JSON (unexpected "
                 "character, expected a valid root value at byte 0))");
    EXPECT_EQ(read_file(path("local.2.json")), "garbage");
    EXPECT_EQ(read_file(path("kelv.current")), record);
}

TEST_F(RecoverTest, RecoverInTheEarlierLayoutUsesItsBackupFile) {
    std::filesystem::create_directory(dir_);
    write_file(path("local.json"), "torn");
    write_file(path("local.json.bak"), blob_with(0, "from bak"));
    write_file(path("roaming.json"), blob_with(1, "roaming"));
    open_store();
    ASSERT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 0) << kelvfs_last_error();
    EXPECT_EQ(read_file(path("local.json")), "torn");
    EXPECT_EQ(loaded(0), "from bak");
    EXPECT_EQ(loaded(1), "roaming");
    kelvfs_report r;
    ASSERT_EQ(kelvfs_check(store_, &r), 0);
    EXPECT_STREQ(r.current[0].file, "local.1.json");
    EXPECT_STREQ(r.current[1].file, "roaming.json");
    ASSERT_EQ(r.kept_count, 1);
    EXPECT_STREQ(r.kept[0], "local.json");
}

TEST_F(RecoverTest, RefusedInsideATransaction) {
    two_commits();
    ASSERT_EQ(kelvfs_begin(store_), KELVFS_OK);
    EXPECT_EQ(kelvfs_recover(store_, 0), KELVFS_ERR_STATE);
    EXPECT_EQ(kelvfs_recover(store_, 2), KELVFS_ERR_INVALID_ARG);
    kelvfs_abort(store_);
}

// A store whose record was deleted still holds its blob files: it is never
// read as an empty store, and recover rebuilds the record from the newest
// complete pair that passes the check, the next older one as the backup.
TEST_F(RecoverTest, ALostRecordIsRefusedUntilRecoverRebuildsIt) {
    two_commits();
    close_store();
    ASSERT_EQ(::unlink(path("kelv.current").c_str()), 0);
    open_store();
    const char *why =
        "kelv.current is missing but the directory holds blob files (local.1.json, "
        "local.2.json, roaming.1.json, roaming.2.json): recover rebuilds it from them";
    EXPECT_EQ(loaded(0), "<error -11>");
    EXPECT_STREQ(kelvfs_scope_error(store_, 1, nullptr), why);
    kelvfs_report r;
    EXPECT_EQ(kelvfs_check(store_, &r), KELVFS_ERR_NO_RECORD);
    EXPECT_STREQ(kelvfs_last_error(), why);
    EXPECT_STREQ(kelvfs_error_name(KELVFS_ERR_NO_RECORD), "ERR_NO_RECORD");
    EXPECT_EQ(kelvfs_begin(store_), KELVFS_ERR_NO_RECORD);
    // A save never starts a new store beside the old files.
    ASSERT_EQ(kelv_load(), KELV_ERR_BACKEND);
    kelvfs_scope_reset(store_, 0);
    kelvfs_scope_reset(store_, 1);
    EXPECT_EQ(kelv_save(), KELV_ERR_BACKEND);
    EXPECT_FALSE(entries(dir_).count("kelv.current"));

    ASSERT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 0) << kelvfs_last_error();
    ASSERT_EQ(kelvfs_check(store_, &r), 0);
    EXPECT_EQ(r.generation, 2);
    EXPECT_STREQ(r.current[0].file, "local.2.json");
    EXPECT_STREQ(r.current[1].file, "roaming.2.json");
    EXPECT_STREQ(r.backup[0].file, "local.1.json");
    EXPECT_STREQ(r.backup[1].file, "roaming.1.json");
    EXPECT_EQ(r.kept_count, 0);
    EXPECT_EQ(loaded(0), "two");
    EXPECT_EQ(loaded(1), "two");
    save_both("three");
    EXPECT_EQ(entries(dir_).count("local.3.json"), 1u);
    EXPECT_EQ(loaded(1), "three");
}

// A damaged record is moved aside (never deleted); a pair whose blob fails
// the check is passed over and kept, like every blob file the new record
// does not name as current or backup. A generation holding one scope's file
// only (a recover's commit, or a commit cut off after its first file) is not
// a pair: both scopes always come from one commit.
TEST_F(RecoverTest, ADamagedRecordIsRebuiltAndKeptAside) {
    two_commits();
    write_file(path("local.3.json"), blob_with(0, "three"));
    write_file(path("roaming.3.json"), "{\"torn");
    write_file(path("local.9.json"), blob_with(0, "alone"));
    write_file(path("kelv.current"), "kelv-store-record 1\ngeneration 4\nbogus line\n");
    EXPECT_EQ(loaded(0), "<error -8>");

    ASSERT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 0) << kelvfs_last_error();
    EXPECT_EQ(read_file(path("kelv.current.damaged")),
              "kelv-store-record 1\ngeneration 4\nbogus line\n");
    kelvfs_report r;
    ASSERT_EQ(kelvfs_check(store_, &r), 0);
    EXPECT_EQ(r.generation, 9);
    EXPECT_STREQ(r.current[0].file, "local.2.json");
    EXPECT_STREQ(r.current[1].file, "roaming.2.json");
    EXPECT_STREQ(r.backup[0].file, "local.1.json");
    EXPECT_STREQ(r.backup[1].file, "roaming.1.json");
    std::vector<std::string> kept(r.kept, r.kept + r.kept_count);
    EXPECT_EQ(kept, (std::vector<std::string>{"kelv.current.damaged", "local.3.json",
                                              "local.9.json", "roaming.3.json"}));
    EXPECT_EQ(loaded(0), "two");
    // Later commits number above every file and keep what was kept.
    save_both("five");
    save_both("six");
    EXPECT_EQ(loaded(0), "six");
    EXPECT_EQ(entries(dir_).count("local.11.json"), 1u);
    for (const auto &name : kept) EXPECT_EQ(entries(dir_).count(name), 1u) << name;
    // A second damaged record does not replace the first one kept aside.
    write_file(path("kelv.current"), "again");
    ASSERT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 0) << kelvfs_last_error();
    EXPECT_EQ(read_file(path("kelv.current.damaged")),
              "kelv-store-record 1\ngeneration 4\nbogus line\n");
    EXPECT_EQ(read_file(path("kelv.current.damaged.2")), "again");
    EXPECT_EQ(loaded(0), "six");
}

TEST_F(RecoverTest, ALostRecordWithoutAPairThatPassesChangesNothing) {
    open_store();
    save_both("one");
    write_file(path("roaming.1.json"), "garbage");
    write_file(path("kelv.current"), "damaged");
    auto before = entries(dir_);
    EXPECT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), KELVFS_ERR_NO_BACKUP);
    EXPECT_STREQ(kelvfs_last_error(),
                 "kelv.current: no complete pair of blob files passes the check (generation 1: "
                 "roaming.1.json: not JSON (unexpected character, expected a valid root value "
                 "at byte 0))");
    EXPECT_EQ(entries(dir_), before);
    EXPECT_EQ(read_file(path("kelv.current")), "damaged");
}

// Without blob files of its own, a damaged record is rebuilt from what the
// directory holds: the earlier layout's files, or nothing.
TEST_F(RecoverTest, ADamagedRecordBesideNoBlobFilesNamesTheEarlierLayout) {
    std::filesystem::create_directory(dir_);
    write_file(path("local.json"), blob_with(0, "earlier"));
    write_file(path("kelv.current"), "damaged");
    open_store();
    EXPECT_EQ(loaded(0), "<error -8>");
    ASSERT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), 0) << kelvfs_last_error();
    EXPECT_EQ(loaded(0), "earlier");
    EXPECT_EQ(loaded(1), "<absent>");
    kelvfs_report r;
    ASSERT_EQ(kelvfs_check(store_, &r), 0);
    EXPECT_STREQ(r.current[0].file, "local.json");
    ASSERT_EQ(r.kept_count, 1);
    EXPECT_STREQ(r.kept[0], "kelv.current.damaged");
    save_both("new");
    EXPECT_EQ(read_file(path("local.json")), blob_with(0, "earlier"));
    EXPECT_EQ(read_file(path("kelv.current.damaged")), "damaged");
}
