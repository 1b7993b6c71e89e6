// The store handle and the steps shared by saving, committing and
// recovering: the writer's lock, the sweep of leftovers, publishing a new
// record.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kelv.h"
#include "record.h"

namespace kelvfs {

// A blob file written for the next commit, open until it is flushed.
struct Staged {
    std::string name;
    int fd = -1;
    uint64_t size = 0;
    uint64_t hash = 0;
    bool has() const { return !name.empty(); }
};

// One scope's result of reading the committed pair.
struct Loaded {
    int32_t code = 0;  // 0, or the KELVFS_ERR_* of the failure
    std::string error;
    bool stored = false;
    std::string bytes;
};

}  // namespace kelvfs

struct kelvfs_store {
    std::string dir;
    int dirfd = -1;
    bool read_only = false;
    int32_t lock_timeout_ms = 0;
    kelv_backend backend{};

    // The writer's side: the lock, and the view and next generation read
    // under it.
    int lock_fd = -1;
    bool in_transaction = false;
    bool save_transaction = false;  // taken by a save outside a transaction
    kelvfs::View view;
    int64_t next_generation = 1;
    // Taken for recover: the record could not be read (KELVFS_ERR_DAMAGED)
    // or is missing beside blob files (KELVFS_ERR_NO_RECORD); 0 otherwise.
    int32_t record_problem = 0;
    kelvfs::Staged staged[2];
    bool save_failed = false;

    // The reader's side.
    std::string held[2];
    kelvfs::Loaded pending_roaming;
    bool has_pending_roaming = false;
    bool load_failed[2] = {false, false};
    std::string scope_error[2];
    int32_t scope_code[2] = {0, 0};

    // Texts of the last report.
    std::deque<std::string> report_texts;
    std::vector<const char *> report_kept;
};

namespace kelvfs {

// Takes the exclusive lock (waiting up to the timeout), reads the view and
// removes this component's leftovers. On failure nothing is held. With
// `for_rebuild`, a record that is damaged or lost is not a failure: the lock
// is held, store->record_problem says which, and nothing is swept.
int32_t take_lock(kelvfs_store *store, bool for_rebuild = false);
void release_lock(kelvfs_store *store);
// Closes and removes the staged files.
void discard_staged(kelvfs_store *store);

// Before the first blob file is written into a store without a record,
// writes a record of the store as it is, so that what a crash leaves of
// that write is swept like any other leftover.
int32_t adopt_layout(kelvfs_store *store);

// Replaces the record by `next` (the commit point), then removes the blob
// files of the old view that `next` no longer names. *published says whether
// the commit point was passed (a failure after it leaves `next` in place).
int32_t publish(kelvfs_store *store, const View &next, bool *published);

}  // namespace kelvfs
