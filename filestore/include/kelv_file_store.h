/*
 * kelv_file_store.h - a file backend for hosts of the item store.
 *
 * Keeps the two scope blobs of libquintrel-lanternhall-item-store in one
 * store directory, so that a crash or a power loss at any moment leaves both
 * scopes in their old state or both in their new one, never a mix. The
 * library itself opens no file; a host opens a store here, hands
 * kelvfs_backend() to kelv_set_backend, and brackets its read-modify-write
 * with kelvfs_begin / kelvfs_commit.
 *
 * Files in the store directory (all owned by this component, nothing else is
 * ever touched):
 *
 *   kelv.current          the store record: names the current pair of blob
 *                         files and the backup pair (text, a few lines).
 *                         Replacing it by one rename is the commit point.
 *   local.<N>.json        the LOCAL blob written by commit number N
 *   roaming.<N>.json      the ROAMING blob written by commit number N
 *   .kelv.current.tmp     the next record while it is written (a leftover is
 *                         removed by the next writer)
 *   kelv.lock             the advisory lock of writers (flock); created by
 *                         the first writer, never by a reader
 *   kelv.current.damaged, kelv.current.damaged.2, ...
 *                         a damaged record replaced by kelvfs_recover (see
 *                         "A lost or damaged record"); kept, never removed
 *   local.json, roaming.json, *.json.bak
 *                         the layout of earlier kelv versions: read as they
 *                         are until the first commit, which takes them over
 *                         (see "Earlier layout" below)
 *
 * Blob files are written once and never changed afterwards; a commit writes
 * new ones. The backup is the pair that was current before the last commit
 * that changed anything: independent files (never links to the current
 * ones), each of which passed the blob check below when it became the
 * backup. A blob file that no longer passes the check (changed by hand,
 * damaged on disk, replaced by a directory...) never becomes the backup: a
 * commit that replaces it keeps it under its name and lists it as "kept" in
 * the record and in kelvfs_check's report; it is never deleted by this
 * component. Other files of the directory (schema.json, a user's own files)
 * are never touched.
 *
 * The blob check: a regular file whose bytes equal what this component wrote
 * (size and a 64-bit checksum kept in the record), or, failing that, strict
 * JSON whose root object has "format" "quintrel-item-store", "version" 1 and
 * the scope's "scope" name - the tests by which the library refuses a blob
 * as a whole. A blob that passes it loads (fragments may be quarantined).
 *
 * Locks. Writers (kelvfs_begin, kelvfs_recover, a save outside a
 * transaction) take an exclusive flock on kelv.lock, waiting up to the
 * store's lock timeout. A writer whose kelv.lock was deleted or replaced
 * while it held it (another writer may then lock a new one) commits nothing:
 * its commit fails with KELVFS_ERR_BUSY. Readers take no lock and never
 * create or change a file: they read the pair named by the record, and read
 * again when a commit replaced it meanwhile. So a reader never blocks a
 * writer, and works on a read-only file system or without write permission
 * to the directory.
 *
 * Earlier layout. A directory without kelv.current but with local.json
 * and/or roaming.json (written by earlier kelv versions), and without
 * local.<N>.json/roaming.<N>.json, reads those files.
 * The first commit writes the new pair and the record; it names the earlier
 * local.json/roaming.json as the backup pair when they pass the blob check
 * (else lists them as kept). Until then kelvfs_check reports the
 * local.json.bak/roaming.json.bak of that layout as the backup, and
 * kelvfs_recover restores from them. Files of the earlier layout are never
 * removed or changed by this component. Leftover temporary files of that
 * layout (".local.json.tmp-<digits>", ".roaming.json.bak.tmp-<digits>", ...)
 * are removed by writers; no other name is.
 *
 * Leftovers. Before it writes the first blob file into a directory without
 * kelv.current, a writer records the directory as it is, so that whatever a
 * crash leaves of its write is removed by the next writer (kelvfs_begin).
 * local.<N>.json/roaming.<N>.json files that the record does not name are
 * removed by writers.
 *
 * A lost or damaged record. Blob files local.<N>.json/roaming.<N>.json
 * without kelv.current are a store whose record was lost (deleted by hand),
 * never an empty store: loads, saves, kelvfs_begin and kelvfs_check fail
 * with KELVFS_ERR_NO_RECORD, naming the files there; a kelv.current that
 * cannot be read as a record fails them with KELVFS_ERR_DAMAGED. Only
 * kelvfs_recover repairs either: it writes a new record from the files.
 *
 * Symbolic links. The directory itself may be a link. A blob file that is a
 * symbolic link is refused (KELVFS_ERR_REFUSED) when read, like any file
 * that is not a regular one, and replaced only after the host reset its
 * scope (kelvfs_scope_reset); the link is then kept. A store keeps its blobs
 * as regular files in its own directory, so it can never be split between a
 * link's target and a new file.
 *
 * Owners and modes. New files are created 0600, a new store directory 0700.
 * A new blob file takes the mode of the blob file it replaces and, when
 * root writes it, the owner too (so root writing a user's store leaves it
 * the user's; anyone else writes files as their own, as only root may give
 * a file away); a store's first files, and kelv.lock, take the owner of the
 * directory when written by root.
 *
 * Threads: a store handle is used by one thread at a time (the library is
 * single-threaded anyway). Errors are reported per thread: every failing
 * function leaves a message in kelvfs_last_error() naming the file, the
 * operation and, for a failing system call, strerror: for example
 * "write local.8.json: No space left on device".
 *
 * Results: 0 (KELVFS_OK) or a negative KELVFS_ERR_* code; functions that
 * say so also return 1.
 */
