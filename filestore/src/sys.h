// Every system call the file store makes goes through this table, so that
// tests can fail any one of them (or stop the process there) and see what a
// crash or a full disk at that moment leaves behind.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kelvfs {

struct Sys {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*openat)(int dirfd, const char *name, int flags, mode_t mode);
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    int (*fsync)(int fd);
    int (*renameat)(int dirfd, const char *from, int todirfd, const char *to);
    int (*unlinkat)(int dirfd, const char *name, int flags);
    int (*mkdir)(const char *path, mode_t mode);
    int (*flock)(int fd, int op);
    int (*close)(int fd);
    int (*fchown)(int fd, uid_t uid, gid_t gid);
    int (*fchmod)(int fd, mode_t mode);
    int (*fstat)(int fd, struct stat *st);
    int (*fstatat)(int dirfd, const char *name, struct stat *st, int flags);
    DIR *(*fdopendir)(int fd);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
};

// The table in use; tests replace entries and put them back with
// reset_sys().
extern Sys g_sys;
void reset_sys();

}  // namespace kelvfs
