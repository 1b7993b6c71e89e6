// What the store accepts as a blob file, whose files it touches, owners and
// modes, and the layout of earlier kelv versions.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fs_fixture.h"
#include "sys.h"

namespace {

struct Kind {
    const char *what;
    void (*make)(const std::string &path);
    const char *message;  // scope error of the load
};

const Kind kKinds[] = {
    {"fifo", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "local.json: is a FIFO, not a regular file"},
    {"directory", [](const std::string &p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
     "local.json: is a directory, not a regular file"},
    {"link to a device",
     [](const std::string &p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); },
     "local.json: is a symbolic link, not a regular file"},
    {"device (a FIFO when not root)",
     [](const std::string &p) {
         if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }
     },
     nullptr},
    {"symlink to a good blob",
     [](const std::string &p) {
         write_file(p + ".target", blob_with(0, "linked"));
         ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
     },
     "local.json: is a symbolic link, not a regular file"},
};

}  // namespace

// A blob that is not a regular file is refused at once (a FIFO never
// blocks), the other scope still loads, and a save over it needs the scope
// reset first; the refused entry is then kept under its name.
TEST_F(FileStoreTest, OnlyRegularFilesAreBlobs) {
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.what);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        kind.make(path("local.json"));
        write_file(path("roaming.json"), blob_with(1, "roaming ok"));
        open_store();
        EXPECT_EQ(kelv_load(), KELV_ERR_BACKEND);
        int32_t code = 0;
        std::string message = kind.message       ? kind.message
                              : ::geteuid() == 0 ? "local.json: is a device, not a regular file"
                                                 : "local.json: is a FIFO, not a regular file";
        EXPECT_EQ(kelvfs_scope_error(store_, 0, &code), message);
        EXPECT_EQ(code, KELVFS_ERR_REFUSED);
        const char *v = nullptr;
        EXPECT_EQ(kelv_get_str(1, nullptr, "k", &v), KELV_OK);
        EXPECT_STREQ(v, "roaming ok");

        EXPECT_EQ(kelv_save(), KELV_ERR_BACKEND);
        EXPECT_EQ(std::string(kelvfs_scope_error(store_, 0, nullptr)),
                  std::string("local: the stored blob could not be read (") + message +
                      "); reset the scope before saving over it");
        EXPECT_EQ(entries(dir_).count("kelv.current"), 0u);

        ASSERT_EQ(kelvfs_scope_reset(store_, 0), KELVFS_OK);
        kelv_set_str(0, nullptr, "k", "fresh");
        ASSERT_EQ(kelv_save(), KELV_OK) << kelvfs_scope_error(store_, 0, nullptr);
        kelvfs_report report;
        EXPECT_EQ(kelvfs_check(store_, &report), 0);
        ASSERT_EQ(report.kept_count, 1);
        EXPECT_STREQ(report.kept[0], "local.json");
        EXPECT_STREQ(report.backup[1].file, "roaming.json");
        EXPECT_EQ(report.backup[0].state, KELVFS_BLOB_ABSENT);
        struct stat st {};
        EXPECT_EQ(::lstat(path("local.json").c_str(), &st), 0);  // still there
        EXPECT_EQ(loaded(0), "fresh");
        close_store();
    }
}

