// File operations of the store, all through the system-call table (sys.h):
// reading a file that must be a regular one, writing and flushing a new one,
// renaming and removing names in the store directory.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvfs {

// What reading a named file found.
enum class Found { kFile, kMissing, kNotRegular, kUnreadable };

struct ReadOutcome {
    Found found = Found::kFile;
    std::string reason;  // "FIFO", "symbolic link", "open: Permission denied", ...
    int32_t code = 0;    // the KELVFS_ERR_* a load reports for it; 0 for kFile
    int err = 0;         // errno of the failing call
    bool at_open = false;
    // Unreadable for another reason than being refused to this user (EIO,
    // ENOMEM...): a writer must stop rather than judge the file.
    bool failed_call() const {
        return found == Found::kUnreadable && !(at_open && (err == EACCES || err == EPERM));
    }
};

// Reads `name` in the directory into *bytes. Opens without following a link
// and without blocking (a FIFO or a device never hangs), then insists on a
// regular file. Sets the last error for every outcome but kFile.
ReadOutcome read_named_file(int dirfd, const std::string &name, std::string *bytes);

// Owner and mode a new file should get; `change` false keeps the creator's.
struct Owner {
    bool change_owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0600;
};

// The owner and mode of the regular file `name`, for the file that replaces
// it; when there is none, those of a store's first file: the directory's
// owner when root writes, else the writer's. Errors: a failed stat.
int32_t owner_of(int dirfd, const std::string &name, Owner *out);
int32_t first_file_owner(int dirfd, Owner *out);

// Creates `name` (which must not exist) 0600, gives it `owner`, writes the
// bytes; *fd stays open for flush_and_close. On failure the name is removed
// and the last error says which call failed.
int32_t create_and_write(int dirfd, const std::string &name, const Owner &owner, const char *bytes,
                         size_t len, int *fd);
// fsync then close; the name is only used in messages.
int32_t flush_and_close(int fd, const std::string &name);
// Close that ignores the result: for paths that already failed.
void close_quietly(int fd);
// unlinkat that ignores a missing name; reports any other failure.
int32_t remove_name(int dirfd, const std::string &name);
void remove_quietly(int dirfd, const std::string &name);
int32_t flush_dir(int dirfd, const std::string &dir);
int32_t rename_name(int dirfd, const std::string &from, const std::string &to);
// The names of the directory's entries (with "." and "..").
int32_t list_dir(int dirfd, std::vector<std::string> *names);

}  // namespace kelvfs
