// The writer's lock and the sweep of what a killed writer left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>

#include "error.h"
#include "io.h"
#include "kelv_file_store.h"
#include "store.h"
#include "sys.h"

namespace kelvfs {

namespace {

void pause_ms(int ms) {
    struct timespec ts {
        ms / 1000, (ms % 1000) * 1000000L
    };
    ::nanosleep(&ts, nullptr);
}

int32_t open_lock_file(kelvfs_store *store, int *fd_out) {
    int fd = g_sys.openat(store->dirfd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return sys_fail("open", kLockName, errno);
    Owner owner;
    int32_t rc = first_file_owner(store->dirfd, &owner);
    if (rc == KELVFS_OK && owner.change_owner && g_sys.fchown(fd, owner.uid, owner.gid) != 0)
        rc = sys_fail("fchown", kLockName, errno);
    if (rc != KELVFS_OK) {
        close_quietly(fd);
        return rc;
    }
    *fd_out = fd;
    return KELVFS_OK;
}

int32_t wait_for_lock(int fd, int32_t timeout_ms) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    for (;;) {
        if (g_sys.flock(fd, LOCK_EX | LOCK_NB) == 0) return KELVFS_OK;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return sys_fail("flock", kLockName, err);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
        if (waited.count() >= timeout_ms)
            return fail(KELVFS_ERR_BUSY, "%s: locked by another process (waited %lld ms)",
                        kLockName, static_cast<long long>(waited.count()));
        pause_ms(static_cast<int>(std::min<long long>(5, timeout_ms - waited.count())));
    }
}

// Removes the record's temporary, earlier kelv's temporaries and, when a
// record says which blob files are in use, the blob files it does not name
// (staged by a commit that never happened, or replaced by one that was cut
// off before removing them). Without a record there is no blob file (the
// view would have been refused as a lost record).
int32_t sweep(kelvfs_store *store) {
    std::vector<std::string> names;
    int32_t rc = list_dir(store->dirfd, &names);
    if (rc != KELVFS_OK) return rc;
    int64_t highest = store->view.generation;
    for (const auto &name : names) {
        int64_t generation = generation_of(name);
        bool leftover =
            name == kRecordTemp || is_earlier_temp(name) ||
            (generation >= 0 && store->view.layout == Layout::kCurrent && !store->view.names(name));
        if (leftover) {
            rc = remove_name(store->dirfd, name);
            if (rc != KELVFS_OK) return rc;
        } else {
            highest = std::max(highest, generation);
        }
    }
    store->next_generation = highest + 1;
    return KELVFS_OK;
}

// Whether kelv.lock is still the file this writer locked. Deleted or
// replaced while held, it lets a second writer lock a file of its own, whose
// sweep removes what this one staged: this writer must not commit.
int32_t check_lock_held(const kelvfs_store *store) {
    struct stat held, named;
    if (g_sys.fstat(store->lock_fd, &held) != 0) return sys_fail("fstat", kLockName, errno);
    bool gone = g_sys.fstatat(store->dirfd, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0;
    if (gone && errno != ENOENT) return sys_fail("stat", kLockName, errno);
    if (gone || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return fail(KELVFS_ERR_BUSY,
                    "%s: removed or replaced while this writer held it; nothing committed",
                    kLockName);
    return KELVFS_OK;
}

}  // namespace

int32_t take_lock(kelvfs_store *store, bool for_rebuild) {
    store->record_problem = 0;
    int32_t rc = open_lock_file(store, &store->lock_fd);
    if (rc != KELVFS_OK) return rc;
    // Every way out, lack of memory too, lets go of the lock on failure.
    try {
        rc = wait_for_lock(store->lock_fd, store->lock_timeout_ms);
        if (rc == KELVFS_OK) rc = read_view(store->dirfd, &store->view);
        if (for_rebuild && (rc == KELVFS_ERR_DAMAGED || rc == KELVFS_ERR_NO_RECORD)) {
            clear_error();
            store->record_problem = rc;
            store->view = View{};
            return KELVFS_OK;
        }
        if (rc == KELVFS_OK) rc = sweep(store);
    } catch (const std::bad_alloc &) {
        release_lock(store);
        throw;
    }
    if (rc != KELVFS_OK) release_lock(store);
    return rc;
}

void release_lock(kelvfs_store *store) {
    close_quietly(store->lock_fd);  // closing drops the flock
    store->lock_fd = -1;
}

void discard_staged(kelvfs_store *store) {
    for (auto &staged : store->staged) {
        if (!staged.has()) continue;
        close_quietly(staged.fd);
        remove_quietly(store->dirfd, staged.name);
        staged = Staged{};
    }
}

int32_t adopt_layout(kelvfs_store *store) {
    if (store->view.layout == Layout::kCurrent) return KELVFS_OK;
    View adopted = store->view;
    adopted.layout = Layout::kCurrent;
    adopted.generation = 0;
    bool published = false;
    return publish(store, adopted, &published);
}

int32_t publish(kelvfs_store *store, const View &next, bool *published) {
    *published = false;
    // Everything that allocates comes first: lack of memory then leaves no
    // temporary behind, and never strikes once the record is replaced.
    const std::string temp = kRecordTemp, record = kRecordName;
    std::string text = format_record(next);
    std::vector<std::string> superseded;
    for (const BlobRef *ref : {&store->view.current[0], &store->view.current[1],
                               &store->view.backup[0], &store->view.backup[1]}) {
        if (generation_of(ref->name) >= 0 && !next.names(ref->name))
            superseded.push_back(ref->name);
    }
    View published_view = next;
    int32_t rc = remove_name(store->dirfd, temp);
    if (rc != KELVFS_OK) return rc;
    Owner owner;
    rc = owner_of(store->dirfd, record, &owner);
    if (rc != KELVFS_OK) return rc;
    int fd = -1;
    rc = create_and_write(store->dirfd, temp, owner, text.data(), text.size(), &fd);
    if (rc == KELVFS_OK) rc = flush_and_close(fd, temp);
    // The blob files' names must be on disk before the record that names them.
    if (rc == KELVFS_OK) rc = flush_dir(store->dirfd, store->dir);
    if (rc == KELVFS_OK) rc = check_lock_held(store);
    if (rc == KELVFS_OK) rc = rename_name(store->dirfd, temp, record);
    if (rc != KELVFS_OK) {
        remove_quietly(store->dirfd, temp);
        return rc;
    }
    *published = true;
    rc = flush_dir(store->dirfd, store->dir);
    if (rc != KELVFS_OK) {
        char why[1024];
        std::snprintf(why, sizeof why, "%s", last_error());
        rc = fail(KELVFS_ERR_IO, "%s (the new state is in place but may not survive a power loss)",
                  why);
    }
    // Blob files no longer named go now, unless the rename may still be
    // undone by a power loss: the old record would then name them. What
    // stays, the next writer's sweep removes. Files of the earlier layout
    // are never removed.
    if (rc == KELVFS_OK)
        for (const auto &name : superseded) remove_quietly(store->dirfd, name);
    store->view = std::move(published_view);
    store->next_generation = next.generation + 1;
    return rc;
}

}  // namespace kelvfs
