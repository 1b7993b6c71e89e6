// The store as a whole: dump, stats, check, reset, recover.
#include <sys/stat.h>

#include <algorithm>

#include "commands.h"
#include "failure.h"

namespace kelvcli {

namespace {

// Handlers for the store as a whole: printing it, checking it, emptying it and bringing back a
// backup, with their table rows. Two sources are combined here: the kelv library, which knows the
// loaded scopes, and the kelvfs file store, which knows the blob files, their backups and the
// record that names them. files_report turns the file store's answer into owned strings, and
// check, reset and recover build on it. Scopes are numbers throughout, 0 for local and 1 for
// roaming, and they also index the arrays in FilesReport. Reset and recover take their report
// before they change anything, since it holds the names of the files about to be replaced.
void cmd_dump(Session &s, const std::vector<std::string> &) {
    std::string text;
    if (s.args.value("scope")) {
        text = lib_text(kelv_dump_json(s.scope()));
    } else {
        std::string local = lib_text(kelv_dump_json(0));
        std::string roaming = lib_text(kelv_dump_json(1));
        // Both dumps are already JSON text, so they are joined as strings without parsing. Each
        // has been through lib_text first, so a failed dump cannot end up inside the object.
        text = "{\"local\":" + local + ",\"roaming\":" + roaming + "}";
    }
    s.line(s.args.flag("pretty") ? pretty_json(text) : text);
}

void cmd_stats(Session &s, const std::vector<std::string> &) {
    const char *stats = kelv_stats_json();
    // Null is reported as lack of memory here and does not go through lib_text, because the report
    // is meant to work even while a blob fails to load.
    if (!stats) throw Failure("ERR_OOM", "out of memory");
    s.emit_json_text(stats);
}

// ---- check ----

const char *blob_state_name(int32_t state) {
    switch (state) {
        case KELVFS_BLOB_OK:
            return "ok";
        case KELVFS_BLOB_ABSENT:
            return "absent";
        case KELVFS_BLOB_MISSING:
            return "missing";
        case KELVFS_BLOB_UNREADABLE:
            return "unreadable";
        case KELVFS_BLOB_NOT_REGULAR:
            return "not a regular file";
        // The default also takes in any state without a case of its own, so an unfamiliar number
        // reads as damaged and not as fine.
        default:
            return "damaged";
    }
}

// Absent means that no blob is named, which is simply an empty scope and no problem. Missing is
// not fine: there a file is named but is not to be found.
bool blob_fine(int32_t state) { return state == KELVFS_BLOB_OK || state == KELVFS_BLOB_ABSENT; }

// One blob file as the file store reports it, with texts copied out of the
// report (which the next check replaces).
struct BlobState {
    // Starting as absent lets a report that was not filled in, for instance when there is no store
    // directory, pass blob_fine instead of raising a second problem.
    int32_t state = KELVFS_BLOB_ABSENT;
    std::string file;  // full path, "" when absent
    std::string reason;
};

// Turns the bare file name into a full path and null pointers into "", so later code can test for
// empty strings and keep the result beyond the next check.
BlobState blob_state(const Store &store, const kelvfs_blob_report &b) {
    return {b.state, b.file ? store.path_of(b.file).string() : "", b.reason ? b.reason : ""};
}

// What the file store says of the directory: the blobs the record names,
// the backups and the files kept aside.
struct FilesReport {
    // Stays true when the store directory does not exist. That case is found through
    // store.exists(), not through this flag.
    bool ok = true;
    std::string error;  // the record could not be read
    int32_t code = 0;   // and the file store's code for it
    int64_t generation = 0;
    // Indexed by scope number. After a failed check both arrays keep their absent defaults, so
    // they say something about the files only when ok is true.
    BlobState current[2], backup[2];
    std::vector<std::string> kept;
};

// Has three outcomes: no directory gives the defaults with ok still true, a failed check gives ok
// false with the error and its code, and otherwise the blobs, backups and kept files are copied.
// It does not throw for a failed check, because the callers treat the code differently: check
// prints it, while recover may rebuild the record.
FilesReport files_report(const Store &store) {
    FilesReport r;
    if (!store.exists()) return r;
    kelvfs_report report{};
    int32_t rc = kelvfs_check(store.handle(), &report);
    if (rc < 0) {
        r.ok = false;
        // The error text and the code are stored together, so a caller can still turn them into a
        // failure later with store_failure.
        r.error = kelvfs_last_error();
        r.code = rc;
        return r;
    }
    r.generation = report.generation;
    for (int32_t scope : {0, 1}) {
        r.current[scope] = blob_state(store, report.current[scope]);
        r.backup[scope] = blob_state(store, report.backup[scope]);
    }
    for (int32_t i = 0; i < report.kept_count; ++i)
        r.kept.push_back(store.path_of(report.kept[i]).string());
    return r;
}

// Joins two views of one scope: blob and backup come from the file store's check, while failed and
// error come from the load done by the session. The quarantine list is filled only for a scope
// that loaded.
struct ScopeReport {
    int32_t scope = 0;
    BlobState blob, backup;
    bool failed = false;
    std::string error;
    std::vector<std::pair<std::string, std::string>> quarantine;  // path, why
};

// Gets the quarantine from the scope's own dump. If the dump has no such array, yyjson yields an
// empty iterator and the result is an empty list.
std::vector<std::pair<std::string, std::string>> quarantine_of(int32_t scope) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string blob = lib_text(kelv_dump_json(scope));
    yyjson_doc *doc = yyjson_read(blob.data(), blob.size(), 0);
    yyjson_val *q = yyjson_obj_get(yyjson_doc_get_root(doc), "quarantine");
    yyjson_val *e;
    yyjson_arr_iter it = yyjson_arr_iter_with(q);
    while ((e = yyjson_arr_iter_next(&it))) {
        const char *path = yyjson_get_str(yyjson_obj_get(e, "path"));
        const char *why = yyjson_get_str(yyjson_obj_get(e, "why"));
        // The strings are copied here because path and why point into doc, which is freed after
        // the loop.
        entries.emplace_back(path ? path : "", why ? why : "");
    }
    yyjson_doc_free(doc);
    return entries;
}

ScopeReport scope_report(const Session &s, const FilesReport &files, int32_t scope) {
    ScopeReport r;
    r.scope = scope;
    r.blob = files.current[scope];
    r.backup = files.backup[scope];
    r.failed = s.load_failed(scope);
    if (r.failed) r.error = s.store.scope_load(scope).why;
    // A scope that failed to load is not dumped, so its empty list means "not known" and not
    // "nothing quarantined"; the failed flag tells the two apart.
    if (!r.failed) r.quarantine = quarantine_of(scope);
    return r;
}

// Prints the status line, then the quarantined fragments, the backup if there is one, and a
// suggested fix. The failed case is tested before the absent one, because with an unreadable
// record the blob state is still at its absent default and the scope would be called empty.
void print_scope_report(const Session &s, const ScopeReport &r, bool record_broken) {
    std::string head = std::string(scope_name(r.scope)) + ": ";
    head += r.blob.file.empty() ? "(no file)" : escaped(r.blob.file);
    if (r.failed)
        s.line(head + ": FAILED TO LOAD (left as it is): " + escaped(r.error));
    else if (r.blob.state == KELVFS_BLOB_ABSENT)
        s.line(head + ": absent (empty scope)");
    else
        s.line(head + ": loads, " + std::to_string(r.quarantine.size()) + " quarantined");
    for (const auto &[path, why] : r.quarantine)
        s.line("  quarantined " + escaped(path) + ": " + escaped(why));
    if (r.backup.state != KELVFS_BLOB_ABSENT)
        s.line("  backup " + escaped(r.backup.file) + ": " + blob_state_name(r.backup.state) +
               (r.backup.reason.empty() ? "" : " (" + escaped(r.backup.reason) + ")"));
    // With a broken record the fix is the same for both scopes, so cmd_check prints it once and it
    // is left out here. Otherwise recover is suggested only if the backup passed its check; a
    // backup that is absent or unfit leaves reset as the one suggestion.
    if (r.failed && !record_broken)
        s.line(r.backup.state == KELVFS_BLOB_OK
                   ? "  fix: 'kelv recover' restores the backup, or 'kelv reset --yes --scope " +
                         std::string(scope_name(r.scope)) + "'"
                   : "  fix: 'kelv reset --yes --scope " + std::string(scope_name(r.scope)) +
                         "' (the unreadable file is kept)");
}

// Empty strings become null, so a reader of the JSON can tell "no file" and "no reason" from an
// actual text.
yyjson_mut_val *blob_json(JsonDoc &doc, const BlobState &b) {
    auto *o = doc.object();
    doc.put(o, "file", b.file.empty() ? doc.null() : doc.str(b.file));
    doc.put(o, "state", doc.str(blob_state_name(b.state)));
    doc.put(o, "reason", b.reason.empty() ? doc.null() : doc.str(b.reason));
    return o;
}

// The blob's file and state sit directly in the scope object, while the backup is an object of its
// own made by blob_json. The error is null unless the load failed.
yyjson_mut_val *scope_report_json(JsonDoc &doc, const ScopeReport &r) {
    auto *o = doc.object(), *q = doc.array();
    doc.put(o, "scope", doc.str(scope_name(r.scope)));
    doc.put(o, "file", r.blob.file.empty() ? doc.null() : doc.str(r.blob.file));
    doc.put(o, "state", doc.str(blob_state_name(r.blob.state)));
    doc.put(o, "load_failed", doc.boolean(r.failed));
    doc.put(o, "error", r.failed ? doc.str(r.error) : doc.null());
    for (const auto &[path, why] : r.quarantine) {
        auto *e = doc.object();
        doc.put(e, "path", doc.str(path));
        doc.put(e, "why", doc.str(why));
        doc.push(q, e);
    }
    doc.put(o, "quarantine", q);
    doc.put(o, "backup", blob_json(doc, r.backup));
    return o;
}

// Everything check counts as a problem, in the user's words.
std::vector<std::string> problems_of(const Session &s, const FilesReport &files,
                                     const std::vector<ScopeReport> &reports) {
    std::vector<std::string> problems;
    if (!s.store.exists())
        problems.push_back("the store directory " + s.store.dir().string() + " does not exist");
    if (!files.ok) problems.push_back(files.error);
    for (const auto &r : reports) {
        std::string name = scope_name(r.scope);
        // A scope that failed to load gets this entry only, so a damaged blob is counted once. The
        // state is looked at when the scope loaded but its file did not pass the check.
        if (r.failed)
            problems.push_back(name + " does not load");
        else if (!blob_fine(r.blob.state))
            problems.push_back(name + ": " + r.blob.file + " is " + blob_state_name(r.blob.state));
        if (!r.quarantine.empty())
            problems.push_back(name + " has " + std::to_string(r.quarantine.size()) +
                               " quarantined " +
                               (r.quarantine.size() == 1 ? "fragment" : "fragments"));
        // Counted apart from the current blob: a scope that loads well still makes the check fail
        // if its backup is unfit. An absent backup is no problem.
        if (!blob_fine(r.backup.state))
            problems.push_back(name + ": the backup " + r.backup.file + " is " +
                               blob_state_name(r.backup.state));
    }
    if (!s.ws.schema_error.empty()) problems.push_back("schema.json does not load");
    return problems;
}

// Gathers everything first and prints afterwards, as JSON or as text. The list of problems decides
// both the verdict and the exit code, so a new kind of problem belongs in problems_of and needs no
// change here.
void cmd_check(Session &s, const std::vector<std::string> &) {
    FilesReport files = files_report(s.store);
    std::vector<ScopeReport> reports = {scope_report(s, files, 0), scope_report(s, files, 1)};
    std::vector<std::string> problems = problems_of(s, files, reports);
    std::vector<std::string> warnings;
    for (int32_t i = 0, n = kelv_warning_count(); i < n; ++i)
        warnings.push_back(copy_text(kelv_warning(i)));
    int32_t settings = kelv_schema_count();
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a link that points nowhere
    // still counts as a schema file that is present.
    bool schema_present = ::lstat(s.store.schema_path().c_str(), &st) == 0;
    // The exit code is stored in the session and nothing is thrown, so the full report is still
    // printed when problems were found.
    if (!problems.empty()) s.ws.exit_code = kExitUnreadable;
    if (s.json()) {
        JsonDoc doc;
        auto *root = doc.object(), *scopes = doc.array(), *w = doc.array(), *p = doc.array();
        auto *kept = doc.array();
        doc.put(root, "ok", doc.boolean(problems.empty()));
        for (const auto &text : problems) doc.push(p, doc.str(text));
        doc.put(root, "problems", p);
        doc.put(root, "dir", doc.str(s.store.dir().string()));
        doc.put(root, "dir_exists", doc.boolean(s.store.exists()));
        doc.put(root, "generation", doc.i64(files.generation));
        // The hint is given only for a record that recover can rebuild; for other problems the
        // field is null. The text output makes the same test further down.
        doc.put(root, "fix", record_needs_rebuild(files.code) ? doc.str(kRebuildHint) : doc.null());
        for (const auto &r : reports) doc.push(scopes, scope_report_json(doc, r));
        doc.put(root, "scopes", scopes);
        for (const auto &file : files.kept) doc.push(kept, doc.str(file));
        doc.put(root, "kept", kept);
        for (const auto &text : warnings) doc.push(w, doc.str(text));
        doc.put(root, "warnings", w);
        auto *schema = doc.object();
        doc.put(schema, "file", doc.str(s.store.schema_path().string()));
        doc.put(schema, "present", doc.boolean(schema_present));
        doc.put(schema, "settings", doc.i64(settings));
        doc.put(schema, "error",
                s.ws.schema_error.empty() ? doc.null() : doc.str(s.ws.schema_error));
        doc.put(root, "schema", schema);
        return s.emit(doc, root);
    }
    s.line("store " + escaped(s.store.dir().string()) +
           (s.store.exists() ? "" : ": does not exist"));
    // Passed on to print_scope_report so that it leaves out the advice per scope, which the single
    // hint after the loop replaces.
    bool record_broken = record_needs_rebuild(files.code);
    for (const auto &r : reports) print_scope_report(s, r, record_broken);
    if (record_broken) s.line(std::string("  fix: ") + kRebuildHint);
    for (const auto &file : files.kept)
        s.line("kept: " + escaped(file) + " (a file that did not load, replaced by a later save)");
    for (const auto &text : warnings) s.line("warning: " + escaped(text));
    if (!s.ws.schema_error.empty())
        s.line("schema: " + escaped(s.store.schema_path().string()) +
               " does not load: " + escaped(s.ws.schema_error));
    else if (schema_present)
        s.line("schema: " + std::to_string(settings) + " settings");
    for (const auto &text : problems) s.line("problem: " + escaped(text));
    s.line(problems.empty() ? "check: ok" : "check: FAILED");
}

// ---- reset and recover ----

void cmd_reset(Session &s, const std::vector<std::string> &) {
    // Holds one scope when --scope is given and both otherwise. The tests below use its size to
    // tell the two cases apart.
    std::vector<int32_t> scopes = s.scopes();
    std::string which = scopes.size() == 2 ? "both scopes" : scope_name(scopes[0]);
    if (!s.args.flag("yes"))
        throw Failure("ERR_NOT_ARMED", "reset empties " + which + "; run it again with --yes",
                      kExitFailure);
    bool favourites = s.args.flag("favourites");
    // Favourites are in scope 0, so the option is refused when roaming is the only scope chosen.
    // With both scopes, or local alone, it goes through.
    if (favourites && scopes.size() == 1 && scopes[0] != 0)
        throw usage_error("--favourites needs the local scope (favourites live there)");
    // Applies only when a single scope is reset. If the other one does not load, the reset could
    // not be saved, so the command stops before it has changed anything. Resetting both scopes
    // skips this test, as the broken one is then reset too.
    for (int32_t other : {0, 1})
        if (scopes.size() == 1 && other != scopes[0] && s.load_failed(other))
            throw Failure("ERR_SERIALIZE",
                          std::string(scope_name(other)) +
                              " does not load; nothing is saved until it is recovered or reset "
                              "too",
                          kExitUnreadable, {"'kelv check' shows the state of the store"});
    // Taken before the reset, while the report still names the blob that did not load; that name
    // is printed later as the file kept aside.
    FilesReport files = files_report(s.store);
    lib_check(kelv_arm_destructive(1));
    JsonDoc doc;
    auto *done = doc.array();
    for (int32_t scope : scopes) {
        // A scope that failed to load is reset in the file store first and then in the library. A
        // scope that loaded needs the library call alone.
        bool unreadable = s.load_failed(scope);
        // The file that did not load is kept under its name (listed by check).
        if (unreadable) {
            int32_t rc = kelvfs_scope_reset(s.store.handle(), scope);
            if (rc < 0) throw store_failure(rc, kelvfs_last_error());
        }
        lib_check(kelv_reset_scope(scope));
        // Empty for a scope that loaded, which suppresses the "kept as" line and gives null in the
        // JSON.
        std::string kept = unreadable ? files.current[scope].file : "";
        // The favourites of a scope that did not load were never read, so
        // "kept" would be a lie: they are only in the file kept aside.
        const char *favs = scope != 0   ? nullptr
                           : favourites ? "dropped"
                           : unreadable ? "lost"
                                        : "kept";
        // For example, resetting a healthy local scope without --favourites gives "kept" and
        // prints "local: reset (favourites kept)". With --favourites it gives "dropped" and prints
        // "local: reset". Roaming has no favourites, so its field is null.
        auto *o = doc.object();
        doc.put(o, "scope", doc.str(scope_name(scope)));
        doc.put(o, "favourites", doc.str_or_null(favs));
        doc.put(o, "unreadable_kept_as", kept.empty() ? doc.null() : doc.str(kept));
        doc.push(done, o);
        if (s.json()) continue;
        std::string name = scope_name(scope);
        if (!kept.empty()) s.line(name + ": the unreadable blob is kept as " + escaped(kept));
        if (favs && std::string_view(favs) == "lost")
            s.line(name +
                   ": reset; its favourites were in the unreadable blob and are gone from "
                   "the store (they are only in the file kept aside)");
        else
            s.line(name + ": reset" +
                   (favs && std::string_view(favs) == "kept" ? " (favourites kept)" : ""));
    }
    // A separate library call, because kelv_reset_scope leaves the favourites of a scope that
    // loaded in place. It runs once, after all scopes are done.
    if (favourites) lib_check(kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE));
    if (!s.json()) return;
    auto *root = doc.object();
    doc.put(root, "reset", done);
    s.emit(doc, root);
}