#ifndef KELV_FILE_STORE_H
#define KELV_FILE_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "kelv.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELVFS_BUILDING_LIBRARY)
#define KELVFS_API __attribute__((visibility("default")))
#else
#define KELVFS_API
#endif

/* ---- Result codes (kelvfs_error_name gives "OK", "ERR_BUSY", ...) ------ */
enum {
    KELVFS_OK = 0,
    KELVFS_ERR_INVALID_ARG = -1, /* NULL handle, bad scope, bad flags */
    KELVFS_ERR_OOM = -2,         /* out of memory; nothing changed */
    KELVFS_ERR_BUSY = -3,        /* the lock was not had within the timeout */
    KELVFS_ERR_IO = -4,          /* a system call failed; nothing stored changed */
    KELVFS_ERR_REFUSED = -5,     /* not a regular file (FIFO, directory, device,
                                    symbolic link), or not a directory */
    KELVFS_ERR_NOT_FOUND = -6,   /* the store directory does not exist */
    KELVFS_ERR_READ_ONLY = -7,   /* a write on a store opened read-only */
    KELVFS_ERR_DAMAGED = -8,     /* kelv.current cannot be read as a record */
    KELVFS_ERR_NO_BACKUP = -9,   /* recover: no backup that passes the check
                                    (rebuilding the record: no pair passes) */
    KELVFS_ERR_STATE = -10,      /* call out of order: begin inside a
                                    transaction, commit outside one, recover
                                    inside one, save of a scope not read */
    KELVFS_ERR_NO_RECORD = -11   /* kelv.current is missing but blob files
                                    local.<N>.json/roaming.<N>.json are there */
};

/* Scope numbers as in kelv.h; KELVFS_SCOPES_ALL for kelvfs_recover. */
enum { KELVFS_SCOPES_ALL = -1 };

/* Flags of kelvfs_open. */
enum {
    KELVFS_OPEN_CREATE = 1,   /* create the directory (0700) and missing parents */
    KELVFS_OPEN_READ_ONLY = 2 /* loads only: saves, begin, recover give
                                 KELVFS_ERR_READ_ONLY */
};

/* Lock timeout used when kelvfs_open is given a negative timeout. */
#define KELVFS_DEFAULT_LOCK_TIMEOUT_MS 5000

typedef struct kelvfs_store kelvfs_store;

/* ---- Errors ----------------------------------------------------------- */

/* The last failure's message on this thread, "" when none; never NULL.
 * Valid until the next kelvfs_* call on this thread. Every function clears
 * it on entry except kelvfs_last_error, kelvfs_error_name and
 * kelvfs_scope_error. */
