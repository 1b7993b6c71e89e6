// Opening a store, the backend record the library calls, and transactions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "blob_check.h"
#include "error.h"
#include "io.h"
#include "kelv_file_store.h"
#include "store.h"
#include "sys.h"

using kelvfs::fail;

namespace kelvfs {

namespace {

// Limits read_pair's rereads when commits keep replacing the record; on the last attempt a missing
// file is reported as an error instead.
constexpr int kReadAttempts = 20;

// Must hold before a scope is used as an index: the per-scope arrays in the store have two
// elements.
bool good_scope(int32_t scope) { return scope == 0 || scope == 1; }

// Tries the whole path first and climbs only on ENOENT. For /a/b/c with only /a there, c fails,
// the recursion makes /a/b, and c is tried again. EEXIST counts as success even if the path is a
// plain file; open_dir's O_DIRECTORY catches that.
int32_t make_dirs(const std::string &path) {
    if (g_sys.mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return KELVFS_OK;
    if (errno != ENOENT) return sys_fail("mkdir", path, errno);
    size_t slash = path.find_last_of('/');
    // Ends the recursion: a bare relative name or a child of the root has no parent left to
    // create.
    if (slash == std::string::npos || slash == 0) return sys_fail("mkdir", path, ENOENT);
    int32_t rc = make_dirs(path.substr(0, slash));
    if (rc != KELVFS_OK) return rc;
    if (g_sys.mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return KELVFS_OK;
    return sys_fail("mkdir", path, errno);
}

int32_t open_dir(const std::string &dir, uint32_t flags, int *fd_out) {
    if ((flags & KELVFS_OPEN_CREATE) != 0) {
        int32_t rc = make_dirs(dir);
        if (rc != KELVFS_OK) return rc;
    }
    int fd = g_sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        int err = errno;
        if (err == ENOENT)
            return fail(KELVFS_ERR_NOT_FOUND, "%s: no such store directory", dir.c_str());
        if (err == ENOTDIR) return fail(KELVFS_ERR_REFUSED, "%s: not a directory", dir.c_str());
        return sys_fail("open", dir, err);
    }
    *fd_out = fd;
    return KELVFS_OK;
}

// Reads both blobs that one record names. When a named file has gone, a
// commit replaced the record meanwhile: read it again.
void read_pair(kelvfs_store *store, Loaded out[2]) {
    for (int attempt = 1;; ++attempt) {
        View view;
        int32_t rc = read_view(store->dirfd, &view);
        // Each attempt starts clean, so bytes read under a replaced record never join those of its
        // successor.
        for (int s = 0; s < 2; ++s) out[s] = Loaded{};
        if (rc != KELVFS_OK) {
            // Without a readable record neither scope can be trusted to be empty, so both get the
            // same failure.
            for (int s = 0; s < 2; ++s) out[s] = Loaded{rc, last_error(), false, {}};
            return;
        }
        bool replaced = false;
        for (int s = 0; s < 2 && !replaced; ++s) {
            // Leaves code 0 and stored false, which load_scope reports as 1, nothing stored.
            if (!view.current[s].present()) continue;
            ReadOutcome got = read_named_file(store->dirfd, view.current[s].name, &out[s].bytes);
            if (got.found == Found::kFile) {
                out[s].stored = true;
                continue;
            }
            out[s].code = got.code;
            // Copied before the second read_view below, which can fail with a message of its own.
            out[s].error = last_error();
            // A missing file alone does not prove a commit. Only a record that now reads
            // differently justifies another round; if the same record still names the file, the
            // error stands.
            if (got.found == Found::kMissing && attempt < kReadAttempts) {
                View again;
                replaced = read_view(store->dirfd, &again) == KELVFS_OK &&
                           format_record(again) != format_record(view);
            }
        }
        if (!replaced) return;
    }
}

// Loading local reads both scopes under one record and sets roaming aside for the next call, so a
// commit between the two callbacks cannot give the library a mixed pair. Returns 1 when nothing is
// stored.
int32_t load_scope(kelvfs_store *store, int32_t scope, const char **text, size_t *len) {
    Loaded got;
    if (scope == 1 && store->has_pending_roaming) {
        got = std::move(store->pending_roaming);
    } else {
        Loaded both[2];
        read_pair(store, both);
        got = std::move(both[scope]);
        if (scope == 0) store->pending_roaming = std::move(both[1]);
    }
    // The set-aside result serves one roaming load; a second in a row reads the directory again.
    store->has_pending_roaming = scope == 0;
    // While this is set, save_scope refuses the scope, so a blob nobody could read is not
    // overwritten. A later successful load clears it.
    store->load_failed[scope] = got.code != 0;
    if (got.code != 0) return fail(got.code, "%s", got.error.c_str());
    if (!got.stored) return 1;
    // *text points into held, so the bytes must stay here until release_cb or the scope's next
    // load.
    store->held[scope] = std::move(got.bytes);
    *text = store->held[scope].data();
    *len = store->held[scope].size();
    return KELVFS_OK;
}

// Writes the blob under a new name without touching the record, so readers keep seeing the old
// pair until commit_staged publishes. The lock must be held, because the view and next generation
// were read under it.
int32_t stage(kelvfs_store *store, int32_t scope, const char *text, size_t len) {
    int32_t rc = adopt_layout(store);
    if (rc != KELVFS_OK) return rc;
    Staged staged;
    staged.name = generation_file(scope, store->next_generation);
    // The new file takes its owner details from the blob it replaces, or from first_file_owner
    // when the scope has none.
    const BlobRef &old = store->view.current[scope];
    Owner owner;
    rc = old.present() ? owner_of(store->dirfd, old.name, &owner)
                       : first_file_owner(store->dirfd, &owner);
    if (rc != KELVFS_OK) return rc;
    rc = create_and_write(store->dirfd, staged.name, owner, text, len, &staged.fd);
    if (rc != KELVFS_OK) return rc;
    staged.size = len;
    staged.hash = blob_hash(text, len);
    // Moved, not copied: with the file made, nothing may fail here.
    store->staged[scope] = std::move(staged);
    return KELVFS_OK;
}

// The record's size and hash say what was written, not what the file holds
// now: a blob edited by hand or damaged since then must be replaced, so the
// file's own bytes are compared too.
bool same_as_stored(const kelvfs_store *store, int32_t scope) {
    const BlobRef &old = store->view.current[scope];
    const Staged &staged = store->staged[scope];
    // The cheap test comes first. A blob of the earlier layout is not verified and so never counts
    // as the same.
    if (!old.verified || old.size != staged.size || old.hash != staged.hash) return false;
    std::string bytes;
    bool same = read_named_file(store->dirfd, old.name, &bytes).found == Found::kFile &&
                bytes.size() == staged.size && blob_hash(bytes.data(), bytes.size()) == staged.hash;
    // A failed read here only means that the blob must be written, so its message must not linger
    // as the last error.
    clear_error();
    return same;
}

// What becomes of the current blob of a scope that a commit replaces: the
// backup when it passes the check, else kept under its name (and the
// backup stays).
int32_t retire_current(kelvfs_store *store, int32_t scope, View *next) {
    const BlobRef &old = store->view.current[scope];
    // The old backup is carried over by default and gives way only to a current blob that passes
    // the check.
    next->backup[scope] = store->view.backup[scope];
    if (!old.present()) return KELVFS_OK;
    CheckedBlob checked = check_blob(store->dirfd, scope, old);
    if (checked.read.failed_call()) return checked.read.code;
    if (checked.passes()) {
        // Size and hash come from the bytes just read, not from the old record, so a blob edited
        // by hand but still valid is recorded as it is now.
        next->backup[scope] = BlobRef{old.name, true, checked.bytes.size(),
                                      blob_hash(checked.bytes.data(), checked.bytes.size())};
        return KELVFS_OK;
    }
    clear_error();
    // A missing file cannot be kept, and the names() test avoids listing one twice.
    if (checked.read.found != Found::kMissing && !next->names(old.name))
        next->kept.push_back(old.name);
    return KELVFS_OK;
}

// Returns KELVFS_OK after publishing, 1 when there is nothing to write, or an error. Both scopes
// are published together or not at all.
int32_t commit_staged(kelvfs_store *store) {
    Staged *staged = store->staged;
    if (!staged[0].has() && !staged[1].has()) {
        // Tells a transaction whose save failed from one in which nothing was saved; only the
        // latter is a harmless 1.
        if (store->save_failed)
            return fail(KELVFS_ERR_STATE, "the last save failed: nothing to commit");
        return 1;
    }
    if (!staged[1].has()) {
        discard_staged(store);
        return fail(KELVFS_ERR_STATE, "the last save did not complete: only local was staged");
    }
    // If just one scope differs, both are still written, so the current pair shares one
    // generation.
    if (same_as_stored(store, 0) && same_as_stored(store, 1)) {
        discard_staged(store);
        return 1;
    }
    View next;
    next.layout = Layout::kCurrent;
    next.generation = store->next_generation;
    next.kept = store->view.kept;
    for (int s = 0; s < 2; ++s)
        next.current[s] = BlobRef{staged[s].name, true, staged[s].size, staged[s].hash};
    int32_t rc = KELVFS_OK;
    for (int s = 0; s < 2 && rc == KELVFS_OK; ++s) rc = retire_current(store, s, &next);
    // Blobs are flushed before the record that names them is published; otherwise a power loss
    // could leave a record pointing at incomplete files.
    for (int s = 0; s < 2 && rc == KELVFS_OK; ++s) {
        rc = flush_and_close(staged[s].fd, staged[s].name);
        // Cleared even on failure, so that discard_staged does not close the descriptor again.
        staged[s].fd = -1;
    }
    bool published = false;
    if (rc == KELVFS_OK) rc = publish(store, next, &published);
    // Past the commit point the record names these files, so they are forgotten, not deleted, even
    // when publish returned an error.
    if (published) {
        for (auto &s : store->staged) s = Staged{};
    } else {
        discard_staged(store);
    }
    return rc;
}

// Staged files go while the lock is still held. kelvfs_close calls this without checking for an
// open transaction.
void end_transaction(kelvfs_store *store) {
    discard_staged(store);
    release_lock(store);
    store->in_transaction = false;
    store->save_transaction = false;
    store->save_failed = false;
}

// Expects local first, then roaming. Outside kelvfs_begin, local takes the lock and roaming
// commits and releases it; inside, both are only staged for kelvfs_commit.
int32_t save_scope(kelvfs_store *store, int32_t scope, const char *text, size_t len) {
    if (store->read_only)
        return fail(KELVFS_ERR_READ_ONLY, "%s: the store is open read-only", store->dir.c_str());
    if (store->load_failed[scope])
        return fail(KELVFS_ERR_STATE,
                    "%s: the stored blob could not be read (%s); reset the scope before saving "
                    "over it",
                    scope_name(scope), store->scope_error[scope].c_str());
    if (scope == 0) {
        // save_transaction is still set if an earlier save stopped after local; its lock is then
        // reused.
        if (!store->in_transaction && !store->save_transaction) {
            int32_t rc = take_lock(store);
            if (rc != KELVFS_OK) return rc;
            store->save_transaction = true;
        }
        // Drops what an earlier save staged, so that a pair never mixes two saves.
        discard_staged(store);
        store->save_failed = false;
        return stage(store, 0, text, len);
    }
    if (!store->staged[0].has())
        return fail(KELVFS_ERR_STATE, "roaming saved without local: save both scopes together");
    int32_t rc = stage(store, 1, text, len);
    if (rc != KELVFS_OK || !store->save_transaction) return rc;
    rc = commit_staged(store);
    end_transaction(store);
    // An unchanged store is a success to the library, so 1 becomes KELVFS_OK.
    return rc == 1 ? KELVFS_OK : rc;
}

int32_t on_save(kelvfs_store *store, int32_t scope, const char *text, size_t len) {
    int32_t rc;
    try {
        rc = save_scope(store, scope, text, len);
    } catch (const std::bad_alloc &) {
        rc = fail(KELVFS_ERR_OOM, "out of memory");
    }
    // A failure in either scope drops both staged files. save_failed outlasts this block only
    // within kelvfs_begin, where kelvfs_commit must report it; end_transaction clears it
    // otherwise.
    if (rc < 0) {
        discard_staged(store);
        store->save_failed = true;
        if (store->save_transaction) end_transaction(store);
    }
    return rc;
}

// Keeps why the scope's last load or save failed. Called from the
// callbacks, which must not throw: short of memory for the message, the
// reason kept is the lack of memory (short enough to need none).
void note_scope_result(kelvfs_store *store, int32_t scope, int32_t rc) {
    // A load's 1 for nothing stored is not a failure and is noted as 0.
    store->scope_code[scope] = rc < 0 ? rc : 0;
    try {
        store->scope_error[scope] = rc < 0 ? last_error() : "";
    } catch (const std::bad_alloc &) {
        store->scope_error[scope] = "out of memory";
    }
}

int32_t load_cb(void *user, int32_t scope, const char **text, size_t *len) {
    auto *store = static_cast<kelvfs_store *>(user);
    if (!good_scope(scope)) return KELVFS_ERR_INVALID_ARG;
    int32_t rc;
    try {
        rc = load_scope(store, scope, text, len);
    } catch (const std::bad_alloc &) {
        // Not read: a save must not replace the stored file unread.
        store->load_failed[scope] = true;
        // The exception may have come at any step, so the set-aside roaming result is dropped and
        // read anew.
        store->has_pending_roaming = false;
        rc = fail(KELVFS_ERR_OOM, "out of memory");
    }
    note_scope_result(store, scope, rc);
    return rc;
}

void release_cb(void *user, int32_t scope, const char *) {
    auto *store = static_cast<kelvfs_store *>(user);
    // Swapping with an empty string gives the buffer back, where clear() could keep its capacity.
    if (good_scope(scope)) std::string().swap(store->held[scope]);
}

int32_t save_cb(void *user, int32_t scope, const char *text, size_t len) {
    auto *store = static_cast<kelvfs_store *>(user);
    if (!good_scope(scope)) return KELVFS_ERR_INVALID_ARG;
    int32_t rc = on_save(store, scope, text, len);
    note_scope_result(store, scope, rc);
    return rc < 0 ? rc : KELVFS_OK;
}

}  // namespace

}  // namespace kelvfs

using namespace kelvfs;

extern "C" {

// Opens the directory only: no lock is taken and no record read, so a damaged record first shows
// on load or when writing. *out stays NULL on failure.
KELVFS_API int32_t kelvfs_open(const char *dir, uint32_t flags, int32_t lock_timeout_ms,
                               kelvfs_store **out) {
    clear_error();
    if (out) *out = nullptr;
    if (!dir || !out) return fail(KELVFS_ERR_INVALID_ARG, "NULL argument");
    if (!*dir) return fail(KELVFS_ERR_INVALID_ARG, "store directory is empty");
    if ((flags & ~uint32_t{KELVFS_OPEN_CREATE | KELVFS_OPEN_READ_ONLY}) != 0)
        return fail(KELVFS_ERR_INVALID_ARG, "unknown flags 0x%x", flags);
    if ((flags & KELVFS_OPEN_CREATE) && (flags & KELVFS_OPEN_READ_ONLY))
        return fail(KELVFS_ERR_INVALID_ARG, "CREATE and READ_ONLY exclude each other");
    try {
        // Owned until handed out, so that lack of memory frees it.
        auto store = std::make_unique<kelvfs_store>();
        store->dir = dir;
        int32_t rc = open_dir(store->dir, flags, &store->dirfd);
        if (rc != KELVFS_OK) return rc;
        store->read_only = (flags & KELVFS_OPEN_READ_ONLY) != 0;
        // Negative selects the default, while 0 is passed on as no waiting.
        store->lock_timeout_ms =
            lock_timeout_ms < 0 ? KELVFS_DEFAULT_LOCK_TIMEOUT_MS : lock_timeout_ms;
        // The callbacks get the store's own address, which stays fixed until kelvfs_close deletes
        // it.
        store->backend =
            kelv_backend{sizeof(kelv_backend), store.get(), load_cb, release_cb, save_cb};
        *out = store.release();
        return KELVFS_OK;
    } catch (const std::bad_alloc &) {
        return fail(KELVFS_ERR_OOM, "out of memory");
    }
}

// Anything staged but not committed is discarded. The backend pointer and strings obtained from
// the store are invalid afterwards.
KELVFS_API void kelvfs_close(kelvfs_store *store) {
    if (!store) return;
    end_transaction(store);
    close_quietly(store->dirfd);
    delete store;
}

KELVFS_API const char *kelvfs_dir(const kelvfs_store *store) {
    return store ? store->dir.c_str() : nullptr;
}

KELVFS_API const kelv_backend *kelvfs_backend(kelvfs_store *store) {
    return store ? &store->backend : nullptr;
}

// The text is empty and the code 0 after a success. The pointer holds only until the scope's next
// load or save.
KELVFS_API const char *kelvfs_scope_error(const kelvfs_store *store, int32_t scope, int32_t *code) {
    if (!store || !good_scope(scope)) return nullptr;
    if (code) *code = store->scope_code[scope];
    return store->scope_error[scope].c_str();
}

// Lifts the save refusal without touching files; the next commit's retire_current decides what
// becomes of the old blob.
KELVFS_API int32_t kelvfs_scope_reset(kelvfs_store *store, int32_t scope) {
    clear_error();
    if (!store) return fail(KELVFS_ERR_INVALID_ARG, "store is NULL");
    if (!good_scope(scope)) return fail(KELVFS_ERR_INVALID_ARG, "bad scope");
    store->load_failed[scope] = false;
    return KELVFS_OK;
}

KELVFS_API int32_t kelvfs_begin(kelvfs_store *store) {
    clear_error();
    if (!store) return fail(KELVFS_ERR_INVALID_ARG, "store is NULL");
    if (store->read_only)
        return fail(KELVFS_ERR_READ_ONLY, "%s: the store is open read-only", store->dir.c_str());
    if (store->in_transaction || store->save_transaction)
        return fail(KELVFS_ERR_STATE, "a transaction is already open");
    try {
        int32_t rc = take_lock(store);
        if (rc != KELVFS_OK) return rc;
    } catch (const std::bad_alloc &) {
        // take_lock may have thrown with the lock already taken.
        release_lock(store);
        return fail(KELVFS_ERR_OOM, "out of memory");
    }
    store->in_transaction = true;
    store->save_failed = false;
    return KELVFS_OK;
}

KELVFS_API int32_t kelvfs_commit(kelvfs_store *store) {
    clear_error();
    if (!store) return fail(KELVFS_ERR_INVALID_ARG, "store is NULL");
    if (!store->in_transaction) return fail(KELVFS_ERR_STATE, "no transaction is open");
    int32_t rc;
    try {
        rc = commit_staged(store);
    } catch (const std::bad_alloc &) {
        rc = fail(KELVFS_ERR_OOM, "out of memory");
    }
    // Runs whatever the result, so after a failed commit the caller must begin again.
    end_transaction(store);
    return rc;
}

// Leaves a transaction that a save opened for itself alone.
KELVFS_API void kelvfs_abort(kelvfs_store *store) {
    if (store && store->in_transaction) end_transaction(store);
}

}  // extern "C"
