// kelvfs_check and kelvfs_recover.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <new>

#include "blob_check.h"
#include "error.h"
#include "io.h"
#include "kelv_file_store.h"
#include "store.h"
#include "sys.h"

using namespace kelvfs;

namespace {

const char *keep_text(kelvfs_store *store, std::string text) {
    store->report_texts.push_back(std::move(text));
    return store->report_texts.back().c_str();
}

kelvfs_blob_report report_blob(kelvfs_store *store, int32_t scope, const BlobRef &ref) {
    kelvfs_blob_report out{KELVFS_BLOB_ABSENT, nullptr, ""};
    if (!ref.present()) return out;
    out.file = keep_text(store, ref.name);
    CheckedBlob checked = check_blob(store->dirfd, scope, ref);
    switch (checked.read.found) {
        case Found::kMissing:
            out.state = KELVFS_BLOB_MISSING;
            break;
        case Found::kNotRegular:
            out.state = KELVFS_BLOB_NOT_REGULAR;
            break;
        case Found::kUnreadable:
            out.state = KELVFS_BLOB_UNREADABLE;
            break;
        case Found::kFile:
            out.state = checked.problem.empty() ? KELVFS_BLOB_OK : KELVFS_BLOB_DAMAGED;
            break;
    }
    if (out.state == KELVFS_BLOB_MISSING) checked.read.reason = "missing";
    out.reason = keep_text(
        store, checked.read.found == Found::kFile ? checked.problem : checked.read.reason);
    return out;
}

bool healthy(const kelvfs_blob_report &blob) {
    return blob.state == KELVFS_BLOB_OK || blob.state == KELVFS_BLOB_ABSENT;
}

void report_view(kelvfs_store *store, const View &view, kelvfs_report *out) {
    store->report_texts.clear();
    store->report_kept.clear();
    *out = kelvfs_report{};
    out->layout = view.layout == Layout::kCurrent   ? KELVFS_LAYOUT_CURRENT
                  : view.layout == Layout::kEarlier ? KELVFS_LAYOUT_EARLIER
                                                    : KELVFS_LAYOUT_EMPTY;
    out->generation = view.generation;
    for (int s = 0; s < 2; ++s) {
        out->current[s] = report_blob(store, s, view.current[s]);
        out->backup[s] = report_blob(store, s, view.backup[s]);
    }
    for (const auto &name : view.kept) store->report_kept.push_back(keep_text(store, name));
    out->kept_count = static_cast<int32_t>(store->report_kept.size());
    out->kept = store->report_kept.data();
}

bool names_a_missing_file(const kelvfs_report &report) {
    for (int s = 0; s < 2; ++s)
        if (report.current[s].state == KELVFS_BLOB_MISSING ||
            report.backup[s].state == KELVFS_BLOB_MISSING)
            return true;
    return false;
}

int32_t fill_report(kelvfs_store *store, kelvfs_report *out) {
    // Without the lock, a commit may replace the record and remove the
    // files it named while they are read: a file is reported missing only
    // when the record still names it.
    constexpr int kAttempts = 20;
    for (int attempt = 1;; ++attempt) {
        View view;
        int32_t rc = read_view(store->dirfd, &view);
        if (rc != KELVFS_OK) return rc;
        report_view(store, view, out);
        if (attempt == kAttempts || !names_a_missing_file(*out)) break;
        View again;
        if (read_view(store->dirfd, &again) != KELVFS_OK ||
            format_record(again) == format_record(view))
            break;
    }
    clear_error();
    bool ok = true;
    for (int s = 0; s < 2; ++s) ok = ok && healthy(out->current[s]) && healthy(out->backup[s]);
    return ok ? 0 : 1;
}

// A scope's restored blob, read from its backup before anything is written.
struct Restore {
    bool wanted = false;
    std::string bytes;
    bool keep_current = false;  // the replaced file still exists: keep it
};

int32_t plan_restore(kelvfs_store *store, int32_t scope, Restore *out) {
    const View &view = store->view;
    const BlobRef &current = view.current[scope];
    if (!current.present()) return KELVFS_OK;
    CheckedBlob now = check_blob(store->dirfd, scope, current);
    // A read that failed for another reason than permission says nothing
    // about the blob: it may well be sound, so it is not replaced.
    if (now.read.failed_call()) return now.read.code;
    if (now.passes()) return KELVFS_OK;
    out->keep_current = now.read.found != Found::kMissing;
    const BlobRef &backup = view.backup[scope];
    if (!backup.present())
        return fail(KELVFS_ERR_NO_BACKUP, "%s: no backup that passes the check (no backup)",
                    scope_name(scope));
    CheckedBlob saved = check_blob(store->dirfd, scope, backup);
    if (saved.read.failed_call()) return saved.read.code;
    if (!saved.passes()) {
        std::string why = saved.read.found == Found::kFile ? saved.problem : saved.read.reason;
        return fail(KELVFS_ERR_NO_BACKUP, "%s: no backup that passes the check (%s: %s)",
                    scope_name(scope), backup.name.c_str(), why.c_str());
    }
    clear_error();
    out->wanted = true;
    out->bytes = std::move(saved.bytes);
    return KELVFS_OK;
}

// publish, with lack of memory (which strikes before the record is
// replaced, if at all) reported like its other failures, so that the
// caller undoes its own steps.
int32_t publish_or_oom(kelvfs_store *store, const View &next, bool *published) {
    try {
        return publish(store, next, published);
    } catch (const std::bad_alloc &) {
        return fail(KELVFS_ERR_OOM, "out of memory");
    }
}

// Writes the restored copies as new files and names them in a new record;
// the replaced files are kept under their names.
int32_t restore(kelvfs_store *store, Restore plan[2]) {
    View next = store->view;
    next.layout = Layout::kCurrent;
    next.generation = store->next_generation;
    // The new record is whole before a file is written, so that lack of
    // memory can leave none behind.
    for (int s = 0; s < 2; ++s) {
        if (!plan[s].wanted) continue;
        const BlobRef &old = store->view.current[s];
        next.current[s] = BlobRef{generation_file(s, next.generation), true, plan[s].bytes.size(),
                                  blob_hash(plan[s].bytes.data(), plan[s].bytes.size())};
        if (plan[s].keep_current && !next.names(old.name)) next.kept.push_back(old.name);
    }
    bool written[2] = {false, false};
    int32_t rc = KELVFS_OK;
    for (int s = 0; s < 2 && rc == KELVFS_OK; ++s) {
        if (!plan[s].wanted) continue;
        const std::string &name = next.current[s].name;
        int fd = -1;
        Owner owner;
        rc = owner_of(store->dirfd, store->view.current[s].name, &owner);
        if (rc != KELVFS_OK) break;
        rc = create_and_write(store->dirfd, name, owner, plan[s].bytes.data(), plan[s].bytes.size(),
                              &fd);
        if (rc != KELVFS_OK) break;
        written[s] = true;
        rc = flush_and_close(fd, name);
    }
    bool published = false;
    if (rc == KELVFS_OK) rc = publish_or_oom(store, next, &published);
    if (!published)
        for (int s = 0; s < 2; ++s)
            if (written[s]) remove_quietly(store->dirfd, next.current[s].name);
    return rc;
}

// ---- Rebuilding a damaged or lost record ----

constexpr const char *kDamagedRecord = "kelv.current.damaged";

// The newest two generations whose files of both scopes pass the check,
// newest first. A generation with one scope's file only (a recover's
// commit, or a commit cut off after its first file) is no pair: a pair is
// always both scopes as one commit wrote them.
int32_t find_pairs(kelvfs_store *store, const std::vector<std::string> &blobs,
                   std::vector<std::array<BlobRef, 2>> *pairs) {
    std::map<int64_t, std::array<std::string, 2>> by_generation;
    for (const auto &name : blobs) {
        int32_t scope = 0;
        int64_t generation = generation_of(name, &scope);
        by_generation[generation][scope] = name;
    }
    std::string why_not;
    for (auto it = by_generation.rbegin(); it != by_generation.rend() && pairs->size() < 2; ++it) {
        if (it->second[0].empty() || it->second[1].empty()) continue;
        std::array<BlobRef, 2> pair;
        for (int s = 0; s < 2; ++s) {
            CheckedBlob checked = check_blob(store->dirfd, s, BlobRef{it->second[s]});
            if (checked.read.failed_call()) return checked.read.code;
            if (!checked.passes()) {
                if (why_not.empty())
                    why_not = "generation " + std::to_string(it->first) + ": " + it->second[s] +
                              ": " +
                              (checked.read.found == Found::kFile ? checked.problem
                                                                  : checked.read.reason);
                break;
            }
            const std::string &bytes = checked.bytes;
            pair[s] =
                BlobRef{it->second[s], true, bytes.size(), blob_hash(bytes.data(), bytes.size())};
        }
        if (pair[0].present() && pair[1].present()) pairs->push_back(pair);
    }
    clear_error();
    if (pairs->empty())
        return fail(
            KELVFS_ERR_NO_BACKUP, "%s: no complete pair of blob files passes the check (%s)",
            kRecordName,
            why_not.empty() ? "no generation holds the files of both scopes" : why_not.c_str());
    return KELVFS_OK;
}

// A name for the damaged record that no file has: kelv.current.damaged,
// then kelv.current.damaged.2, .3...
int32_t free_damaged_name(int dirfd, std::string *out) {
    for (int n = 1;; ++n) {
        std::string name = kDamagedRecord;
        if (n > 1) name.append(".").append(std::to_string(n));
        struct stat st {};
        if (g_sys.fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return sys_fail("stat", name, errno);
            *out = name;
            return KELVFS_OK;
        }
    }
}

// Writes a new record naming the newest pair that passes the check as
// current and the next older one as backup; every other blob file is kept,
// and a damaged record is moved aside under its own name (kept too), so
// nothing is lost and the sweep of the next writer removes nothing.
int32_t rebuild_record(kelvfs_store *store) {
    std::vector<std::string> names;
    int32_t rc = list_dir(store->dirfd, &names);
    if (rc != KELVFS_OK) return rc;
    std::vector<std::string> blobs = blob_files_among(names);
    View next;
    if (blobs.empty()) {
        // Only a damaged record comes here: the store holds what an earlier
        // kelv left (or nothing), as before its first commit.
        rc = read_earlier_view(store->dirfd, &next);
        if (rc != KELVFS_OK) return rc;
    } else {
        std::vector<std::array<BlobRef, 2>> pairs;
        rc = find_pairs(store, blobs, &pairs);
        if (rc != KELVFS_OK) return rc;
        for (const auto &name : blobs)
            next.generation = std::max(next.generation, generation_of(name));
        for (int s = 0; s < 2; ++s) {
            next.current[s] = pairs[0][s];
            if (pairs.size() > 1) next.backup[s] = pairs[1][s];
        }
    }
    next.layout = Layout::kCurrent;
    std::string aside;
    if (store->record_problem == KELVFS_ERR_DAMAGED) {
        rc = free_damaged_name(store->dirfd, &aside);
        if (rc != KELVFS_OK) return rc;
        next.kept.push_back(aside);
    }
    for (const auto &name : blobs)
        if (!next.names(name)) next.kept.push_back(name);
    store->view = View{};  // no earlier view whose files publishing could remove
    if (!aside.empty()) {
        rc = rename_name(store->dirfd, kRecordName, aside);
        if (rc != KELVFS_OK) return rc;
    }
    bool published = false;
    rc = publish_or_oom(store, next, &published);
    if (!published && !aside.empty())
        g_sys.renameat(store->dirfd, aside.c_str(), store->dirfd, kRecordName);
    return rc;
}

int32_t recover_locked(kelvfs_store *store, int32_t scope) {
    if (store->record_problem != 0) return rebuild_record(store);
    Restore plan[2];
    for (int s = 0; s < 2; ++s) {
        if (scope != KELVFS_SCOPES_ALL && scope != s) continue;
        int32_t rc = plan_restore(store, s, &plan[s]);
        if (rc != KELVFS_OK) return rc;
    }
    if (!plan[0].wanted && !plan[1].wanted) return 1;
    int32_t rc = adopt_layout(store);
    if (rc != KELVFS_OK) return rc;
    return restore(store, plan);
}

}  // namespace

