/*
 * Swaps the table of system calls the store goes through for wrappers that count calls and make
 * the one numbered fail_at fail, write short or end the process. install saves the real table and
 * clears the state, the wrappers forward to that table, and uninstall restores it and returns what
 * was seen. The wrappers also note written data and renames not yet flushed, from which
 * drop_unsynced_data builds a directory as a power loss could leave it. The state is global and
 * unlocked, so a process runs one plan at a time.
 */
#include "sys_faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "sys.h"

namespace faults {

namespace {

Plan g_plan;
Seen g_seen;
// Set by a short write: the next write fails with ENOSPC without being counted, as on a disk that
// takes part of the data and then no more.
bool g_enospc_next_write = false;
kelvfs::Sys g_real;

// Files created and written since their last fsync: open ones by
// descriptor, closed ones by name.
std::map<int, std::pair<int, std::string>> g_created;
std::map<int, bool> g_dirty;
std::vector<std::pair<int, std::string>> g_dirty_closed;

// Renames since their directory was last flushed: a power loss may undo
// them, bringing back what the target name held before.
struct Rename {
    int dirfd;
    std::string from, to;
    bool replaced;
    std::string old_bytes;
};
std::vector<Rename> g_unsynced_renames;

// Calls the system directly, so this look at the file is neither counted nor made to fail by the
// plan. exists tells an empty file from one that could not be opened.
std::string bytes_of(int dirfd, const char *name, bool *exists) {
    std::string out;
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    *exists = fd >= 0;
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Newest first, because a later rename may have replaced what an earlier one put there. If t holds
// X and a, then b, are renamed to t, the first step gives b back and refills t with a's bytes; the
// second moves those to a and refills t with X.
void undo_unsynced_renames() {
    for (auto it = g_unsynced_renames.rbegin(); it != g_unsynced_renames.rend(); ++it) {
        if (::renameat(it->dirfd, it->to.c_str(), it->dirfd, it->from.c_str()) != 0) ::_exit(1);
        if (!it->replaced) continue;
        // Undoing the rename has just freed this name, so O_EXCL succeeds. The old bytes return in
        // a new file with mode 0600 at most, not in the old inode.
        int fd = ::openat(it->dirfd, it->to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::write(fd, it->old_bytes.data(), it->old_bytes.size()) !=
                          static_cast<ssize_t>(it->old_bytes.size()))
            ::_exit(1);
        ::close(fd);
    }
}

void drop_unsynced_data() {
    for (const auto &[fd, dirty] : g_dirty)
        if (dirty && ::ftruncate(fd, 0) != 0) ::_exit(1);
    for (const auto &[dirfd, name] : g_dirty_closed) {
        int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_TRUNC);
        if (fd >= 0) ::close(fd);
    }
    undo_unsynced_renames();
}

// True when this call is the one to fail; stops the process in crash mode.
bool hit(const char *call, const void *site) {
    ++g_seen.calls;
    if (g_seen.calls != g_plan.fail_at) return false;
    // Only a write can be short. If call number fail_at is another one, it goes through and
    // injected stays false.
    if (g_plan.mode == Mode::kShortWrite && std::string(call) != "write") return false;
    g_seen.injected = true;
    g_seen.call = call;
    g_seen.site = site;
    if (g_plan.mode == Mode::kCrash) {
        if (g_plan.drop_unsynced) drop_unsynced_data();
        ::_exit(kCrashStatus);
    }
    return true;
}

// Has to be a macro: the builtin must run in the wrapper's own frame to give the place that called
// the wrapper.
#define SITE __builtin_return_address(0)
#define FAIL_INT(call)      \
    if (hit(call, SITE)) {  \
        errno = g_plan.err; \
        return -1;          \
    }

int f_open(const char *p, int fl, mode_t m) {
    FAIL_INT("open");
    return g_real.open(p, fl, m);
}
int f_openat(int d, const char *n, int fl, mode_t m) {
    FAIL_INT("openat");
    int fd = g_real.openat(d, n, fl, m);
    if (fd >= 0 && (fl & O_CREAT)) {
        // The name is kept with the directory's descriptor number, so that descriptor must still
        // be open when a closed file is dropped by name.
        g_created[fd] = {d, n};
        g_dirty[fd] = false;
    }
    return fd;
}
ssize_t f_read(int fd, void *b, size_t n) {
    FAIL_INT("read");
    return g_real.read(fd, b, n);
}
ssize_t f_write(int fd, const void *b, size_t n) {
    if (g_enospc_next_write) {
        g_enospc_next_write = false;
        errno = ENOSPC;
        return -1;
    }
    if (hit("write", SITE)) {
        // A write of 10 bytes stores 5 and returns 5, and the caller's next write gets ENOSPC. One
        // byte cannot be halved, so that write fails with ENOSPC at once.
        if (g_plan.mode == Mode::kShortWrite && n > 1) {
            g_enospc_next_write = true;
            g_dirty[fd] = true;
            return g_real.write(fd, b, n / 2);
        }
        errno = g_plan.mode == Mode::kShortWrite ? ENOSPC : g_plan.err;
        return -1;
    }
    if (g_dirty.count(fd)) g_dirty[fd] = true;
    return g_real.write(fd, b, n);
}
int f_fsync(int fd) {
    FAIL_INT("fsync");
    int rc = g_real.fsync(fd);
    if (rc == 0 && g_dirty.count(fd)) g_dirty[fd] = false;
    // Flushing a directory makes its renames durable, so they can no longer be undone. The match
    // is by descriptor number: the flush must use the descriptor the rename used.
    if (rc == 0)
        g_unsynced_renames.erase(
            std::remove_if(g_unsynced_renames.begin(), g_unsynced_renames.end(),
                           [fd](const Rename &r) { return r.dirfd == fd; }),
            g_unsynced_renames.end());
    return rc;
}
int f_renameat(int d, const char *a, int d2, const char *b) {
    FAIL_INT("renameat");
    Rename undo{d, a, b, false, {}};
    // Read before the rename, which discards the target's old content. The record is kept only if
    // the rename succeeds within one directory, as Rename holds a single dirfd.
    undo.old_bytes = bytes_of(d2, b, &undo.replaced);
    int rc = g_real.renameat(d, a, d2, b);
    if (rc == 0 && d == d2) g_unsynced_renames.push_back(std::move(undo));
    return rc;
}
int f_unlinkat(int d, const char *n, int fl) {
    FAIL_INT("unlinkat");
    return g_real.unlinkat(d, n, fl);
}
int f_mkdir(const char *p, mode_t m) {
    FAIL_INT("mkdir");
    return g_real.mkdir(p, m);
}
int f_flock(int fd, int op) {
    FAIL_INT("flock");
    return g_real.flock(fd, op);
}
// Descriptor numbers are reused after a close, so unflushed data is tracked by name from here on;
// a clean file needs no further tracking.
void forget(int fd) {
    auto dirty = g_dirty.find(fd);
    if (dirty == g_dirty.end()) return;
    if (dirty->second) g_dirty_closed.push_back(g_created[fd]);
    g_dirty.erase(dirty);
    g_created.erase(fd);
}

int f_close(int fd) {
    forget(fd);
    if (hit("close", SITE)) {
        g_real.close(fd);  // as Linux does: the descriptor is gone anyway
        errno = g_plan.err;
        return -1;
    }
    return g_real.close(fd);
}
int f_fchown(int fd, uid_t u, gid_t g) {
    FAIL_INT("fchown");
    return g_real.fchown(fd, u, g);
}
int f_fchmod(int fd, mode_t m) {
    FAIL_INT("fchmod");
    return g_real.fchmod(fd, m);
}
int f_fstat(int fd, struct stat *st) {
    FAIL_INT("fstat");
    return g_real.fstat(fd, st);
}
int f_fstatat(int d, const char *n, struct stat *st, int fl) {
    FAIL_INT("fstatat");
    return g_real.fstatat(d, n, st, fl);
}
DIR *f_fdopendir(int fd) {
    if (hit("fdopendir", SITE)) {
        errno = g_plan.err;
        return nullptr;
    }
    return g_real.fdopendir(fd);
}
struct dirent *f_readdir(DIR *dir) {
    // A null result also means the end of the directory; only errno tells the caller that this one
    // is a failure.
    if (hit("readdir", SITE)) {
        errno = g_plan.err;
        return nullptr;
    }
    return g_real.readdir(dir);
}
int f_closedir(DIR *dir) {
    if (hit("closedir", SITE)) {
        g_real.closedir(dir);
        errno = g_plan.err;
        return -1;
    }
    return g_real.closedir(dir);
}

}  // namespace

void install(const Plan &plan) {
    // Reset before the copy: if a plan were still installed, g_real would hold the wrappers and
    // they would call themselves without end.
    kelvfs::reset_sys();
    g_real = kelvfs::g_sys;
    g_plan = plan;
    g_seen = Seen{};
    g_enospc_next_write = false;
    g_created.clear();
    g_dirty.clear();
    g_dirty_closed.clear();
    g_unsynced_renames.clear();
    // The initialiser goes by position, so the wrappers must stand in the order of the fields of
    // Sys.
    kelvfs::g_sys =
        kelvfs::Sys{f_open,     f_openat,  f_read,      f_write,   f_fsync,   f_renameat,
                    f_unlinkat, f_mkdir,   f_flock,     f_close,   f_fchown,  f_fchmod,
                    f_fstat,    f_fstatat, f_fdopendir, f_readdir, f_closedir};
}

Seen uninstall() {
    kelvfs::reset_sys();
    return g_seen;
}

// Plays the power loss while the process lives on. It also works after uninstall, which leaves the
// tracking in place; clearing it here keeps a second call from undoing the same renames again.
void lose_power() {
    drop_unsynced_data();
    g_dirty.clear();
    g_dirty_closed.clear();
    g_unsynced_renames.clear();
}

std::set<std::string> words_for(const std::string &call) {
    if (call == "openat") return {"open", "create"};
    if (call == "renameat") return {"rename"};
    if (call == "unlinkat") return {"unlink"};
    if (call == "fstatat") return {"stat"};
    if (call == "fdopendir") return {"opendir"};
    return {call};
}

}  // namespace faults
