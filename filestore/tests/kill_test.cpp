// kill -9 against a writer that commits both scopes over and over, and
// against a reader at the same time: after every kill both scopes hold the
// same commit and the backup loads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>

#include "fs_fixture.h"

namespace {

// Commits "<pid>-<n>" to both scopes, with enough padding that a kill often lands
// inside a write, until killed.
[[noreturn]] void write_forever(const std::string &dir) {
    kelvfs_store *store = nullptr;
    if (kelvfs_open(dir.c_str(), 0, 5000, &store) != KELVFS_OK) ::_exit(2);
    kelv_set_backend(kelvfs_backend(store));
    std::string padding(256 * 1024, 'p');
    for (long n = 0;; ++n) {
        if (kelvfs_begin(store) != KELVFS_OK || kelv_load() != KELV_OK) ::_exit(3);
        for (int32_t scope : {0, 1}) {
            std::string value = std::to_string(::getpid()) + "-" + std::to_string(n);
            kelv_set_str(scope, nullptr, "k", value.c_str());
            kelv_set_str(scope, nullptr, "padding", padding.c_str());
        }
        if (kelv_save() != KELV_OK || kelvfs_commit(store) != KELVFS_OK) ::_exit(4);
    }
}

// Loads over and over without a lock while writers commit and die; exits 1
// when the two scopes ever come from different commits, 2 when a load fails.
[[noreturn]] void read_until(const std::string &dir, std::chrono::steady_clock::time_point until) {
    kelvfs_store *store = nullptr;
    if (kelvfs_open(dir.c_str(), KELVFS_OPEN_READ_ONLY, 0, &store) != KELVFS_OK) ::_exit(3);
    kelv_set_backend(kelvfs_backend(store));
    while (std::chrono::steady_clock::now() < until) {
        if (kelv_load() != KELV_OK) ::_exit(2);
        const char *v = nullptr;
        kelv_get_str(0, nullptr, "k", &v);
        std::string local = v ? v : "";
        kelv_get_str(1, nullptr, "k", &v);
        if (local != (v ? v : "")) ::_exit(1);
    }
    ::_exit(0);
}

}  // namespace

TEST_F(FileStoreTest, KillNineDuringWritesNeverTearsTheStore) {
    open_store();
    save_both("start");
    close_store();
    std::mt19937 random(12345);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int kills = 0;
    std::set<std::string> seen;
    pid_t reader = ::fork();
    if (reader == 0) read_until(dir_, until);
    while (std::chrono::steady_clock::now() < until) {
        pid_t writer = ::fork();
        if (writer == 0) write_forever(dir_);
        ::usleep(std::uniform_int_distribution<int>(1000, 30000)(random));
        ASSERT_EQ(::kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        ++kills;

        open_store(KELVFS_OPEN_READ_ONLY);
        std::string local = loaded(0), roaming = loaded(1);
        EXPECT_EQ(local, roaming);
        seen.insert(local);
        kelvfs_report report;
        EXPECT_EQ(kelvfs_check(store_, &report), 0) << kelvfs_last_error();
        close_store();
        if (HasFailure()) break;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader: " << status;
    // The next writer takes over and sweeps what the kills left.
    open_store();
    save_both("end");
    std::set<std::string> files = entries(dir_);
    EXPECT_EQ(files.size(), 6u);  // record, lock, current pair, backup pair
    std::cout << kills << " kills, " << seen.size() << " different commits seen" << std::endl;
    EXPECT_GT(seen.size(), 1u);
}
