// The store as a whole: dump, stats, check, reset, recover.
#include <algorithm>

#include "commands.h"
#include "failure.h"

namespace kelvcli {

namespace {

// Whether one blob file loads, tried on its own. Restarts the library.
struct Probe {
    bool loads = false;
    std::string error;
};

Probe probe_blob(const StoreDir &store, int32_t scope, const fs::path &file) {
    kelv_shutdown();
    Probe p;
    {
        FileBackend backend(store);
        backend.probe_only(scope, file);
        backend.install();
        int32_t rc = kelv_load();
        p.loads = rc == 0 && kelv_scope_load_failed(scope) == 0;
        if (!p.loads)
            p.error = backend.io_error(scope).empty() ? kelv_last_error() : backend.io_error(scope);
    }
    kelv_shutdown();
    return p;
}

bool file_exists(const fs::path &file) {
    std::error_code ec;
    return fs::exists(file, ec);
}

void cmd_dump(Session &s, const std::vector<std::string> &) {
    std::string text;
    if (s.args.value("scope")) {
        text = lib_text(kelv_dump_json(s.scope()));
    } else {
        std::string local = lib_text(kelv_dump_json(0));
        std::string roaming = lib_text(kelv_dump_json(1));
        text = "{\"local\":" + local + ",\"roaming\":" + roaming + "}";
    }
    s.line(s.args.flag("pretty") ? pretty_json(text) : text);
}

void cmd_stats(Session &s, const std::vector<std::string> &) {
    const char *stats = kelv_stats_json();
    if (!stats) throw Failure("ERR_OOM", "out of memory");
    s.emit_json_text(stats);
}

// ---- check ----

struct ScopeReport {
    int32_t scope = 0;
    fs::path file;
    bool present = false, failed = false;
    std::string error;
    std::vector<std::pair<std::string, std::string>> quarantine;  // path, why
    bool backup_present = false;
    Probe backup;
};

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
        entries.emplace_back(path ? path : "", why ? why : "");
    }
    yyjson_doc_free(doc);
    return entries;
}

ScopeReport scope_report(const Session &s, int32_t scope) {
    ScopeReport r;
    r.scope = scope;
    r.file = s.store.blob_path(scope);
    r.present = s.backend.file_present(scope);
    r.failed = s.load_failed(scope);
    if (r.failed) r.error = s.backend.read_error(scope);
    if (!r.failed) r.quarantine = quarantine_of(scope);
    return r;
}

void print_scope_report(const Session &s, const ScopeReport &r) {
    std::string head = std::string(scope_name(r.scope)) + ": " + r.file.string() + ": ";
    if (r.failed)
        s.line(head + "FAILED TO LOAD (kept untouched): " + r.error);
    else
        s.line(head + (r.present ? "loads" : "absent (empty scope)") + ", " +
               std::to_string(r.quarantine.size()) + " quarantined");
    for (const auto &[path, why] : r.quarantine)
        s.line("  quarantined " + escaped(path) + ": " + escaped(why));
    std::string bak = backup_path(r.file).filename().string();
    if (r.backup_present)
        s.line("  backup " + bak + ": " +
               (r.backup.loads ? "loads" : "does not load: " + r.backup.error));
    if (r.failed)
        s.line(r.backup_present && r.backup.loads
                   ? "  fix: 'kelv recover' restores " + bak + ", or 'kelv reset --yes --scope " +
                         scope_name(r.scope) + "'"
                   : "  fix: 'kelv reset --yes --scope " + std::string(scope_name(r.scope)) +
                         "' (the unreadable file is kept beside it)");
}

yyjson_mut_val *scope_report_json(JsonDoc &doc, const ScopeReport &r) {
    auto *o = doc.object(), *q = doc.array();
    doc.put(o, "scope", doc.str(scope_name(r.scope)));
    doc.put(o, "file", doc.str(r.file.string()));
    doc.put(o, "present", doc.boolean(r.present));
    doc.put(o, "load_failed", doc.boolean(r.failed));
    doc.put(o, "error", r.failed ? doc.str(r.error) : doc.null());
    for (const auto &[path, why] : r.quarantine) {
        auto *e = doc.object();
        doc.put(e, "path", doc.str(path));
        doc.put(e, "why", doc.str(why));
        doc.push(q, e);
    }
    doc.put(o, "quarantine", q);
    auto *b = doc.object();
    doc.put(b, "file", doc.str(backup_path(r.file).string()));
    doc.put(b, "present", doc.boolean(r.backup_present));
    doc.put(b, "loads", r.backup_present ? doc.boolean(r.backup.loads) : doc.null());
    doc.put(b, "error", r.backup_present && !r.backup.loads ? doc.str(r.backup.error) : doc.null());
    doc.put(o, "backup", b);
    return o;
}

