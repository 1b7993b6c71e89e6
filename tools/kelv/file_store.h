// The store directory on disk: where the blobs live, the advisory lock that
// keeps one writer at a time, and crash-safe replacement of a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvcli {

namespace fs = std::filesystem;

// The default store directory: $XDG_DATA_HOME/quintrel-item-store, or
// ~/.local/share/quintrel-item-store when XDG_DATA_HOME is unset or relative.
fs::path default_store_dir();

class StoreDir {
  public:
    explicit StoreDir(fs::path dir) : dir_(std::move(dir)) {}
    const fs::path &dir() const { return dir_; }
    // local.json (scope 0) or roaming.json (scope 1).
    fs::path blob_path(int32_t scope) const;
    fs::path schema_path() const { return dir_ / "schema.json"; }
    fs::path lock_path() const { return dir_ / "kelv.lock"; }
    bool exists() const;
    // Creates the directory (owner-only) when it is missing.
    void create();
    // Removes temporary files that a killed kelv left behind; call only while
    // holding the exclusive lock.
    void remove_stale_temp_files() const;

  private:
    fs::path dir_;
};

fs::path backup_path(const fs::path &file);

// An flock on the store's lock file, held until destruction. Waits up to
// wait_ms for another process that holds it in a conflicting mode (0: fails
// at once).
class DirLock {
  public:
    enum Mode { kShared, kExclusive };
    DirLock(const StoreDir &store, Mode mode, int32_t wait_ms);
    ~DirLock();
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;

  private:
    int fd_ = -1;
};

// The file's bytes, or nothing when it does not exist. Throws on I/O errors.
std::optional<std::string> read_file(const fs::path &file);

// Replaces `file` so that a crash at any moment leaves either the old or the
// new content: the bytes go to a temporary owner-only file in the same
// directory, which is flushed, renamed over the file, and the directory is
// flushed. With keep_backup the previous content stays as <file>.bak.
void write_file_atomically(const fs::path &file, std::string_view bytes, bool keep_backup);

// Renames `file` to <file>.unreadable-<UTC timestamp> and returns the new path.
fs::path set_aside_unreadable(const fs::path &file);

}  // namespace kelvcli
