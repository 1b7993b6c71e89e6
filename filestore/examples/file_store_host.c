/* A C host keeping the item store in a directory through the file store:
 * each run counts itself in LOCAL and notes its count in ROAMING, both in
 * one commit, then prints what check reports.
 *
 *   file_store_host DIR
 */
#include <stdio.h>
#include <stdlib.h>

#include <kelv.h>
#include <kelv_file_store.h>

static int fail_fs(const char *what, int32_t rc) {
    fprintf(stderr, "%s: %s (%s)\n", what, kelvfs_last_error(), kelvfs_error_name(rc));
    return 1;
}

static int fail_store(const char *what, kelvfs_store *store) {
    int32_t code = 0;
    const char *why = kelvfs_scope_error(store, KELV_SCOPE_LOCAL, &code);
    if (code == 0) why = kelvfs_scope_error(store, KELV_SCOPE_ROAMING, &code);
    fprintf(stderr, "%s: %s%s%s\n", what, kelv_last_error(), code ? ": " : "", code ? why : "");
    return 1;
}

/* One read-modify-write under the store's lock: load, change, save, commit. */
static int count_this_run(kelvfs_store *store, int64_t *runs) {
    int32_t rc = kelvfs_begin(store);
    if (rc != KELVFS_OK) return fail_fs("begin", rc);
    if (kelv_load() != KELV_OK) {
        kelvfs_abort(store);
        return fail_store("load", store);
    }
    *runs = 0;
    kelv_get_i64(KELV_SCOPE_LOCAL, NULL, "runs", runs); /* absent the first time */
    *runs += 1;
    if (kelv_set_i64(KELV_SCOPE_LOCAL, NULL, "runs", *runs) != KELV_OK ||
        kelv_set_i64(KELV_SCOPE_ROAMING, NULL, "last_run_seen", *runs) != KELV_OK ||
        kelv_save() != KELV_OK) {
        kelvfs_abort(store);
        return fail_store("save", store);
    }
    rc = kelvfs_commit(store);
    return rc < 0 ? fail_fs("commit", rc) : 0;
}

static const char *const state_names[] = {"ok",         "absent",      "missing",
                                          "unreadable", "not regular", "damaged"};

static void print_blob(const char *what, const kelvfs_blob_report *blob) {
    printf("  %-15s %-16s %s%s%s\n", what, blob->file ? blob->file : "-", state_names[blob->state],
           *blob->reason ? ": " : "", blob->reason);
}

int main(int argc, char **argv) {
    kelvfs_store *store = NULL;
    kelvfs_report report;
    int64_t runs = 0;
    int32_t rc;
    int failed;
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    rc = kelvfs_open(argv[1], KELVFS_OPEN_CREATE, -1, &store);
    if (rc != KELVFS_OK) return fail_fs("open", rc);
    kelv_set_backend(kelvfs_backend(store));
    failed = count_this_run(store, &runs);
    if (!failed) {
        printf("run %lld saved in %s\n", (long long)runs, kelvfs_dir(store));
        rc = kelvfs_check(store, &report);
        if (rc < 0) {
            failed = fail_fs("check", rc);
        } else {
            printf("generation %lld:\n", (long long)report.generation);
            print_blob("local", &report.current[KELV_SCOPE_LOCAL]);
            print_blob("roaming", &report.current[KELV_SCOPE_ROAMING]);
            print_blob("backup local", &report.backup[KELV_SCOPE_LOCAL]);
            print_blob("backup roaming", &report.backup[KELV_SCOPE_ROAMING]);
            failed = rc != 0;
        }
    }
    /* The backend record must not be the active one when its store goes. */
    kelv_shutdown();
    kelvfs_close(store);
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