// Everything check counts as a problem, in the user's words.
std::vector<std::string> problems_of(const Session &s, const std::vector<ScopeReport> &reports) {
    std::vector<std::string> problems;
    if (!s.store.exists())
        problems.push_back("the store directory " + s.store.dir().string() + " does not exist");
    for (const auto &r : reports) {
        std::string name = r.file.filename().string();
        if (r.failed) problems.push_back(name + " does not load");
        if (!r.quarantine.empty())
            problems.push_back(name + " has " + std::to_string(r.quarantine.size()) +
                               " quarantined " +
                               (r.quarantine.size() == 1 ? "fragment" : "fragments"));
    }
    if (!s.ws.schema_error.empty()) problems.push_back("schema.json does not load");
    return problems;
}

void cmd_check(Session &s, const std::vector<std::string> &) {
    std::vector<ScopeReport> reports = {scope_report(s, 0), scope_report(s, 1)};
    std::vector<std::string> problems = problems_of(s, reports);
    std::vector<std::string> warnings;
    for (int32_t i = 0, n = kelv_warning_count(); i < n; ++i)
        warnings.push_back(copy_text(kelv_warning(i)));
    int32_t settings = kelv_schema_count();
    bool schema_present = file_exists(s.store.schema_path());
    // Trying the backups restarts the library, so it comes last.
    for (auto &r : reports) {
        r.backup_present = file_exists(backup_path(r.file));
        if (r.backup_present) r.backup = probe_blob(s.store, r.scope, backup_path(r.file));
    }
    if (!problems.empty()) s.ws.exit_code = kExitUnreadable;
    if (s.json()) {
        JsonDoc doc;
        auto *root = doc.object(), *scopes = doc.array(), *w = doc.array(), *p = doc.array();
        doc.put(root, "ok", doc.boolean(problems.empty()));
        for (const auto &text : problems) doc.push(p, doc.str(text));
        doc.put(root, "problems", p);
        doc.put(root, "dir", doc.str(s.store.dir().string()));
        doc.put(root, "dir_exists", doc.boolean(s.store.exists()));
        for (const auto &r : reports) doc.push(scopes, scope_report_json(doc, r));
        doc.put(root, "scopes", scopes);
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
    s.line("store " + s.store.dir().string() + (s.store.exists() ? "" : ": does not exist"));
    for (const auto &r : reports) print_scope_report(s, r);
    for (const auto &text : warnings) s.line("warning: " + escaped(text));
    if (!s.ws.schema_error.empty())
        s.line("schema: " + s.store.schema_path().string() +
               " does not load: " + s.ws.schema_error);
    else if (schema_present)
        s.line("schema: " + std::to_string(settings) + " settings");
    for (const auto &text : problems) s.line("problem: " + text);
    s.line(problems.empty() ? "check: ok" : "check: FAILED");
}

// ---- reset and recover ----

void cmd_reset(Session &s, const std::vector<std::string> &) {
    std::vector<int32_t> scopes = s.scopes();
    std::string which = scopes.size() == 2 ? "both scopes" : scope_name(scopes[0]);
    if (!s.args.flag("yes"))
        throw Failure("ERR_NOT_ARMED", "reset empties " + which + "; run it again with --yes",
                      kExitFailure);
    bool favourites = s.args.flag("favourites");
    if (favourites && scopes.size() == 1 && scopes[0] != 0)
        throw usage_error("--favourites needs the local scope (favourites live there)");
    for (int32_t other : {0, 1})
        if (scopes.size() == 1 && other != scopes[0] && s.load_failed(other))
            throw Failure("ERR_SERIALIZE",
                          std::string(scope_name(other)) +
                              " failed to load; nothing is saved "
                              "until it is recovered or reset too",
                          kExitFailure, {"'kelv check' shows the state of the store"});
    std::vector<int32_t> unreadable;
    for (int32_t scope : scopes)
        if (s.load_failed(scope)) unreadable.push_back(scope);
    lib_check(kelv_arm_destructive(1));
    for (int32_t scope : scopes) lib_check(kelv_reset_scope(scope));
    if (favourites) lib_check(kelv_favourites_reset(KELV_FAVOURITES_RESET_PHRASE));
    JsonDoc doc;
    auto *done = doc.array();
    for (int32_t scope : scopes) {
        bool was_unreadable =
            std::find(unreadable.begin(), unreadable.end(), scope) != unreadable.end();
        std::string kept =
            was_unreadable ? set_aside_unreadable(s.store.blob_path(scope)).string() : "";
        // The favourites of a scope that did not load were never read, so
        // "kept" would be a lie: they stay only in the file set aside.
        const char *favs = scope != 0       ? nullptr
                           : favourites     ? "dropped"
                           : was_unreadable ? "lost"
                                            : "kept";
        auto *o = doc.object();
        doc.put(o, "scope", doc.str(scope_name(scope)));
        doc.put(o, "favourites", doc.str_or_null(favs));
        doc.put(o, "unreadable_kept_as", kept.empty() ? doc.null() : doc.str(kept));
        doc.push(done, o);
        if (s.json()) continue;
        std::string name = scope_name(scope);
        if (!kept.empty()) s.line(name + ": the unreadable blob is kept as " + kept);
        if (favs && std::string_view(favs) == "lost")
            s.line(name +
                   ": reset; its favourites were in the unreadable blob and are gone from "
                   "the store (they are only in the file kept aside)");
        else
            s.line(name + ": reset" +
                   (favs && std::string_view(favs) == "kept" ? " (favourites kept)" : ""));
    }
    if (!s.json()) return;
    auto *root = doc.object();
    doc.put(root, "reset", done);
    s.emit(doc, root);
}

void cmd_recover(Session &s, const std::vector<std::string> &) {
    std::vector<int32_t> failed;
    for (int32_t scope : {0, 1})
        if (s.load_failed(scope)) failed.push_back(scope);
    for (int32_t scope : failed) {
        fs::path file = s.store.blob_path(scope), bak = backup_path(file);
        std::string reset_hint = std::string("'kelv reset --yes --scope ") + scope_name(scope) +
                                 "' starts it empty (the unreadable file is kept)";
        if (!file_exists(bak))
            throw Failure(
                "ERR_NO_BACKUP",
                file.string() + " does not load and there is no " + bak.filename().string(),
                kExitUnreadable, {reset_hint});
        Probe p = probe_blob(s.store, scope, bak);
        if (!p.loads)
            throw Failure("ERR_SERIALIZE", bak.string() + " does not load either: " + p.error,
                          kExitUnreadable, {reset_hint});
    }
    JsonDoc doc;
    auto *done = doc.array();
    for (int32_t scope : failed) {
        fs::path file = s.store.blob_path(scope), bak = backup_path(file);
        auto bytes = read_file(bak);
        if (!bytes) throw io_error(bak.string() + " disappeared");
        fs::path kept = set_aside_unreadable(file);
        write_file_atomically(file, *bytes, false);
        auto *o = doc.object();
        doc.put(o, "scope", doc.str(scope_name(scope)));
        doc.put(o, "file", doc.str(file.string()));
        doc.put(o, "from", doc.str(bak.string()));
        doc.put(o, "unreadable_kept_as", doc.str(kept.string()));
        doc.push(done, o);
        if (!s.json())
            s.line(std::string(scope_name(scope)) + ": restored " + file.filename().string() +
                   " from " + bak.filename().string() + "; the unreadable blob is kept as " +
                   kept.string());
    }
    if (!s.json()) {
        if (failed.empty()) s.line("nothing to recover: both blobs load");
        return;
    }
    auto *root = doc.object();
    doc.put(root, "recovered", done);
    s.emit(doc, root);
}

}  // namespace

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
                 "Loads both blobs and reports, per scope, whether the file loads (a blob that "
                 "fails to load is named with the reason), its quarantined fragments with their "
                 "paths and reasons, and whether its backup <file>.bak loads; then the warnings "
                 "recorded while loading, and whether schema.json loads. Exits 4 when it finds a "
                 "problem: a missing store directory, a blob that fails to load, quarantined "
                 "fragments, a schema.json that does not load. With --json: {\"ok\",\"problems\","
                 "\"dir\",\"dir_exists\",\"scopes\",\"warnings\",\"schema\"}.",
                 Access::kRead,
                 Needs::kNothing,
                 {},
                 0,
                 0,
                 cmd_check});
    t.push_back({"reset",
                 "--yes [--scope S] [--favourites]",
                 "empty the store (armed)",
                 "Empties both scopes (or scope S): containers, playlists, bookmarks, item "
                 "properties and quarantine. Favourites stay unless --favourites is given. "
                 "Refused without --yes. A blob that failed to load is not deleted: it is kept "
                 "as <file>.unreadable-<timestamp>.",
                 Access::kWrite,
                 Needs::kNothing,
                 {"yes", "scope", "favourites"},
                 0,
                 0,
                 cmd_reset});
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
                 "For each blob that fails to load: checks that its backup <file>.bak loads, "
                 "keeps the unreadable blob as <file>.unreadable-<timestamp>, and puts the "
                 "backup in its place. Changes nothing unless every such backup loads.",
                 Access::kExclusive,
                 Needs::kNothing,
                 {},
                 0,
                 0,
                 cmd_recover});
}

}  // namespace kelvcli
