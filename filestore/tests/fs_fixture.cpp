/*
 * Gives the store tests a private directory, one open store and helpers that touch its files
 * directly. SetUp only picks the path; open_store ties a kelvfs store to the global kelv library,
 * save_both and loaded work through that library, and close_store unties it again. The raw file
 * helpers bypass both, so a test can damage or compare files behind the store's back.
 */
#include "fs_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sys.h"

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

std::string blob_with(int32_t scope, const std::string &value) {
    // As the library writes it (value: no character JSON escapes); built by
    // hand so that making one leaves the library alone.
    std::string settings =
        "\"containers\":{\"settings\":{\"k\":{\"t\":\"str\",\"v\":\"" + value + "\"}}}";
    if (scope == KELV_SCOPE_LOCAL)
        return "{\"format\":\"quintrel-item-store\",\"version\":1,\"scope\":\"local\"," + settings +
               ",\"favourites\":{},\"item_props\":{}}";
    return "{\"format\":\"quintrel-item-store\",\"version\":1,\"scope\":\"roaming\"," + settings +
           ",\"playlists\":{},\"playlist_members\":{},\"bookmarks\":{}}";
}

void FileStoreTest::SetUp() {
    kelvfs::reset_sys();
    kelv_shutdown();
    char tmpl[] = "/tmp/kelvfs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The store directory does not exist yet: open_store makes it with its default
    // KELVFS_OPEN_CREATE, or a test builds one by hand first.
    dir_ = std::string(tmpl) + "/store";
}

void FileStoreTest::TearDown() {
    kelvfs::reset_sys();
    close_store();
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
}

void FileStoreTest::open_store(uint32_t flags, int32_t timeout_ms) {
    close_store();
    ASSERT_EQ(kelvfs_open(dir_.c_str(), flags, timeout_ms, &store_), KELVFS_OK)
        << kelvfs_last_error();
    ASSERT_EQ(kelv_set_backend(kelvfs_backend(store_)), KELV_OK);
}

void FileStoreTest::close_store() {
    // The library shuts down before the store whose backend it uses is closed. store_ may be null
    // here, as open_store and TearDown call this with or without an open store.
    kelv_shutdown();
    kelvfs_close(store_);
    store_ = nullptr;
}

void FileStoreTest::save_both(const std::string &value) {
    ASSERT_EQ(kelv_load(), KELV_OK) << kelv_last_error();
    for (int32_t scope : {KELV_SCOPE_LOCAL, KELV_SCOPE_ROAMING})
        ASSERT_EQ(kelv_set_str(scope, nullptr, "k", value.c_str()), KELV_OK);
    ASSERT_EQ(kelv_save(), KELV_OK) << kelv_last_error();
}

std::string FileStoreTest::loaded(int32_t scope) {
    int32_t rc = kelv_load();
    // A failed load may concern the other scope only, so its code counts here only if this scope
    // failed too: with a damaged local blob, loaded(1) still returns the roaming value.
    if (rc != KELV_OK && kelv_scope_load_failed(scope) == 1)
        return "<error " + std::to_string(rc) + ">";
    int32_t code = 0;
    kelvfs_scope_error(store_, scope, &code);
    if (code != 0) return "<error " + std::to_string(code) + ">";
    const char *value = nullptr;
    if (kelv_get_str(scope, nullptr, "k", &value) != KELV_OK) return "<absent>";
    return value;
}