// Names the pair a rebuilt record made current, and its backup.
std::string pair_text(const BlobState pair[2]) {
    // Testing the local file is enough, because the two blobs of a pair are written by one save
    // and so are present or absent together.
    if (pair[0].file.empty()) return "none";
    return "local " + escaped(pair[0].file) + ", roaming " + escaped(pair[1].file);
}

yyjson_mut_val *pair_json(JsonDoc &doc, const BlobState pair[2]) {
    if (pair[0].file.empty()) return doc.null();
    auto *o = doc.object();
    doc.put(o, "local", doc.str(pair[0].file));
    doc.put(o, "roaming", doc.str(pair[1].file));
    return o;
}

// kelv.current is damaged or lost beside its blob files: the file store
// writes a new one from the newest pair that passes its check; every other
// blob file, and a damaged record, is kept.
void rebuild_record(Session &s, const FilesReport &before) {
    // Called once for all scopes, since the record names the local and the roaming blob as a pair.
    int32_t rc = kelvfs_recover(s.store.handle(), KELVFS_SCOPES_ALL);
    if (rc < 0) throw store_failure(rc, kelvfs_last_error());
    // The store is checked again, because the names to print are those in the new record; the
    // report in before came from a check that failed and holds none. If the new record cannot be
    // read either, that is thrown as a failure.
    FilesReport after = files_report(s.store);
    if (!after.ok) throw store_failure(after.code, after.error);
    std::string aside;
    std::string damaged_name = s.store.path_of("kelv.current.damaged").string();
    // Only a damaged record leaves a file behind; a record that was lost has nothing to keep. The
    // match is by prefix, so both kelv.current.damaged and kelv.current.damaged.2 are found, and
    // the last match in the list is used.
    if (before.code == KELVFS_ERR_DAMAGED)
        for (const auto &file : after.kept)
            if (file.compare(0, damaged_name.size(), damaged_name) == 0) aside = file;
    if (s.json()) {
        JsonDoc doc;
        auto *root = doc.object(), *rebuilt = doc.object(), *kept = doc.array();
        doc.put(rebuilt, "current", pair_json(doc, after.current));
        doc.put(rebuilt, "backup", pair_json(doc, after.backup));
        doc.put(rebuilt, "damaged_record_kept_as", aside.empty() ? doc.null() : doc.str(aside));
        for (const auto &file : after.kept) doc.push(kept, doc.str(file));
        doc.put(rebuilt, "kept", kept);
        doc.put(root, "rebuilt", rebuilt);
        // The empty array keeps "recovered" in the JSON for both ways recover can go, so a reader
        // can look it up without first testing for "rebuilt".
        doc.put(root, "recovered", doc.array());
        return s.emit(doc, root);
    }
    s.line("rebuilt kelv.current: " + pair_text(after.current) + "; backup " +
           pair_text(after.backup));
    if (!aside.empty()) s.line("the damaged record is kept as " + escaped(aside));
    // The record kept aside already has its own line above and is skipped here. The JSON list does
    // contain it.
    for (const auto &file : after.kept)
        if (file != aside) s.line("kept: " + escaped(file) + " (not part of either pair)");
}

