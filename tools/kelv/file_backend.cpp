#include "file_backend.h"

#include <cstring>

#include "failure.h"

namespace kelvcli {

namespace {

constexpr const char *kScopeNames[2] = {"local", "roaming"};

FileBackend *self(void *user) { return static_cast<FileBackend *>(user); }

}  // namespace

FileBackend::FileBackend(const StoreDir &store) : store_(store) {
    record_.struct_size = sizeof(kelv_backend);
    record_.user = this;
    record_.load = &FileBackend::load_cb;
    record_.release = &FileBackend::release_cb;
    record_.save = &FileBackend::save_cb;
}

FileBackend::~FileBackend() {
    if (installed_) kelv_set_backend(nullptr);
}

void FileBackend::install() {
    lib_check(kelv_set_backend(&record_));
    installed_ = true;
}

void FileBackend::probe_only(int32_t scope, const fs::path &file) {
    probe_scope_ = scope;
    probe_file_ = file;
}

fs::path FileBackend::file_of(int32_t scope) const {
    if (probe_scope_ && *probe_scope_ == scope) return probe_file_;
    return store_.blob_path(scope);
}

int32_t FileBackend::load_cb(void *user, int32_t scope, const char **text, size_t *len) {
    return self(user)->load(scope, text, len);
}

void FileBackend::release_cb(void *user, int32_t scope, const char *) {
    self(user)->release(scope);
}

int32_t FileBackend::save_cb(void *user, int32_t scope, const char *text, size_t len) {
    return self(user)->save(scope, std::string_view(text, len));
}

int32_t FileBackend::load(int32_t scope, const char **text, size_t *len) {
    io_error_[scope].clear();
    read_error_[scope].clear();
    present_[scope] = false;
    if (probe_scope_ && *probe_scope_ != scope) return 1;
    try {
        auto bytes = read_file(file_of(scope));
        if (!bytes) return 1;
        present_[scope] = true;
        loaded_[scope] = std::move(*bytes);
    } catch (const Failure &f) {
        io_error_[scope] = f.what();
        return -1;
    }
    *text = loaded_[scope].data();
    *len = loaded_[scope].size();
    return 0;
}

// The library has finished reading the blob. If it refused it, its message
// (which starts with the scope's name) is the last error right now; keep it,
// since a failure of the other scope would replace it before kelv_load returns.
void FileBackend::release(int32_t scope) {
    std::string name = kScopeNames[scope];
    const char *msg = kelv_last_error();
    if (std::strncmp(msg, (name + ": ").c_str(), name.size() + 2) == 0) read_error_[scope] = msg;
    loaded_[scope].clear();
    loaded_[scope].shrink_to_fit();
}

int32_t FileBackend::save(int32_t scope, std::string_view blob) {
    io_error_[scope].clear();
    if (probe_scope_) return -1;
    try {
        fs::path file = file_of(scope);
        // An unchanged blob is not rewritten, so the backup stays the
        // previous distinct content.
        auto current = read_file(file);
        if (current && *current == blob) return 0;
        write_file_atomically(file, blob, true);
    } catch (const Failure &f) {
        io_error_[scope] = f.what();
        return -1;
    }
    return 0;
}

}  // namespace kelvcli
