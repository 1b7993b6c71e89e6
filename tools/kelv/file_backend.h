// The kelv storage backend: each scope's blob is a file in the store
// directory, replaced crash-safely with the previous blob kept as a backup.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "file_store.h"
#include "kelv.h"

namespace kelvcli {

class FileBackend {
  public:
    explicit FileBackend(const StoreDir &store);
    ~FileBackend();
    FileBackend(const FileBackend &) = delete;
    FileBackend &operator=(const FileBackend &) = delete;

    // Makes this the library's active backend (until destruction).
    void install();
    // Reads `file` for `scope` and reports the other scope as not stored, so
    // that one blob can be tried on its own. Saving is refused meanwhile.
    void probe_only(int32_t scope, const fs::path &file);

    fs::path file_of(int32_t scope) const;
    // Why the last load or save of the scope failed outside the library
    // (an I/O error), or "".
    const std::string &io_error(int32_t scope) const { return io_error_[scope]; }
    // The library's message for a blob of this scope that it could not read,
    // or "" when it read the blob (or found none).
    const std::string &read_error(int32_t scope) const { return read_error_[scope]; }
    bool file_present(int32_t scope) const { return present_[scope]; }

  private:
    static int32_t load_cb(void *user, int32_t scope, const char **text, size_t *len);
    static void release_cb(void *user, int32_t scope, const char *text);
    static int32_t save_cb(void *user, int32_t scope, const char *text, size_t len);
    int32_t load(int32_t scope, const char **text, size_t *len);
    void release(int32_t scope);
    int32_t save(int32_t scope, std::string_view blob);

    const StoreDir &store_;
    kelv_backend record_{};
    bool installed_ = false;
    std::optional<int32_t> probe_scope_;
    fs::path probe_file_;
    std::array<std::string, 2> loaded_;
    std::array<std::string, 2> io_error_;
    std::array<std::string, 2> read_error_;
    std::array<bool, 2> present_{};
};

}  // namespace kelvcli