// Chooses between two repairs. A record that is damaged or lost is rebuilt from the blob files; if
// the record can be read, the backups of the blobs that fail their check are put back.
void cmd_recover(Session &s, const std::vector<std::string> &) {
    FilesReport before = files_report(s.store);
    // This has to come before the test of before.ok, because a record that can be rebuilt also has
    // ok set to false and would otherwise be thrown as an error.
    if (record_needs_rebuild(before.code)) return rebuild_record(s, before);
    if (!before.ok) throw store_failure(before.code, before.error);
    // Chosen by the file store's check and not by whether the session loaded the scope. Absent
    // blobs count as fine and are not restored.
    std::vector<int32_t> broken;
    for (int32_t scope : {0, 1})
        if (!blob_fine(before.current[scope].state)) broken.push_back(scope);
    if (!broken.empty()) {
        // One call covers both scopes, so the restore is done in a single step and not scope by
        // scope. It is skipped when nothing is broken.
        int32_t rc = kelvfs_recover(s.store.handle(), KELVFS_SCOPES_ALL);
        if (rc < 0) {
            Failure f = store_failure(rc, kelvfs_last_error());
            // Adds one hint for each broken scope, naming the reset that would start it empty if
            // its backup cannot be used.
            for (int32_t scope : broken)
                f.hints.push_back(std::string("'kelv reset --yes --scope ") + scope_name(scope) +
                                  "' starts " + scope_name(scope) +
                                  " empty (the unreadable file is kept)");
            throw f;
        }
    }
    JsonDoc doc;
    auto *done = doc.array();
    for (int32_t scope : broken) {
        // The names come from the report taken before the restore, when the backup was still the
        // backup and the broken blob was still current.
        const BlobState &from = before.backup[scope], &bad = before.current[scope];
        auto *o = doc.object();
        doc.put(o, "scope", doc.str(scope_name(scope)));
        doc.put(o, "from", doc.str(from.file));
        doc.put(o, "unreadable_kept_as",
                bad.state == KELVFS_BLOB_MISSING ? doc.null() : doc.str(bad.file));
        doc.push(done, o);
        if (s.json()) continue;
        // A missing blob left no file to keep, so the text says that it was missing, and the JSON
        // above has null in place of a name.
        std::string head =
            std::string(scope_name(scope)) + ": restored the backup " + escaped(from.file);
        s.line(bad.state == KELVFS_BLOB_MISSING
                   ? head + " (" + escaped(bad.file) + " was missing)"
                   : head + "; the unreadable blob is kept as " + escaped(bad.file));
    }
    if (!s.json()) {
        if (broken.empty()) s.line("nothing to recover: both blobs pass the check");
        return;
    }
    auto *root = doc.object();
    doc.put(root, "recovered", done);
    s.emit(doc, root);
}

}  // namespace