KELVFS_API const char *kelvfs_last_error(void);
/* Static name of a code: "OK", "ERR_INVALID_ARG", "ERR_OOM", "ERR_BUSY",
 * "ERR_IO", "ERR_REFUSED", "ERR_NOT_FOUND", "ERR_READ_ONLY", "ERR_DAMAGED",
 * "ERR_NO_BACKUP", "ERR_STATE", "ERR_NO_RECORD"; "ERR_UNKNOWN" otherwise. Never NULL. */
KELVFS_API const char *kelvfs_error_name(int32_t code);

/* ---- Opening and closing ---------------------------------------------- */

/* Opens the store directory `dir` and sets *out to a new handle (NULL on
 * failure). Reads nothing yet and takes no lock. lock_timeout_ms: how long a
 * writer waits for the lock; 0 fails at once with KELVFS_ERR_BUSY, a
 * negative value means KELVFS_DEFAULT_LOCK_TIMEOUT_MS. flags: KELVFS_OPEN_*.
 * Errors: KELVFS_ERR_INVALID_ARG (NULL dir or out, empty dir, unknown flag,
 * CREATE with READ_ONLY); KELVFS_ERR_NOT_FOUND "<dir>: no such store
 * directory" without KELVFS_OPEN_CREATE; KELVFS_ERR_REFUSED "<dir>: not a
 * directory"; KELVFS_ERR_IO (mkdir, open); KELVFS_ERR_OOM. */
KELVFS_API int32_t kelvfs_open(const char *dir, uint32_t flags, int32_t lock_timeout_ms,
                               kelvfs_store **out);
/* Aborts an open transaction (kelvfs_abort) and frees the handle. NULL does
 * nothing. The backend record must no longer be the library's active backend
 * (call kelv_set_backend(NULL) or kelv_shutdown first). */
KELVFS_API void kelvfs_close(kelvfs_store *store);
/* The store directory as given to kelvfs_open; valid until kelvfs_close. */
KELVFS_API const char *kelvfs_dir(const kelvfs_store *store);

/* ---- The backend ------------------------------------------------------- */

/* The backend record of the store, owned by the handle and valid until
 * kelvfs_close: pass it to kelv_set_backend. NULL for a NULL store.
 *
 *  load:   reads the committed blob of the scope (1 when the store holds
 *          none). Loading LOCAL takes a snapshot of the record and opens both
 *          files, so that the ROAMING load that kelv_load makes next reads
 *          the same commit's ROAMING blob. A failure (unreadable file, not a
 *          regular file, a file the record names that is missing, a damaged
 *          or lost record) returns the negative KELVFS_ERR_* code, which the library
 *          reports as "<scope>: backend load failed (<code>)"; the reason is
 *          in kelvfs_scope_error. The other scope still loads.
 *  save:   inside a transaction, saving LOCAL and then ROAMING stages the new
 *          pair (written and flushed under new names; nothing visible
 *          changes); kelvfs_commit publishes it. Outside a transaction, the
 *          LOCAL save takes the lock and stages, the ROAMING save stages and
 *          commits, so one kelv_save is one atomic commit (but without the
 *          lock held since the load, a concurrent writer's changes can be
 *          overwritten: use a transaction for read-modify-write).
 *          A save fails (the library reports "<scope>: backend save failed")
 *          on a read-only store, on a lock timeout, on an I/O error, and for
 *          a scope whose last load failed in this handle (its stored file
 *          would be replaced unread; see kelvfs_scope_reset), and for a
 *          ROAMING save with no LOCAL save before it. The reason is
 *          in kelvfs_scope_error. Whenever a save fails, nothing staged
 *          stays and the store is as it was.
 */
KELVFS_API const kelv_backend *kelvfs_backend(kelvfs_store *store);

/* Why the last load or save of the scope through this handle's backend
 * failed, "" when it did not; NULL for a NULL store or a bad scope. *code
 * (when not NULL) receives the KELVFS_ERR_* code or 0. Valid until the next
 * load or save of the scope or kelvfs_close. Keeps the last error. */
