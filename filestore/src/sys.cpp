/*
 * Fills the table through which the file store reaches the system, and puts the plain calls back
 * after a test changed it.
 */
#include "sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace kelvfs {

namespace {

// The system's open is variadic, so a wrapper gives it the table's fixed signature.
int plain_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int plain_openat(int dirfd, const char *name, int flags, mode_t mode) {
    return ::openat(dirfd, name, flags, mode);
}
int plain_renameat(int dirfd, const char *from, int todirfd, const char *to) {
    return ::renameat(dirfd, from, todirfd, to);
}

// Entries follow the field order of Sys.
constexpr Sys kPlainSys = {
    plain_open, plain_openat, ::read,      ::write,   ::fsync,    plain_renameat,
    ::unlinkat, ::mkdir,      ::flock,     ::close,   ::fchown,   ::fchmod,
    ::fstat,    ::fstatat,    ::fdopendir, ::readdir, ::closedir,
};

}  // namespace

Sys g_sys = kPlainSys;

void reset_sys() { g_sys = kPlainSys; }

}  // namespace kelvfs