TEST_F(FileStoreTest, ABlobFileTurnedIntoALinkIsRefusedNotFollowed) {
    open_store();
    save_both("one");
    write_file(path("elsewhere.json"), blob_with(0, "elsewhere"));
    ASSERT_EQ(::unlink(path("local.1.json").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere.json", path("local.1.json").c_str()), 0);
    EXPECT_EQ(loaded(0), "<error -5>");
    EXPECT_STREQ(kelvfs_scope_error(store_, 0, nullptr),
                 "local.1.json: is a symbolic link, not a regular file");
    EXPECT_EQ(loaded(1), "one");
    kelvfs_report report;
    EXPECT_EQ(kelvfs_check(store_, &report), 1);
    EXPECT_EQ(report.current[0].state, KELVFS_BLOB_NOT_REGULAR);
    EXPECT_STREQ(report.current[0].reason, "symbolic link");
    EXPECT_EQ(read_file(path("elsewhere.json")), blob_with(0, "elsewhere"));
}

// Writers remove the record's temporary, earlier kelv's temporaries and
// blob files no record names; nothing else, however alike its name.
TEST_F(FileStoreTest, OnlyItsOwnLeftoversAreSwept) {
    open_store();
    save_both("one");
    const std::set<std::string> leftovers = {".kelv.current.tmp", ".local.json.tmp-123",
                                             ".roaming.json.bak.tmp-9", "local.7.json",
                                             "roaming.0001.json.bak"};
    const std::set<std::string> users = {
        ".something.tmp-edit", ".local.json.tmp-", ".local.json.tmp-1a", "local.json.tmp-5",
        "local.01.json",       "notes.json",       "schema.json",        "roaming.x.json"};
    for (const auto &name : leftovers) write_file(path(name), "x");
    for (const auto &name : users) write_file(path(name), "mine");
    save_both("two");
    std::set<std::string> expected = users;
    expected.insert({"kelv.current", "kelv.lock", "local.1.json", "roaming.1.json", "local.2.json",
                     "roaming.2.json", "roaming.0001.json.bak"});
    EXPECT_EQ(entries(dir_), expected);
    for (const auto &name : users) EXPECT_EQ(read_file(path(name)), "mine");
}

// Blob files without a record are a store whose record was lost, never an
// empty one: reads and writes are refused and the files stay as they are.
TEST_F(FileStoreTest, BlobFilesWithoutARecordAreRefusedNotRead) {
    std::filesystem::create_directory(dir_);
    write_file(path("local.41.json"), "someone's");
    write_file(path("local.json"), blob_with(0, "earlier"));
    open_store();
    EXPECT_EQ(loaded(0), "<error -11>");
    EXPECT_STREQ(kelvfs_scope_error(store_, 0, nullptr),
                 "kelv.current is missing but the directory holds blob files (local.41.json): "
                 "recover rebuilds it from them");
    EXPECT_EQ(kelvfs_begin(store_), KELVFS_ERR_NO_RECORD);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"kelv.lock", "local.41.json", "local.json"}));
    EXPECT_EQ(read_file(path("local.41.json")), "someone's");
}

// A store's first writer publishes its record before its first blob file,
// so a reader that found no record and then lists that file reads the
// record that has appeared meanwhile.
namespace {
std::string g_record_dir, g_record_text;
int publish_while_listing(int dirfd, const char *name, int flags, mode_t mode) {
    if (std::string(name) == "." && !g_record_text.empty()) {
        write_file(g_record_dir + "/kelv.current", g_record_text);
        g_record_text.clear();
    }
    return ::openat(dirfd, name, flags, mode);
}
}  // namespace

TEST_F(FileStoreTest, ARecordThatAppearsWhileTheDirectoryIsListedIsRead) {
    open_store();
    save_both("one");
    g_record_dir = dir_;
    g_record_text = read_file(path("kelv.current"));
    ASSERT_EQ(::unlink(path("kelv.current").c_str()), 0);
    kelvfs::g_sys.openat = publish_while_listing;
    EXPECT_EQ(loaded(0), "one");
    kelvfs::reset_sys();
    EXPECT_TRUE(g_record_text.empty()) << "the directory was not listed";
}

