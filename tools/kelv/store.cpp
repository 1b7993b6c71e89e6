/*
 * Connects the kelv library to the file store component and handles the files kelv reads and
 * writes itself. Store registers its own backend record with the library, so kelv_load and
 * kelv_save come back through load_cb, release_cb and save_cb, which pass the work to the
 * component's backend and note quarantine entries and refusals on the way. A save made between
 * begin and commit is only staged until commit publishes it. After load, loads_ tells for each
 * scope whether it is usable. write_own_file stays outside these transactions and replaces its
 * file by a rename.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <yyjson.h>

#include "failure.h"

namespace kelvcli {

namespace {

constexpr const char *kScopeNames[2] = {"local", "roaming"};

Store *self(void *user) { return static_cast<Store *>(user); }

std::string errno_text(const std::string &what, const fs::path &file, int err) {
    return what + " " + file.string() + ": " + std::strerror(err);
}

// Closes a descriptor on every path out of a function.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after the number was reused
    // for another file.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

void write_all(int fd, std::string_view bytes, const fs::path &file) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal before any byte was written is no error, so the call is repeated; a short write
        // just goes round again with the remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw io_error(errno_text("write", file, errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Busy has its own exit code because waiting may cure it, while the kExitUnreadable group needs
// the store itself dealt with.
int exit_code_of_store(int32_t rc) {
    switch (rc) {
        case KELVFS_ERR_BUSY:
            return kExitBusy;
        case KELVFS_ERR_IO:
        case KELVFS_ERR_READ_ONLY:
            return kExitIo;
        case KELVFS_ERR_REFUSED:
        case KELVFS_ERR_NOT_FOUND:
        case KELVFS_ERR_DAMAGED:
        case KELVFS_ERR_NO_RECORD:
        case KELVFS_ERR_NO_BACKUP:
            return kExitUnreadable;
        default:
            return kExitFailure;
    }
}

// The entries of a blob's quarantine section, as the library words them
// when it reads them back. The writer puts the section last, so it is the
// array after the last "quarantine" member name, closed by the root's brace
// (a playlist named "quarantine" has other members after it).
void add_stored_quarantine(std::string_view blob, std::vector<std::string> &out) {
    static constexpr std::string_view kName = "\"quarantine\":";
    // A quote inside a JSON string is written with a backslash, so this name cannot match within a
    // value, only as a member name.
    size_t at = blob.rfind(kName);
    if (at == std::string_view::npos) return;
    std::string_view tail = blob.substr(at + kName.size());
    yyjson_read_err err;
    // The tail still holds the root's closing brace, so the parser must stop after the first
    // value. Without the in-situ flag yyjson does not change its input, which makes the const_cast
    // harmless.
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(tail.data()), tail.size(),
                                       YYJSON_READ_STOP_WHEN_DONE, nullptr, &err);
    if (!doc) return;
    yyjson_val *arr = yyjson_doc_get_root(doc);
    // For a tail of [{"path":"a","why":"b"}]} the read size ends after the bracket and leaves "}",
    // so the array is accepted. If more members follow, the rest differs and nothing is added.
    if (yyjson_is_arr(arr) && tail.substr(yyjson_doc_get_read_size(doc)) == "}") {
        size_t i, n;
        yyjson_val *e;
        yyjson_arr_foreach(arr, i, n, e) {
            const char *path = yyjson_get_str(yyjson_obj_get(e, "path"));
            const char *why = yyjson_get_str(yyjson_obj_get(e, "why"));
            if (path && why) out.push_back(std::string("quarantined ") + path + ": " + why);
        }
    }
    yyjson_doc_free(doc);
}

}  // namespace

fs::path default_store_dir() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative XDG_DATA_HOME falls through to HOME, so "data" does not create a
    // store under the current directory.
    if (xdg && xdg[0] == '/') return fs::path(xdg) / "quintrel-item-store";
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        throw usage_error("no --dir given and neither XDG_DATA_HOME nor HOME is set");
    return fs::path(home) / ".local" / "share" / "quintrel-item-store";
}

// A missing file gives nullopt and an empty one an empty string, so callers can tell the two
// apart.
std::optional<std::string> read_file(const fs::path &file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw io_error(errno_text("open", file, errno));
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw io_error(errno_text("read", file, errno));
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

const char *const kRebuildHint =
    "'kelv recover' rebuilds kelv.current from the newest pair of blob files that loads "
    "(nothing is deleted)";

bool record_needs_rebuild(int32_t fs_code) {
    return fs_code == KELVFS_ERR_DAMAGED || fs_code == KELVFS_ERR_NO_RECORD;
}

// Adds the hint that suits the code: waiting for a busy lock, rebuilding for a damaged or missing
// record. Callers may replace the hints, as unreadable_failure does.
Failure store_failure(int32_t rc, const std::string &message) {
    std::vector<std::string> hints;
    if (rc == KELVFS_ERR_BUSY)
        hints.push_back("try again later, or wait longer with --wait SECONDS");
    if (record_needs_rebuild(rc)) hints.push_back(kRebuildHint);
    return Failure(kelvfs_error_name(rc), message, exit_code_of_store(rc), hints);
}

Store::Store(fs::path dir, Mode mode, int32_t lock_wait_ms) : dir_(std::move(dir)) {
    if (dir_.empty()) return;  // a command that does not use the store
    uint32_t flags = mode == kRead ? KELVFS_OPEN_READ_ONLY : KELVFS_OPEN_CREATE;
    int32_t rc = kelvfs_open(dir_.c_str(), flags, lock_wait_ms, &handle_);
    // A reader of a directory that does not exist is no failure: handle_ stays null, exists() is
    // false and load leaves both scopes empty.
    if (rc == KELVFS_ERR_NOT_FOUND && mode == kRead) return;
    if (rc < 0) throw store_failure(rc, kelvfs_last_error());
    inner_ = kelvfs_backend(handle_);
    record_.struct_size = sizeof(kelv_backend);
    // The callbacks find the object through this address, so a Store must stay where it was built
    // while its backend is installed.
    record_.user = this;
    record_.load = &Store::load_cb;
    record_.release = &Store::release_cb;
    record_.save = &Store::save_cb;
}

Store::~Store() {
    // The library must let go of the backend before the handle closes and this object dies;
    // otherwise a later library call would reach freed memory.
    if (installed_) kelv_set_backend(nullptr);
    kelvfs_close(handle_);
}

void Store::begin() {
    int32_t rc = kelvfs_begin(handle_);
    if (rc < 0) throw store_failure(rc, kelvfs_last_error());
    in_transaction_ = true;
}

void Store::commit() {
    // Cleared before the call, so an abort after a failed commit does nothing.
    in_transaction_ = false;
    int32_t rc = kelvfs_commit(handle_);
    if (rc < 0) throw store_failure(rc, kelvfs_last_error());
}

void Store::abort() {
    if (in_transaction_) kelvfs_abort(handle_);
    in_transaction_ = false;
}

// Can be called again: the results and quarantine entries of an earlier load are dropped first.
void Store::load() {
    loads_ = {};
    stored_quarantine_.clear();
    if (!handle_) return;  // no directory: both scopes are empty
    lib_check(kelv_set_backend(&record_));
    installed_ = true;
    int32_t rc = kelv_load();
    // Only these two codes stop here. Other failures are kept per scope below, so one unreadable
    // scope does not hide the other.
    if (rc == KELV_ERR_OOM || rc == KELV_ERR_NO_BACKEND) lib_check(rc);
    for (int32_t scope : {0, 1}) {
        ScopeLoad &l = loads_[scope];
        const char *why = kelvfs_scope_error(handle_, scope, &l.fs_code);
        // The file store's error comes first, since a blob that could not be read never reached
        // the library; otherwise the reason is the message release_cb kept.
        if (l.fs_code != 0) {
            l.unreadable = true;
            l.why = std::string(kScopeNames[scope]) + ": " + (why ? why : "cannot be read");
        } else if (kelv_scope_load_failed(scope) == 1) {
            l.unreadable = true;
            l.why = library_error_[scope];
        }
    }
}

// A failure leaves the transaction open, so the caller still has to abort it. The file store's
// reason for a scope is preferred to the library's general one.
void Store::save() {
    int32_t rc = kelv_save();
    if (rc >= 0) return;
    for (int32_t scope : {0, 1}) {
        int32_t code = 0;
        const char *why = kelvfs_scope_error(handle_, scope, &code);
        if (code != 0) throw store_failure(code, why ? why : "save failed");
    }
    throw lib_failure(rc);
}

int32_t Store::load_cb(void *user, int32_t scope, const char **text, size_t *len) {
    Store *s = self(user);
    // Clears the refusal of an earlier load, which would otherwise be shown for a blob that now
    // fails for another reason.
    s->library_error_[scope].clear();
    int32_t rc = s->inner_->load(s->inner_->user, scope, text, len);
    if (rc == 0 && *text)
        add_stored_quarantine(std::string_view(*text, *len), s->stored_quarantine_);
    return rc;
}

// The library has finished reading the blob. If it refused it, its message
// (which starts with the scope's name) is the last error right now; keep it,
// since a failure of the other scope would replace it before kelv_load returns.
void Store::release_cb(void *user, int32_t scope, const char *text) {
    Store *s = self(user);
    std::string prefix = std::string(kScopeNames[scope]) + ": ";
    const char *msg = kelv_last_error();
    if (std::strncmp(msg, prefix.c_str(), prefix.size()) == 0) s->library_error_[scope] = msg;
    // The inner backend may have no release callback, but record_ always sets this one because the
    // message is captured here.
    if (s->inner_->release) s->inner_->release(s->inner_->user, scope, text);
}

int32_t Store::save_cb(void *user, int32_t scope, const char *text, size_t len) {
    Store *s = self(user);
    return s->inner_->save(s->inner_->user, scope, text, len);
}

void write_own_file(const fs::path &file, std::string_view bytes) {
    fs::path dir = file.parent_path();
    // The temporary file sits in the same directory because rename cannot cross file systems;
    // schema.json is written as .schema.json.kelv-tmp.
    fs::path tmp = dir / ("." + file.filename().string() + ".kelv-tmp");
    struct stat st {};
    // lstat looks at a link itself, so a symbolic link is refused here rather than replaced by the
    // rename.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw Failure("ERR_REFUSED", file.string() + " is not a regular file; it is left as it is",
                      kExitFailure);
    // From here on st describes the old file if there is one, else the directory; the owner set
    // below is taken from it.
    bool replaces = ::lstat(file.c_str(), &st) == 0;
    if (!replaces && ::stat(dir.c_str(), &st) != 0) throw io_error(errno_text("stat", dir, errno));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw io_error(errno_text("open", tmp, errno));
    try {
        write_all(fd.fd, bytes, tmp);
        // Root writing someone's store leaves the file theirs.
        if (::geteuid() == 0 && ::fchown(fd.fd, st.st_uid, st.st_gid) != 0)
            throw io_error(errno_text("fchown", tmp, errno));
        // Comes after fchown, which may clear the set-user-ID and set-group-ID bits. A new file
        // keeps 0600, since st then holds the directory's mode.
        if (replaces && ::fchmod(fd.fd, st.st_mode & 07777) != 0)
            throw io_error(errno_text("fchmod", tmp, errno));
        // The data must reach the disk before the rename, or a crash could leave the new name on
        // incomplete content.
        if (::fsync(fd.fd) != 0) throw io_error(errno_text("fsync", tmp, errno));
        if (::rename(tmp.c_str(), file.c_str()) != 0)
            throw io_error(errno_text("rename", tmp, errno));
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Flushing the directory makes the rename itself last through a crash. A failure here is
    // thrown although the new content is already in place.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd < 0 || ::fsync(dfd.fd) != 0) throw io_error(errno_text("fsync", dir, errno));
}

}  // namespace kelvcli
