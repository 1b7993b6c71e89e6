/*
 * Finds the store directory, guards it with an flock, reads files whole and replaces them so that
 * a crash cannot leave half-written content. A replacement is written and flushed under a
 * temporary name in the target's own directory, the old content is optionally kept as a backup,
 * and then a rename and a directory flush publish it. The directory must exist before the lock is
 * taken, since opening the lock file creates no directories. System errors become io_error
 * failures; a lock that stays taken becomes ERR_BUSY.
 */
#include "file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "failure.h"

namespace kelvcli {

namespace {

std::string errno_text(const fs::path &file, int err) {
    return file.string() + ": " + std::strerror(err);
}

// Closes a descriptor on every path out of a function.
struct Fd {
    // Negative when open failed, which the destructor then skips.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// write may take fewer bytes than offered: if it takes 4 of 10, the loop offers the remaining 6.
// An interrupted call has taken nothing and is simply repeated.
void write_all(int fd, std::string_view bytes, const fs::path &file) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw io_error(errno_text(file, errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void fsync_or_throw(int fd, const fs::path &file) {
    if (::fsync(fd) != 0) throw io_error(errno_text(file, errno));
}

// Flushing a file does not cover its directory entry, so a rename may be lost in a crash until the
// directory itself is flushed.
void fsync_dir(const fs::path &dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) throw io_error(errno_text(dir, errno));
    fsync_or_throw(fd.fd, dir);
}

// Stays in the target's directory because rename cannot cross file systems. For local.json and
// process 42 the name is .local.json.tmp-42, the pattern remove_stale_temp_files looks for.
fs::path temp_path_for(const fs::path &file) {
    return file.parent_path() /
           ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()));
}

// Tests stop kelv here to kill it between the flushed temporary file and the
// rename: KELV_TEST_PAUSE_BEFORE_RENAME=<seconds>.
void pause_before_rename_for_tests(const fs::path &file) {
    const char *pause = std::getenv("KELV_TEST_PAUSE_BEFORE_RENAME");
    if (!pause || !*pause) return;
    std::fprintf(stderr, "kelv: test pause before rename of %s\n", file.filename().c_str());
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(pause)));
}

// The unlink clears a leftover of the same name, on which O_EXCL would otherwise fail.
void write_temp_file(const fs::path &tmp, std::string_view bytes) {
    ::unlink(tmp.c_str());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw io_error(errno_text(tmp, errno));
    try {
        write_all(fd.fd, bytes, tmp);
        // Must come before any rename, or a crash could leave the final name pointing at
        // incomplete data.
        fsync_or_throw(fd.fd, tmp);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

void rename_or_throw(const fs::path &from, const fs::path &to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw io_error("cannot rename " + from.string() + " to " + errno_text(to, errno));
}

// Moves a temporary file into place, removing it when that fails.
void move_temp_into_place(const fs::path &tmp, const fs::path &to) {
    try {
        rename_or_throw(tmp, to);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

// Keeps the current content of `file` as <file>.bak. A hard link makes the
// backup without copying; the link goes in under a temporary name and is
// renamed over the old backup, so a crash leaves one backup or the other.
void keep_backup_of(const fs::path &file) {
    // On a first write there is nothing to keep, and an existing backup stays as it is.
    if (::access(file.c_str(), F_OK) != 0) return;
    fs::path bak = backup_path(file);
    fs::path tmp = temp_path_for(bak);
    ::unlink(tmp.c_str());
    // The link shares its inode with `file`, so the backup keeps the old content only because
    // `file` is replaced by a rename and not written in place.
    if (::link(file.c_str(), tmp.c_str()) != 0) {
        // Some file systems have no hard links: copy instead.
        auto current = read_file(file);
        if (!current) return;
        write_temp_file(tmp, *current);
    }
    move_temp_into_place(tmp, bak);
}

std::string utc_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

fs::path default_store_dir() {
    // A relative or empty XDG_DATA_HOME fails the '/' test and falls through to HOME.
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg) / "quintrel-item-store";
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        throw usage_error("no --dir given and neither XDG_DATA_HOME nor HOME is set");
    return fs::path(home) / ".local" / "share" / "quintrel-item-store";
}

fs::path StoreDir::blob_path(int32_t scope) const {
    return dir_ / (scope == 0 ? "local.json" : "roaming.json");
}

bool StoreDir::exists() const {
    struct stat st {};
    return ::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void StoreDir::create() {
    if (exists()) return;
    std::error_code ec;
    // An error here is not examined, because the mkdir below then fails and reports it. Only the
    // last directory gets mode 0700; its parents get the default permissions.
    if (dir_.has_parent_path()) fs::create_directories(dir_.parent_path(), ec);
    // EEXIST is accepted because another process may create the directory after the check above.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        throw io_error("cannot create the store directory " + errno_text(dir_, errno));
}

void StoreDir::remove_stale_temp_files() const {
    std::error_code ec;
    // With a missing directory the error code is set and the loop runs zero times.
    for (const auto &entry : fs::directory_iterator(dir_, ec)) {
        std::string name = entry.path().filename().string();
        // The process id is not looked at, so a running writer's temporary file matches too; hence
        // the need for the exclusive lock.
        if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos)
            ::unlink(entry.path().c_str());
    }
}

fs::path backup_path(const fs::path &file) { return fs::path(file.string() + ".bak"); }

DirLock::DirLock(const StoreDir &store, Mode mode, int32_t wait_ms) {
    fs::path path = store.lock_path();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A reader without write permission can still take a shared lock through a read-only
    // descriptor.
    if (fd_ < 0 && mode == kShared && errno == EACCES)
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw io_error("cannot open the lock file " + errno_text(path, errno));
    // flock has no timeout, so the loop polls without blocking. With wait_ms 25 it tries at about
    // 0, 10, 20 and 30 ms and then gives up; with 0 the first conflict is final.
    int op = (mode == kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (::flock(fd_, op) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ::close(fd_);
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw Failure("ERR_BUSY",
                          "the store is in use by another kelv (" + path.string() + "); waited " +
                              std::to_string(wait_ms) + " ms",
                          kExitBusy, {"try again later, or wait longer with --wait SECONDS"});
        throw io_error("cannot lock " + errno_text(path, err));
    }
}

DirLock::~DirLock() {
    // The lock file itself stays: removing it would let two processes lock different files under
    // one name.
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

std::optional<std::string> read_file(const fs::path &file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        // Only a missing file gives nullopt; an empty one gives an empty string.
        if (errno == ENOENT) return std::nullopt;
        throw io_error(errno_text(file, errno));
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw io_error(errno_text(file, errno));
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

void write_file_atomically(const fs::path &file, std::string_view bytes, bool keep_backup) {
    fs::path tmp = temp_path_for(file);
    write_temp_file(tmp, bytes);
    pause_before_rename_for_tests(file);
    try {
        // The new content is already flushed at this point, and a failed backup leaves `file`
        // untouched.
        if (keep_backup) keep_backup_of(file);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    move_temp_into_place(tmp, file);
    // A failure here throws although the new content is already in place. `file` needs a directory
    // part, since an empty parent path cannot be opened.
    fsync_dir(file.parent_path());
}

fs::path set_aside_unreadable(const fs::path &file) {
    std::string base = file.string() + ".unreadable-" + utc_timestamp();
    fs::path target = base;
    // rename would silently replace an existing target, so taken names are skipped: base, then
    // base-2, base-3 and so on.
    for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n)
        target = base + "-" + std::to_string(n);
    rename_or_throw(file, target);
    fsync_dir(file.parent_path());
    return target;
}

}  // namespace kelvcli