TEST_F(FileStoreTest, EarlierLayoutIsReadThenTakenOverAndNeverRemoved) {
    std::filesystem::create_directory(dir_);
    write_file(path("local.json"), blob_with(0, "earlier local"));
    write_file(path("roaming.json"), blob_with(1, "earlier roaming"));
    write_file(path("local.json.bak"), blob_with(0, "earlier backup"));
    open_store();
    kelvfs_report report;
    ASSERT_EQ(kelvfs_check(store_, &report), 0);
    EXPECT_EQ(report.layout, KELVFS_LAYOUT_EARLIER);
    EXPECT_STREQ(report.current[0].file, "local.json");
    EXPECT_STREQ(report.backup[0].file, "local.json.bak");
    EXPECT_EQ(report.backup[1].state, KELVFS_BLOB_ABSENT);
    EXPECT_EQ(loaded(0), "earlier local");
    EXPECT_EQ(loaded(1), "earlier roaming");

    save_both("new");
    ASSERT_EQ(kelvfs_check(store_, &report), 0);
    EXPECT_EQ(report.layout, KELVFS_LAYOUT_CURRENT);
    EXPECT_STREQ(report.backup[0].file, "local.json");
    EXPECT_STREQ(report.backup[1].file, "roaming.json");
    save_both("newer");
    save_both("newest");
    EXPECT_EQ(read_file(path("local.json")), blob_with(0, "earlier local"));
    EXPECT_EQ(read_file(path("local.json.bak")), blob_with(0, "earlier backup"));
    EXPECT_EQ(loaded(0), "newest");
}

TEST_F(FileStoreTest, NewFilesAreOwnerOnlyAndReplacementsKeepOwnerAndMode) {
    open_store();
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    save_both("one");
    for (const char *name : {"kelv.current", "kelv.lock", "local.1.json", "roaming.1.json"}) {
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    ASSERT_EQ(::chmod(path("local.1.json").c_str(), 0640), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path("local.1.json").c_str(), 4321, 4322), 0);
    }
    save_both("two");
    ASSERT_EQ(::stat(path("local.2.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
}

// Root writing a store whose directory is a user's gives the new files to
// that user, so the user is not locked out of their own store.
TEST_F(FileStoreTest, RootWritesAUsersNewStoreAsTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::filesystem::create_directory(dir_);
    ASSERT_EQ(::chown(dir_.c_str(), 1234, 1235), 0);
    open_store();
    save_both("one");
    for (const char *name : {"kelv.current", "kelv.lock", "local.1.json", "roaming.1.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u) << name;
        EXPECT_EQ(st.st_gid, 1235u) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

// A read-only handle never creates a file: no lock, no record.
TEST_F(FileStoreTest, ReadersCreateNothingAndReadOnlyHandlesRefuseWrites) {
    std::filesystem::create_directory(dir_);
    write_file(path("local.json"), blob_with(0, "earlier"));
    open_store(KELVFS_OPEN_READ_ONLY);
    EXPECT_EQ(loaded(0), "earlier");
    kelvfs_report report;
    EXPECT_EQ(kelvfs_check(store_, &report), 0);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"local.json"}));
    EXPECT_EQ(kelv_save(), KELV_ERR_BACKEND);
    int32_t code = 0;
    EXPECT_EQ(std::string(kelvfs_scope_error(store_, 0, &code)),
              dir_ + ": the store is open read-only");
    EXPECT_EQ(code, KELVFS_ERR_READ_ONLY);
    EXPECT_EQ(kelvfs_begin(store_), KELVFS_ERR_READ_ONLY);
    EXPECT_EQ(kelvfs_recover(store_, KELVFS_SCOPES_ALL), KELVFS_ERR_READ_ONLY);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"local.json"}));
}

