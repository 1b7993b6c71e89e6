// The store record (kelv.current): which files hold the current pair, the
// backup pair and the kept files; its text form; the names this component
// owns in a store directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvfs {

constexpr const char *kRecordName = "kelv.current";
constexpr const char *kRecordTemp = ".kelv.current.tmp";
constexpr const char *kLockName = "kelv.lock";

// One file the record names. `verified` when size and hash are those this
// component wrote (files of the earlier layout have none).
struct BlobRef {
    std::string name;  // empty: nothing stored
    bool verified = false;
    uint64_t size = 0;
    uint64_t hash = 0;
    bool present() const { return !name.empty(); }
};

enum class Layout { kEmpty, kCurrent, kEarlier };

struct View {
    Layout layout = Layout::kEmpty;
    int64_t generation = 0;
    BlobRef current[2];
    BlobRef backup[2];
    std::vector<std::string> kept;
    bool names(const std::string &file) const;
};

const char *scope_name(int32_t scope);  // "local", "roaming"
uint64_t blob_hash(const char *bytes, size_t len);
// "local.<N>.json"
std::string generation_file(int32_t scope, int64_t generation);
// The generation of a "local.<N>.json"/"roaming.<N>.json" name, else -1;
// *scope (when given) receives its scope.
int64_t generation_of(const std::string &name, int32_t *scope = nullptr);
// The blob files of the directory's entries, sorted by name.
std::vector<std::string> blob_files_among(const std::vector<std::string> &names);
// ".local.json.tmp-<digits>" and the like, left by earlier kelv versions.
bool is_earlier_temp(const std::string &name);

std::string format_record(const View &view);
// KELVFS_OK or KELVFS_ERR_DAMAGED with "kelv.current: <why>".
int32_t parse_record(const std::string &text, View *view);
// The earlier layout's files of the directory, whether or not a record is
// there. Errors: KELVFS_ERR_IO.
int32_t read_earlier_view(int dirfd, View *view);
// The view of the directory: the record, or the earlier layout's files.
// Errors: KELVFS_ERR_DAMAGED, KELVFS_ERR_REFUSED, KELVFS_ERR_IO, and
// KELVFS_ERR_NO_RECORD when there is no record but there are blob files (a
// store whose record was lost is never read as an empty one).
int32_t read_view(int dirfd, View *view);

}  // namespace kelvfs
