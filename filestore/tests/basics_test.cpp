// Saving, loading and the files a user sees.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "fs_fixture.h"

// The first commit gets generation 1, and the lock file stays after the save. Comparing the full
// listing also shows that no temporary file is left.
TEST_F(FileStoreTest, SaveThenLoadInAnotherHandle) {
    open_store();
    save_both("one");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"kelv.current", "kelv.lock", "local.1.json",
                                                    "roaming.1.json"}));
    open_store(KELVFS_OPEN_READ_ONLY);
    EXPECT_EQ(loaded(KELV_SCOPE_LOCAL), "one");
    EXPECT_EQ(loaded(KELV_SCOPE_ROAMING), "one");
}

// The files must hold exactly what the library handed over, with nothing added by the store.
TEST_F(FileStoreTest, BlobsAreTheLibrarysBytes) {
    open_store();
    save_both("one");
    EXPECT_EQ(read_file(path("local.1.json")), blob_with(0, "one"));
    EXPECT_EQ(read_file(path("roaming.1.json")), blob_with(1, "one"));
}

// With three saves, the third makes pair 2 the backup; pair 1 is then named by nothing and is
// removed.
TEST_F(FileStoreTest, EachCommitKeepsThePreviousPairAsBackup) {
    open_store();
    save_both("one");
    save_both("two");
    save_both("three");
    EXPECT_EQ(entries(dir_),
              (std::set<std::string>{"kelv.current", "kelv.lock", "local.2.json", "roaming.2.json",
                                     "local.3.json", "roaming.3.json"}));
    kelvfs_report report;
    ASSERT_EQ(kelvfs_check(store_, &report), 0) << kelvfs_last_error();
    EXPECT_EQ(report.layout, KELVFS_LAYOUT_CURRENT);
    EXPECT_EQ(report.generation, 3);
    EXPECT_STREQ(report.current[0].file, "local.3.json");
    EXPECT_STREQ(report.backup[1].file, "roaming.2.json");
    EXPECT_EQ(report.backup[1].state, KELVFS_BLOB_OK);
    EXPECT_EQ(report.kept_count, 0);
    EXPECT_NE(read_file(path("local.2.json")).find("\"two\""), std::string::npos);
}

// Uses an explicit transaction because a plain save turns the 1 for nothing to write into success,
// which would hide it.
TEST_F(FileStoreTest, ASaveOfWhatIsStoredWritesNothing) {
    open_store();
    save_both("one");
    std::string record = read_file(path("kelv.current"));
    ASSERT_EQ(kelvfs_begin(store_), KELVFS_OK);
    ASSERT_EQ(kelv_load(), KELV_OK);
    ASSERT_EQ(kelv_save(), KELV_OK);
    EXPECT_EQ(kelvfs_commit(store_), 1);
    EXPECT_EQ(read_file(path("kelv.current")), record);
    // The save did stage a second generation, so the commit has to remove it again.
    EXPECT_EQ(entries(dir_).count("local.2.json"), 0u);
}

// "Nothing to write" means the files hold the saved bytes, not only that
// the record says they once did: a blob edited by hand (which still loads)
// or damaged since is replaced when the save differs from what is there.
TEST_F(FileStoreTest, ASaveEqualToTheRecordedBytesReplacesAChangedFile) {
    open_store();
    save_both("one");
    // The record still has the size and hash of "one", so only reading the file itself can reveal
    // the change.
    write_file(path("local.1.json"), blob_with(0, "edited by hand"));
    EXPECT_EQ(loaded(0), "edited by hand");
    save_both("one");
    EXPECT_EQ(loaded(0), "one");
    EXPECT_EQ(loaded(1), "one");

    // An empty scope whose blob was damaged, reset and saved empty again.
    ASSERT_EQ(kelv_arm_destructive(1), KELV_OK);
    ASSERT_EQ(kelv_reset_scope(0), KELV_OK);
    ASSERT_EQ(kelv_save(), KELV_OK);
    kelvfs_report report;
    ASSERT_EQ(kelvfs_check(store_, &report), 0) << kelvfs_last_error();
    // Copied, because the report's texts belong to the store and the name is needed after further
    // calls.
    std::string empty = report.current[0].file;
    write_file(path(empty), "garbage");
    EXPECT_EQ(loaded(0), "<error -6>");
    // The failed load above blocks saving this scope until it is reset in the store as well as in
    // the library.
    ASSERT_EQ(kelvfs_scope_reset(store_, 0), KELVFS_OK);
    ASSERT_EQ(kelv_arm_destructive(1), KELV_OK);
    ASSERT_EQ(kelv_reset_scope(0), KELV_OK);
    ASSERT_EQ(kelv_save(), KELV_OK) << kelv_last_error();
    EXPECT_EQ(loaded(0), "<absent>");
    EXPECT_EQ(read_file(path(empty)), "garbage");  // kept, never deleted
}

