// The store directory as kelv uses it: the file store component keeps the
// two blobs (crash-safe commits of both scopes, the lock, the backup); kelv
// adds schema.json beside them and reads the files a user names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv.h"
#include "kelv_file_store.h"

namespace kelvcli {

namespace fs = std::filesystem;

// The default store directory: $XDG_DATA_HOME/quintrel-item-store, or
// ~/.local/share/quintrel-item-store when XDG_DATA_HOME is unset or relative.
fs::path default_store_dir();

// The file's bytes, or nothing when it does not exist. Throws an I/O
// failure for any other error, and for a file that is not a regular one
// (a FIFO would block forever).
std::optional<std::string> read_file(const fs::path &file);

// How one scope came out of the load.
struct ScopeLoad {
    bool unreadable = false;  // not loaded: the library or the file store refused it
    int32_t fs_code = 0;      // the file store's KELVFS_ERR_* when it could not read it
    std::string why;          // in the user's words, "" when it loaded
};

class Store {
  public:
    enum Mode {
        kRead,   // never creates or locks anything; works on a read-only store
        kWrite,  // creates the directory; transactions take the lock
    };
    Store(fs::path dir, Mode mode, int32_t lock_wait_ms);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const fs::path &dir() const { return dir_; }
    fs::path schema_path() const { return dir_ / "schema.json"; }
    fs::path path_of(const char *file) const { return file ? dir_ / file : fs::path(); }
    // False when the directory does not exist (a reader then sees an empty
    // store and changes nothing).
    bool exists() const { return handle_ != nullptr; }
    kelvfs_store *handle() const { return handle_; }

    // Takes the lock and opens a transaction (writers only).
    void begin();
    // Publishes what the last kelv_save staged and ends the transaction.
    void commit();
    // Ends the transaction without publishing (nothing if none is open).
    void abort();

    // Installs the backend and runs kelv_load; afterwards scope_load tells
    // how each scope came out.
    void load();
    const ScopeLoad &scope_load(int32_t scope) const { return loads_[scope]; }
    // Saves both scopes through the backend (staged inside a transaction).
    void save();
    // The quarantine entries the loaded blobs already held, worded as the
    // library's warning when it reads one back: "quarantined <path>: <why>".
    const std::vector<std::string> &stored_quarantine() const { return stored_quarantine_; }

  private:
    static int32_t load_cb(void *user, int32_t scope, const char **text, size_t *len);
    static void release_cb(void *user, int32_t scope, const char *text);
    static int32_t save_cb(void *user, int32_t scope, const char *text, size_t len);

    fs::path dir_;
    kelvfs_store *handle_ = nullptr;
    const kelv_backend *inner_ = nullptr;
    kelv_backend record_{};
    bool installed_ = false;
    bool in_transaction_ = false;
    std::array<std::string, 2> library_error_;  // the library's refusal of a blob
    std::array<ScopeLoad, 2> loads_;
    std::vector<std::string> stored_quarantine_;
};

// The failure for a file store result (rc < 0), with the component's
// message, and the exit code of its kind.
struct Failure;
Failure store_failure(int32_t rc, const std::string &message);
// True for a store whose kelv.current is damaged or lost beside its blob
// files: only 'kelv recover' repairs it.
bool record_needs_rebuild(int32_t fs_code);
// The hint that says so.
extern const char *const kRebuildHint;

// Writes a file of kelv's own in the store directory (schema.json) so that
// a crash leaves the old or the new content: a temporary ".<name>.kelv-tmp"
// beside it, flushed and renamed over it. New files are 0600 and, written
// by root, take the owner of the directory.
void write_own_file(const fs::path &file, std::string_view bytes);

}  // namespace kelvcli
