/*
 * Wraps the system calls of g_sys so that a failure becomes a last-error message plus a code or a
 * ReadOutcome. Names are resolved against an open directory descriptor. A replacement file goes
 * through owner_of, create_and_write, flush_and_close and rename_name, with flush_dir making the
 * directory's entries durable; the caller has to keep that order. errno is saved before cleanup
 * calls, which may change it.
 */
#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "error.h"
#include "kelv_file_store.h"
#include "sys.h"

namespace kelvfs {

namespace {

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISLNK(mode)) return "symbolic link";
    return "not a regular file";
}

ReadOutcome not_regular(const std::string &name, const char *what) {
    fail(KELVFS_ERR_REFUSED, "%s: is a %s, not a regular file", name.c_str(), what);
    return {Found::kNotRegular, what, KELVFS_ERR_REFUSED};
}

// at_open is worked out from op, so only the exact word "open" lets failed_call() take EACCES or
// EPERM as a refusal to this user.
ReadOutcome unreadable(const char *op, const std::string &name, int err) {
    sys_fail(op, name, err);
    return {Found::kUnreadable, std::string(op) + ": " + std::strerror(err), KELVFS_ERR_IO, err,
            std::strcmp(op, "open") == 0};
}

// A write may take only part of the bytes: if 60 of 100 go out, the next turn sends the other 40.
// A return of 0 is reported as ENOSPC, as retrying it could loop forever.
int32_t write_all(int fd, const std::string &name, const char *bytes, size_t len) {
    while (len > 0) {
        ssize_t n = g_sys.write(fd, bytes, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sys_fail("write", name, errno);
        if (n == 0) return sys_fail("write", name, ENOSPC);
        bytes += n;
        len -= static_cast<size_t>(n);
    }
    return KELVFS_OK;
}

// The owner is changed before the mode because chown can clear the set-user-ID and set-group-ID
// bits. A mode of 0600 needs no call, being what create_and_write asks for.
int32_t apply_owner(int fd, const std::string &name, const Owner &owner) {
    if (owner.change_owner && g_sys.fchown(fd, owner.uid, owner.gid) != 0)
        return sys_fail("fchown", name, errno);
    if (owner.mode != 0600 && g_sys.fchmod(fd, owner.mode) != 0)
        return sys_fail("fchmod", name, errno);
    return KELVFS_OK;
}

}  // namespace

ReadOutcome read_named_file(int dirfd, const std::string &name, std::string *bytes) {
    bytes->clear();
    int fd = g_sys.openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            sys_fail("open", name, err);
            return {Found::kMissing, "missing", KELVFS_ERR_IO, err};
        }
        // O_NOFOLLOW makes the open fail with ELOOP when the name itself is a link.
        if (err == ELOOP) return not_regular(name, "symbolic link");
        return unreadable("open", name, err);
    }
    struct stat st {};
    if (g_sys.fstat(fd, &st) != 0) {
        int err = errno;
        close_quietly(fd);
        return unreadable("fstat", name, err);
    }
    if (!S_ISREG(st.st_mode)) {
        close_quietly(fd);
        return not_regular(name, kind_of(st.st_mode));
    }
    // Read straight into the text, one byte more than the size so that the
    // end shows at once (and a file that grew meanwhile is read whole).
    size_t used = 0;
    bytes->resize(static_cast<size_t>(st.st_size) + 1);
    for (;;) {
        // A 10-byte file gets 11 bytes: the first read fills 10, the second finds the end. If the
        // file grew and fills all 11, the buffer doubles to 22; with no room left, read would be
        // asked for 0 bytes and its 0 would pass for the end.
        if (used == bytes->size()) bytes->resize(bytes->size() * 2);
        ssize_t n = g_sys.read(fd, bytes->data() + used, bytes->size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close_quietly(fd);
            bytes->clear();
            return unreadable("read", name, err);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    bytes->resize(used);
    if (g_sys.close(fd) != 0) {
        bytes->clear();
        return unreadable("close", name, errno);
    }
    return {};
}

int32_t owner_of(int dirfd, const std::string &name, Owner *out) {
    struct stat st {};
    if (g_sys.fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return sys_fail("stat", name, errno);
        return first_file_owner(dirfd, out);
    }
    // Anything but a regular file, a link included, has no say in the replacement's owner or mode.
    if (!S_ISREG(st.st_mode)) return first_file_owner(dirfd, out);
    // Only root may give a file away; anyone else writes it as their own.
    out->change_owner = ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != ::getegid());
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    // Drops the file type bits: 0100640 becomes 0640.
    out->mode = st.st_mode & 07777;
    return KELVFS_OK;
}