extern "C" {

KELVFS_API int32_t kelvfs_check(kelvfs_store *store, kelvfs_report *out) {
    clear_error();
    if (!store || !out) return fail(KELVFS_ERR_INVALID_ARG, "NULL argument");
    try {
        return fill_report(store, out);
    } catch (const std::bad_alloc &) {
        return fail(KELVFS_ERR_OOM, "out of memory");
    }
}

KELVFS_API int32_t kelvfs_recover(kelvfs_store *store, int32_t scope) {
    clear_error();
    if (!store) return fail(KELVFS_ERR_INVALID_ARG, "store is NULL");
    if (scope != 0 && scope != 1 && scope != KELVFS_SCOPES_ALL)
        return fail(KELVFS_ERR_INVALID_ARG, "bad scope");
    if (store->read_only)
        return fail(KELVFS_ERR_READ_ONLY, "%s: the store is open read-only", store->dir.c_str());
    if (store->in_transaction || store->save_transaction)
        return fail(KELVFS_ERR_STATE, "a transaction is open");
    int32_t rc;
    try {
        rc = take_lock(store, true);
        if (rc == KELVFS_OK) rc = recover_locked(store, scope);
    } catch (const std::bad_alloc &) {
        rc = fail(KELVFS_ERR_OOM, "out of memory");
    }
    release_lock(store);
    return rc;
}

}  // extern "C"
