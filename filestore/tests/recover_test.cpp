// kelvfs_check's report and kelvfs_recover.
#include <unistd.h>

#include <filesystem>

#include "fs_fixture.h"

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