namespace {

// Runs `body` in a child process and returns its exit status (77: skipped).
int in_child(const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What a reader and a writer get from a store they may read but not write.
int read_but_not_write(const std::string &dir, const char *expected_lock_error) {
    kelvfs_store *store = nullptr;
    if (kelvfs_open(dir.c_str(), 0, 0, &store) != KELVFS_OK) return 10;
    kelv_set_backend(kelvfs_backend(store));
    const char *v = nullptr;
    if (kelv_load() != KELV_OK || kelv_get_str(1, nullptr, "k", &v) != KELV_OK ||
        std::string(v) != "one")
        return 11;
    kelvfs_report report;
    if (kelvfs_check(store, &report) != 0) return 12;
    if (kelvfs_begin(store) != KELVFS_ERR_IO) return 13;
    if (std::string(kelvfs_last_error()) != expected_lock_error) return 14;
    if (kelv_save() != KELV_ERR_BACKEND) return 15;
    int32_t code = 0;
    if (std::string(kelvfs_scope_error(store, 0, &code)) != expected_lock_error ||
        code != KELVFS_ERR_IO)
        return 16;
    return 0;
}

}  // namespace

// A user who may read the store but not write its directory (root tries it
// as "nobody") reads it; a writer fails naming the call.
TEST_F(FileStoreTest, AStoreThatCannotBeWrittenStillReads) {
    open_store();
    save_both("one");
    close_store();
    int status = in_child([&] {
        if (::geteuid() == 0) {
            std::string parent = std::filesystem::path(dir_).parent_path().string();
            for (const auto &name : entries(dir_)) ::chmod(path(name).c_str(), 0644);
            if (::chmod(parent.c_str(), 0755) != 0 || ::chmod(dir_.c_str(), 0555) != 0) return 20;
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
        } else if (::unlink(path("kelv.lock").c_str()) != 0 || ::chmod(dir_.c_str(), 0555) != 0) {
            return 21;
        }
        return read_but_not_write(dir_, "open kelv.lock: Permission denied");
    });
    ::chmod(dir_.c_str(), 0700);
    if (status == 77) GTEST_SKIP() << "cannot switch to another user";
    EXPECT_EQ(status, 0);
}

// A user who is not root replaces blobs someone else owns as their own
// files (only root may give a file away), keeping the mode.
TEST_F(FileStoreTest, AUserReplacesAnotherUsersBlobAsTheirOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the files up";
    open_store();
    save_both("one");
    close_store();
    for (const auto &name : entries(dir_)) ::chmod(path(name).c_str(), 0644);
    ASSERT_EQ(::chmod(std::filesystem::path(dir_).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::unlink(path("kelv.lock").c_str()), 0);
    int status = in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
        kelvfs_store *store = nullptr;
        if (kelvfs_open(dir_.c_str(), 0, 0, &store) != KELVFS_OK) return 10;
        kelv_set_backend(kelvfs_backend(store));
        if (kelv_load() != KELV_OK) return 11;
        kelv_set_str(0, nullptr, "k", "two");
        if (kelv_save() != KELV_OK) return 12;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot switch to another user";
    ASSERT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path("local.2.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    open_store(KELVFS_OPEN_READ_ONLY);
    EXPECT_EQ(loaded(0), "two");
}

// On a read-only file system (a read-only bind mount in a private mount
// namespace, which needs root) readers read and writers fail naming the call.
TEST_F(FileStoreTest, AReadOnlyFileSystemStillReads) {
    open_store();
    save_both("one");
    close_store();
    ASSERT_EQ(::unlink(path("kelv.lock").c_str()), 0);
    int status = in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return 77;
        return read_but_not_write(dir_, "open kelv.lock: Read-only file system");
    });
    if (status == 77) GTEST_SKIP() << "no private read-only mount here";
    EXPECT_EQ(status, 0);
}

TEST_F(FileStoreTest, OpenRefusals) {
    kelvfs_store *s = nullptr;
    struct Case {
        const char *dir;
        uint32_t flags;
        int32_t code;
        std::string message;
    } cases[] = {
        {nullptr, 0, KELVFS_ERR_INVALID_ARG, "NULL argument"},
        {"", 0, KELVFS_ERR_INVALID_ARG, "store directory is empty"},
        {"/tmp", 8, KELVFS_ERR_INVALID_ARG, "unknown flags 0x8"},
        {"/tmp", KELVFS_OPEN_CREATE | KELVFS_OPEN_READ_ONLY, KELVFS_ERR_INVALID_ARG,
         "CREATE and READ_ONLY exclude each other"},
        {dir_.c_str(), 0, KELVFS_ERR_NOT_FOUND, dir_ + ": no such store directory"},
        {"/dev/null", 0, KELVFS_ERR_REFUSED, "/dev/null: not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(kelvfs_open(c.dir, c.flags, 0, &s), c.code);
        EXPECT_EQ(kelvfs_last_error(), c.message);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_STREQ(kelvfs_error_name(KELVFS_ERR_BUSY), "ERR_BUSY");
    EXPECT_STREQ(kelvfs_error_name(7), "ERR_UNKNOWN");
    // CREATE makes missing parents too, each owner-only.
    std::string deep = dir_ + "/a/b";
    ASSERT_EQ(kelvfs_open(deep.c_str(), KELVFS_OPEN_CREATE, 0, &s), KELVFS_OK);
    EXPECT_STREQ(kelvfs_dir(s), deep.c_str());
    kelvfs_close(s);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A record cut short (by hand, or by a damaged disk) is damaged at every
// length, never read as a record naming less: a writer would then take the
// blob files it no longer names for leftovers and remove them.
TEST_F(FileStoreTest, ARecordCutShortIsDamagedAtEveryLength) {
    open_store();
    save_both("one");
    save_both("two");
    std::string record = read_file(path("kelv.current"));
    auto before = entries(dir_);
    for (size_t len = 0; len + 1 < record.size(); ++len) {
        SCOPED_TRACE("cut to " + std::to_string(len) + " bytes: '" + record.substr(0, len) + "'");
        write_file(path("kelv.current"), record.substr(0, len));
        kelvfs_report report;
        EXPECT_EQ(kelvfs_check(store_, &report), KELVFS_ERR_DAMAGED);
        EXPECT_EQ(kelvfs_begin(store_), KELVFS_ERR_DAMAGED);
        kelvfs_abort(store_);
        ASSERT_EQ(entries(dir_), before);
    }
    write_file(path("kelv.current"), record);
    EXPECT_EQ(loaded(0), "two");
    EXPECT_EQ(loaded(1), "two");
    // Records written before the end line was added still read.
    ASSERT_EQ(record.substr(record.size() - 4), "end\n");
    size_t header_end = record.find('\n');
    write_file(path("kelv.current"),
               "kelv-store-record 1" + record.substr(header_end, record.size() - 4 - header_end));
    EXPECT_EQ(loaded(0), "two");
    save_both("three");
    EXPECT_EQ(loaded(1), "three");
    EXPECT_EQ(entries(dir_).count("local.1.json"), 0u);
}

TEST_F(FileStoreTest, ADamagedRecordFailsLoadsAndWriters) {
    open_store();
    save_both("one");
    write_file(path("kelv.current"), "kelv-store-record 1\ngeneration 1\nbogus line\n");
    EXPECT_EQ(loaded(0), "<error -8>");
    EXPECT_STREQ(kelvfs_scope_error(store_, 1, nullptr),
                 "kelv.current: unreadable line 'bogus line'");
    EXPECT_EQ(kelvfs_begin(store_), KELVFS_ERR_DAMAGED);
    kelvfs_report report;
    EXPECT_EQ(kelvfs_check(store_, &report), KELVFS_ERR_DAMAGED);
    write_file(path("kelv.current"), "something else");
    EXPECT_EQ(kelvfs_check(store_, &report), KELVFS_ERR_DAMAGED);
    EXPECT_STREQ(kelvfs_last_error(), "kelv.current: not a store record");
    // A record that is a link is refused, never followed.
    write_file(path("record.elsewhere"), "");
    ASSERT_EQ(::unlink(path("kelv.current").c_str()), 0);
    ASSERT_EQ(::symlink("record.elsewhere", path("kelv.current").c_str()), 0);
    EXPECT_EQ(kelvfs_check(store_, &report), KELVFS_ERR_REFUSED);
    EXPECT_STREQ(kelvfs_last_error(), "kelv.current: is a symbolic link, not a regular file");
    EXPECT_EQ(kelvfs_begin(store_), KELVFS_ERR_REFUSED);
}