KELVFS_API const char *kelvfs_scope_error(const kelvfs_store *store, int32_t scope, int32_t *code);
/* Says that the host reset the scope (kelv_reset_scope) after its load
 * failed in this handle, so the next save of the scope may replace the file
 * it could not read. That file is then kept (never deleted), listed in the
 * report's kept files. Errors: KELVFS_ERR_INVALID_ARG (NULL store, bad
 * scope). */
KELVFS_API int32_t kelvfs_scope_reset(kelvfs_store *store, int32_t scope);

/* ---- Transactions ------------------------------------------------------ */

/* Takes the exclusive lock (waiting up to the timeout) and starts a
 * transaction: loads (kelv_load) then read the state under the lock, saves
 * (kelv_save) stage, kelvfs_commit publishes. Also removes this component's
 * leftover temporary and unreferenced blob files. Errors:
 * KELVFS_ERR_READ_ONLY; KELVFS_ERR_STATE "a transaction is already open";
 * KELVFS_ERR_BUSY "kelv.lock: locked by another process (waited N ms)";
 * KELVFS_ERR_IO (creating or locking kelv.lock, e.g. on a read-only file
 * system); KELVFS_ERR_DAMAGED (kelv.current cannot be read as a record: no
 * writer replaces a record it cannot read) or KELVFS_ERR_REFUSED (it is not
 * a regular file); KELVFS_ERR_NO_RECORD "kelv.current is missing but the
 * directory holds blob files (local.1.json, ...): recover rebuilds it from
 * them" (four names at most, then "and N more"); KELVFS_ERR_INVALID_ARG. */
KELVFS_API int32_t kelvfs_begin(kelvfs_store *store);
/* Publishes the pair staged by the last complete kelv_save (both scopes) in
 * one atomic step, then releases the lock. With nothing staged, or a staged
 * pair equal to the stored one, nothing is written (the backup stays) and
 * the result is 1. Returns 0 when a new pair is committed. Every failure
 * (KELVFS_ERR_IO, KELVFS_ERR_OOM, KELVFS_ERR_STATE "the last save did not
 * complete: only local was staged", "the last save failed: nothing to
 * commit") leaves the store as it was, removes what was staged and ends the
 * transaction too; the one exception is a failed flush of the directory
 * after the record was replaced (KELVFS_ERR_IO "fsync <dir>: ... (the new
 * state is in place but may not survive a power loss)"): then the new pair
 * is the current one. Outside a transaction:
 * KELVFS_ERR_STATE "no transaction is open". */
KELVFS_API int32_t kelvfs_commit(kelvfs_store *store);
/* Ends the transaction without publishing: removes what was staged and
 * releases the lock. Does nothing outside a transaction or for NULL. */
KELVFS_API void kelvfs_abort(kelvfs_store *store);

/* ---- Check and recover ------------------------------------------------- */

/* State of one blob file in a report. */
enum {
    KELVFS_BLOB_OK = 0,          /* a regular file that passes the blob check */
    KELVFS_BLOB_ABSENT = 1,      /* nothing stored (the scope is empty) */
    KELVFS_BLOB_MISSING = 2,     /* the record names a file that is not there */
    KELVFS_BLOB_UNREADABLE = 3,  /* open or read failed; reason has strerror */
    KELVFS_BLOB_NOT_REGULAR = 4, /* FIFO, directory, device, symbolic link */
    KELVFS_BLOB_DAMAGED = 5      /* read, but fails the blob check (reason) */
};

/* Layout of the store directory. */
enum {
    KELVFS_LAYOUT_EMPTY = 0,   /* no record and no blob: a new store */
    KELVFS_LAYOUT_CURRENT = 1, /* kelv.current names the files */
    KELVFS_LAYOUT_EARLIER = 2  /* local.json/roaming.json of earlier kelv */
};

typedef struct kelvfs_blob_report {
    int32_t state;      /* KELVFS_BLOB_* */
    const char *file;   /* file name in the store directory; NULL when ABSENT */
    const char *reason; /* "" for OK and ABSENT, else why, e.g. "not JSON
                           (unexpected character at byte 0)", "FIFO",
                           "open: Permission denied" */
} kelvfs_blob_report;