// Registers the commands on the whole store. check, stats, reset and recover ask for no loaded
// scope, so they can run while a blob fails to load, which is when they are wanted. dump has to
// have the scopes it prints.
void add_store_commands(std::vector<Command> &t) {
    t.push_back({"dump",
                 "[--scope S] [--pretty]",
                 "print the blobs",
                 "Prints the blob of scope S exactly as it is saved (compact JSON), or without "
                 "--scope an object {\"local\":...,\"roaming\":...}. --pretty indents it.",
                 Access::kRead,
                 Needs::kScopeOrBoth,
                 {"scope", "pretty"},
                 0,
                 0,
                 cmd_dump});
    t.push_back({"stats",
                 "",
                 "print the statistics report",
                 "Prints counts per scope (containers, keys, playlists, bookmarks, favourites, "
                 "items, quarantined fragments, load_failed), \"armed\" and \"backend\". "
                 "Works also while a blob fails to load.",
                 Access::kRead,
                 Needs::kNothing,
                 {},
                 0,
                 0,
                 cmd_stats});
    t.push_back({"check",
                 "",
                 "check that the store loads",
                 "Reports, per scope, the blob file the store names and whether it loads (with "
                 "the reason when it does not), its quarantined fragments with their paths and "
                 "reasons, and its backup; then the files kept aside, the warnings of the load, "
                 "and whether schema.json loads. Exits 4 when it finds a problem: a missing "
                 "store directory, a blob that does not load (unreadable, not a regular file, "
                 "damaged), quarantined fragments, a backup that fails the check, a schema.json "
                 "that does not load, a kelv.current that is damaged or missing beside blob "
                 "files (with the fix: 'kelv recover' rebuilds it). With --json: {\"ok\","
                 "\"problems\",\"dir\",\"dir_exists\",\"generation\",\"fix\",\"scopes\":[{"
                 "\"scope\",\"file\",\"state\","
                 "\"load_failed\",\"error\",\"quarantine\",\"backup\"}],\"kept\","
                 "\"warnings\",\"schema\"}.",
                 Access::kRead,
                 Needs::kNothing,
                 {},
                 0,
                 0,
                 cmd_check});
    // --yes is an option and not a word, so the table accepts the command without it and cmd_reset
    // does the refusing.
    t.push_back({"reset",
                 "--yes [--scope S] [--favourites]",
                 "empty the store (armed)",
                 "Empties both scopes (or scope S): containers, playlists, bookmarks, item "
                 "properties and quarantine. Favourites stay unless --favourites is given. "
                 "Refused without --yes. A blob that failed to load is not deleted: the file is "
                 "kept under its name and 'kelv check' lists it. Both scopes are saved in one "
                 "step, so a failure leaves the store as it was.",
                 Access::kWrite,
                 Needs::kNothing,
                 {"yes", "scope", "favourites"},
                 0,
                 0,
                 cmd_reset});
    // The handler is null because batch has no function of its own in this table. Code that runs a
    // row has to recognise Access::kBatch before it calls the handler.
    t.push_back({"batch",
                 "[--file PATH]",
                 "run commands from standard input as one transaction",
                 "Reads commands from standard input (or PATH), one a line, written as after "
                 "'kelv': words separated by blanks, '...' taken literally, \"...\" and bare "
                 "words with the escapes of kelv's output (\\\\ \\t \\n \\r \\xHH); # starts a "
                 "comment. Every line is checked first; then the store is locked once, loaded "
                 "once, the commands run in order and the store is saved once, if any of them "
                 "changes it. All or nothing: when a line fails, nothing is saved, nothing is "
                 "printed but the failure (\"line N: ...\"), and kelv exits with that line's "
                 "code. The output of the lines is printed after the save, in order; with --json "
                 "one JSON value a line, {\"ok\":true} for a command with nothing to print. "
                 "check, reset, recover, schema load and batch cannot run in a batch, and a value "
                 "cannot come from standard input (use --file).",
                 Access::kBatch,
                 Needs::kNothing,
                 {"file"},
                 0,
                 0,
                 nullptr});
    t.push_back({"recover",
                 "",
                 "restore the backup of a blob that fails to load",
                 "For each scope whose blob fails the check (does not load, is not a regular file, "
                 "cannot be read): puts its backup back as the current blob, provided the backup "
                 "passes the check, in one step that writes the restored copy as a new file "
                 "before anything else changes. The blob it replaces is kept under its name. "
                 "Changes nothing unless every such backup passes the check. When kelv.current "
                 "(which names the blob files) is damaged or missing beside blob files, writes "
                 "a new one instead: the newest pair of local.N.json and roaming.N.json (both "
                 "written by one save) that passes the check becomes current, the next older "
                 "one the backup; every other blob file is kept, and a damaged kelv.current is "
                 "kept as kelv.current.damaged (or .damaged.2, ...). Exits 4 when no pair "
                 "passes.",
                 Access::kRecover,
                 Needs::kNothing,
                 {},
                 0,
                 0,
                 cmd_recover});
}

}  // namespace kelvcli