// A second handle on the same directory plays the reader, since only the record decides what is
// visible.
TEST_F(FileStoreTest, TransactionPublishesOnCommitOnly) {
    open_store();
    save_both("old");
    ASSERT_EQ(kelvfs_begin(store_), KELVFS_OK);
    EXPECT_EQ(kelvfs_begin(store_), KELVFS_ERR_STATE);
    EXPECT_STREQ(kelvfs_last_error(), "a transaction is already open");
    save_both("new");
    kelvfs_store *reader = nullptr;
    ASSERT_EQ(kelvfs_open(dir_.c_str(), KELVFS_OPEN_READ_ONLY, 0, &reader), KELVFS_OK);
    ASSERT_EQ(kelv_set_backend(kelvfs_backend(reader)), KELV_OK);
    EXPECT_EQ(loaded(KELV_SCOPE_ROAMING), "old");  // staged, not visible
    ASSERT_EQ(kelv_set_backend(kelvfs_backend(store_)), KELV_OK);
    EXPECT_EQ(kelvfs_commit(store_), 0);
    ASSERT_EQ(kelv_set_backend(kelvfs_backend(reader)), KELV_OK);
    EXPECT_EQ(loaded(KELV_SCOPE_ROAMING), "new");
    // The backend lives inside the reader's handle, so the library must let go of it before the
    // handle is closed.
    kelv_set_backend(nullptr);
    kelvfs_close(reader);
    // The successful commit ended the transaction, so a second one has nothing to work on.
    EXPECT_EQ(kelvfs_commit(store_), KELVFS_ERR_STATE);
    EXPECT_STREQ(kelvfs_last_error(), "no transaction is open");
}

TEST_F(FileStoreTest, AbortRemovesWhatWasStaged) {
    open_store();
    save_both("old");
    auto before = entries(dir_);
    ASSERT_EQ(kelvfs_begin(store_), KELVFS_OK);
    save_both("new");
    // Two more files: the staged local and roaming blobs, which no record names yet.
    EXPECT_EQ(entries(dir_).size(), before.size() + 2);
    kelvfs_abort(store_);
    EXPECT_EQ(entries(dir_), before);
    EXPECT_EQ(loaded(KELV_SCOPE_LOCAL), "old");
}

// A lock file deleted while a writer holds it lets the next writer lock a
// new one, and that writer's sweep removes what the first has staged: the
// first must find out before it commits, not publish a record naming files
// that are gone.
TEST_F(FileStoreTest, ALockFileRemovedWhileHeldFailsTheHoldersCommit) {
    open_store();
    save_both("one");
    ASSERT_EQ(kelvfs_begin(store_), KELVFS_OK);
    save_both("two");
    // The first writer's lock stays on the removed file, so the next writer creates a new
    // kelv.lock and locks that without waiting.
    ASSERT_TRUE(std::filesystem::remove(path("kelv.lock")));
    kelvfs_store *other = nullptr;
    ASSERT_EQ(kelvfs_open(dir_.c_str(), 0, 0, &other), KELVFS_OK);
    ASSERT_EQ(kelvfs_begin(other), KELVFS_OK);
    // Even an aborted transaction has done its sweep, as that happens when the lock is taken.
    kelvfs_abort(other);
    kelvfs_close(other);
    EXPECT_EQ(kelvfs_commit(store_), KELVFS_ERR_BUSY);
    EXPECT_STREQ(kelvfs_last_error(),
                 "kelv.lock: removed or replaced while this writer held it; nothing committed");
    // The old record was never replaced, so the first pair is still complete.
    EXPECT_EQ(loaded(0), "one");
    EXPECT_EQ(loaded(1), "one");
    kelvfs_report report;
    EXPECT_EQ(kelvfs_check(store_, &report), 0) << kelvfs_last_error();
}

// Covers a save that finds the lock taken, a wait that runs out, and both succeeding once the lock
// is free.
TEST_F(FileStoreTest, WritersWaitForTheLockUpToTheTimeout) {
    open_store();
    save_both("one");
    kelvfs_store *holder = nullptr;
    ASSERT_EQ(kelvfs_open(dir_.c_str(), 0, 0, &holder), KELVFS_OK);
    ASSERT_EQ(kelvfs_begin(holder), KELVFS_OK);

    ASSERT_EQ(kelv_load(), KELV_OK);  // readers need no lock
    kelv_set_str(0, nullptr, "k", "two");
    // The library reports only a backend error; the store's reason is kept per scope, under local,
    // because that save is the one that takes the lock.
    EXPECT_EQ(kelv_save(), KELV_ERR_BACKEND);
    int32_t code = 0;
    EXPECT_STREQ(kelvfs_scope_error(store_, 0, &code),
                 "kelv.lock: locked by another process (waited 0 ms)");
    EXPECT_EQ(code, KELVFS_ERR_BUSY);

    kelvfs_store *waiter = nullptr;
    // This handle waits up to 150 ms, so begin must take at least that long to fail. The upper
    // limit below is loose, to allow for a busy machine.
    ASSERT_EQ(kelvfs_open(dir_.c_str(), 0, 150, &waiter), KELVFS_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kelvfs_begin(waiter), KELVFS_ERR_BUSY);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));

    kelvfs_abort(holder);
    EXPECT_EQ(kelvfs_begin(waiter), KELVFS_OK);
    // Closing also releases the lock that begin took, which the save below needs.
    kelvfs_close(waiter);
    kelvfs_close(holder);
    // The failed save left the changed value in the library, so saving again is enough to store
    // "two".
    EXPECT_EQ(kelv_save(), KELV_OK);
    EXPECT_EQ(loaded(0), "two");
}