typedef struct kelvfs_report {
    int32_t layout;                /* KELVFS_LAYOUT_* */
    int64_t generation;            /* commit number of the record, 0 if none */
    kelvfs_blob_report current[2]; /* by scope: LOCAL, ROAMING */
    kelvfs_blob_report backup[2];  /* ABSENT when there is no backup */
    int32_t kept_count;            /* files kept because a commit replaced */
    const char *const *kept;       /* them unchecked: names, kept_count */
} kelvfs_report;

/* Fills *out with the state of the store as the record names it (without
 * the lock: a concurrent commit may make it stale at once). Reads every
 * named file; opens FIFOs without blocking. The texts belong to the handle
 * and stay valid until the next kelvfs_check or kelvfs_close. Returns 0 when
 * both current blobs are OK or ABSENT and each backup blob is OK or ABSENT,
 * 1 when the report shows a problem. Errors (no report):
 * KELVFS_ERR_INVALID_ARG, KELVFS_ERR_DAMAGED "kelv.current: <why>",
 * KELVFS_ERR_NO_RECORD (as kelvfs_begin; kelvfs_recover repairs both),
 * KELVFS_ERR_REFUSED (kelv.current is not a regular file), KELVFS_ERR_IO
 * (the directory or the record cannot be read), KELVFS_ERR_OOM. */
KELVFS_API int32_t kelvfs_check(kelvfs_store *store, kelvfs_report *out);

/* Puts the backup's blob of the scope (0, 1, or KELVFS_SCOPES_ALL for each
 * scope whose current blob fails the blob check) back as the current blob,
 * under the lock, as one commit: the restored copy is a new file, flushed
 * and named by the new record before anything else changes; the blob it
 * replaces is kept (listed as kept); the backup stays the backup. Returns 0
 * when restored, 1 when there is nothing to recover (the current blob passes
 * the check: it is never replaced by an older one). A current blob this
 * user may not open fails the check (it is replaced, and kept); one whose
 * reading fails otherwise (an I/O error) is not replaced, as it may be
 * sound: KELVFS_ERR_IO "read <file>: Input/output error", nothing changed.
 * Errors:
 * KELVFS_ERR_NO_BACKUP "<scope>: no backup that passes the check (<why>)",
 * nothing changed; KELVFS_ERR_STATE inside a transaction; KELVFS_ERR_BUSY;
 * KELVFS_ERR_READ_ONLY; KELVFS_ERR_IO, KELVFS_ERR_OOM (nothing changed);
 * KELVFS_ERR_INVALID_ARG. */
/*
 * When the record is damaged (KELVFS_ERR_DAMAGED) or lost beside blob files
 * (KELVFS_ERR_NO_RECORD), kelvfs_recover rebuilds it instead, for both
 * scopes whatever `scope` says, and returns 0: the current pair becomes the
 * newest generation N whose local.N.json and roaming.N.json both pass the
 * blob check, the backup the next older such pair (none when there is
 * none). Both scopes always come from one commit: a generation holding one
 * scope's file only (a recover's own commit, or a commit cut off after its
 * first file) is not a pair. Every blob file the new record does not name
 * is listed as kept, a damaged record is renamed to kelv.current.damaged
 * (.damaged.2, ... when taken) and listed as kept, and later commits are
 * numbered above every blob file there. A damaged record beside no blob
 * file is rebuilt naming what the directory holds: the earlier layout's
 * files (as before a first commit), or nothing. Errors: KELVFS_ERR_NO_BACKUP
 * "kelv.current: no complete pair of blob files passes the check
 * (generation N: <file>: <why>)" or "(no generation holds the files of both
 * scopes)", nothing changed; KELVFS_ERR_IO as above (a blob this user may
 * not open fails the check, its pair is passed over). A record that is not
 * a regular file stays refused (KELVFS_ERR_REFUSED). */
KELVFS_API int32_t kelvfs_recover(kelvfs_store *store, int32_t scope);

#ifdef __cplusplus
}
#endif

#endif /* KELV_FILE_STORE_H */