// The mode stays at Owner's default 0600, whatever the directory's own mode is.
int32_t first_file_owner(int dirfd, Owner *out) {
    *out = Owner{};
    if (::geteuid() != 0) return KELVFS_OK;
    struct stat st {};
    if (g_sys.fstat(dirfd, &st) != 0) return sys_fail("fstat", ".", errno);
    out->change_owner = st.st_uid != 0 || st.st_gid != ::getegid();
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    return KELVFS_OK;
}

int32_t create_and_write(int dirfd, const std::string &name, const Owner &owner, const char *bytes,
                         size_t len, int *fd_out) {
    *fd_out = -1;
    // O_EXCL makes an existing name an error, and that path returns without unlinking, so the
    // removal further down is reached only for a file created here.
    int fd = g_sys.openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) return sys_fail("create", name, errno);
    int32_t rc = apply_owner(fd, name, owner);
    if (rc == KELVFS_OK) rc = write_all(fd, name, bytes, len);
    if (rc != KELVFS_OK) {
        close_quietly(fd);
        remove_quietly(dirfd, name);
        return rc;
    }
    *fd_out = fd;
    return KELVFS_OK;
}

// Closes fd on success and on failure, so the caller must not use it again.
int32_t flush_and_close(int fd, const std::string &name) {
    if (g_sys.fsync(fd) != 0) {
        int err = errno;
        close_quietly(fd);
        return sys_fail("fsync", name, err);
    }
    if (g_sys.close(fd) != 0) return sys_fail("close", name, errno);
    return KELVFS_OK;
}

void close_quietly(int fd) {
    if (fd >= 0) (void)g_sys.close(fd);
}

int32_t remove_name(int dirfd, const std::string &name) {
    if (g_sys.unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
        return sys_fail("unlink", name, errno);
    return KELVFS_OK;
}

void remove_quietly(int dirfd, const std::string &name) {
    (void)g_sys.unlinkat(dirfd, name.c_str(), 0);
}

int32_t flush_dir(int dirfd, const std::string &dir) {
    if (g_sys.fsync(dirfd) != 0) return sys_fail("fsync", dir, errno);
    return KELVFS_OK;
}

// An existing `to` is replaced in one step, so a reader opening that name finds either the old
// file or the new one.
int32_t rename_name(int dirfd, const std::string &from, const std::string &to) {
    if (g_sys.renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) {
        int err = errno;
        return fail(KELVFS_ERR_IO, "rename %s to %s: %s", from.c_str(), to.c_str(),
                    std::strerror(err));
    }
    return KELVFS_OK;
}

int32_t list_dir(int dirfd, std::vector<std::string> *names) {
    // A fresh open rather than a dup: the listing gets its own read position, and closedir can
    // close it while dirfd stays open.
    int fd = g_sys.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return sys_fail("open", ".", errno);
    DIR *dir = g_sys.fdopendir(fd);
    if (!dir) {
        int err = errno;
        close_quietly(fd);
        return sys_fail("opendir", ".", err);
    }
    int err = 0;
    try {
        for (;;) {
            // readdir returns null both at the end and on failure; only errno, zeroed beforehand,
            // tells the two apart.
            errno = 0;
            struct dirent *entry = g_sys.readdir(dir);
            if (!entry) break;
            names->push_back(entry->d_name);
        }
        err = errno;
    } catch (const std::bad_alloc &) {
        g_sys.closedir(dir);  // the listing and its descriptor go with it
        throw;
    }
    g_sys.closedir(dir);
    if (err != 0) return sys_fail("readdir", ".", err);
    return KELVFS_OK;
}

}  // namespace kelvfs
