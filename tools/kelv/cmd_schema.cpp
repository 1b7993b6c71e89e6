// The settings schema, settings by name, and the legacy migration.
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "failure.h"

namespace kelvcli {

namespace {

// Handlers for the settings schema, for settings addressed by schema name, and for the two steps
// of the legacy migration, with the table rows that register them. "schema load" hands a manifest
// to the library and then keeps a copy in the store directory; the other schema and setting
// commands work on the schema the library holds by then. Migration runs in two commands: plan
// prints JSON and changes nothing, and apply takes such a plan, possibly edited, and copies the
// values.
void cmd_schema_load(Session &s, const std::vector<std::string> &w) {
    std::string manifest = read_input(s, w[0]);
    lib_check(kelv_schema_load(manifest.c_str()));
    // The copy is written only after the library has accepted the manifest, so one that fails to
    // load leaves the earlier schema.json in place.
    write_own_file(s.store.schema_path(), manifest);
    int32_t settings = kelv_schema_count();
    if (!s.json())
        return s.line("loaded " + std::to_string(settings) + " settings; kept as " +
                      s.store.schema_path().string());
    JsonDoc doc;
    auto *o = doc.object();
    doc.put(o, "settings", doc.i64(settings));
    doc.put(o, "file", doc.str(s.store.schema_path().string()));
    s.emit(doc, o);
}

// Reads the schema by index and prints one row per setting, with container and key joined by a
// slash: container "ui" and key "theme" show as "ui/theme". The JSON form keeps the two apart.
void cmd_schema_ls(Session &s, const std::vector<std::string> &) {
    JsonDoc doc;
    auto *arr = doc.array();
    for (int32_t i = 0, n = kelv_schema_count(); i < n; ++i) {
        std::string name = copy_text(kelv_schema_name(i)), type = copy_text(kelv_schema_type(i));
        std::string container = copy_text(kelv_schema_container(i));
        std::string key = copy_text(kelv_schema_key(i));
        std::string def = copy_text(kelv_schema_default_json(i));
        // Only the answer 1 counts as roaming; any other value is shown as local.
        const char *scope = kelv_schema_is_roaming(i) == 1 ? "roaming" : "local";
        if (!s.json()) s.row({name, type, scope, container + "/" + key, def});
        auto *o = doc.object();
        doc.put(o, "name", doc.str(name));
        doc.put(o, "type", doc.str(type));
        doc.put(o, "scope", doc.str(scope));
        doc.put(o, "container", doc.str(container));
        doc.put(o, "key", doc.str(key));
        // The default arrives as JSON text and is parsed before it is stored, so a default of 1500
        // appears as a number and not as the string "1500".
        doc.put(o, "default", doc.parsed(def));
        doc.push(arr, o);
    }
    if (s.json()) s.emit(doc, arr);
}

// In JSON mode the library's answer is passed on as it is. In text mode it is taken apart:
// {"value":"dark","source":"stored"} prints as "dark", with its JSON quotes, followed by (stored).
void cmd_setting_get(Session &s, const std::vector<std::string> &w) {
    std::string result = lib_text(kelv_setting_get_json(w[0].c_str()));
    if (s.json()) return s.line(result);
    yyjson_doc *doc = yyjson_read(result.data(), result.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    // yyjson_val_write allocates the text with malloc, as no allocator is given, hence the
    // std::free below. It returns null for a missing value, which is then printed as null.
    char *value = yyjson_val_write(yyjson_obj_get(root, "value"), 0, nullptr);
    // source points into the parsed document, so the document may be freed only after the row has
    // been printed.
    const char *source = yyjson_get_str(yyjson_obj_get(root, "source"));
    s.row({value ? value : "null", std::string("(") + (source ? source : "?") + ")"});
    std::free(value);
    yyjson_doc_free(doc);
}

void cmd_setting_set(Session &s, const std::vector<std::string> &w) {
    lib_check(kelv_setting_set_json(w[0].c_str(), value_input(s, w, 1).c_str()));
}

void cmd_migrate_plan(Session &s, const std::vector<std::string> &w) {
    std::string listings = read_input(s, w[0]);
    s.emit_json_text(lib_text(kelv_migration_plan(listings.c_str())));
}

void cmd_migrate_apply(Session &s, const std::vector<std::string> &w) {
    std::string plan = read_input(s, w[0]);
    // Arming comes after the plan has been read and directly before the call that applies it.
    lib_check(kelv_arm_destructive(1));
    int32_t copied = kelv_migration_apply(plan.c_str());
    // The result is a count and a status in one, so it is checked before it is printed as a
    // number.
    lib_check(copied);
    if (s.json()) return s.line("{\"copied\":" + std::to_string(copied) + "}");
    s.line("copied " + std::to_string(copied) + (copied == 1 ? " value" : " values"));
}

}  // namespace

// Setting and migrate commands ask for both scopes, because NAME or a file path alone does not
// tell which scope is touched; the schema gives each setting its own. The schema commands need
// neither scope.
void add_schema_commands(std::vector<Command> &t) {
    t.push_back({"schema load",
                 "FILE",
                 "load a settings manifest",
                 "Loads the manifest {\"settings\":[...]} from FILE (- reads standard input) and "
                 "keeps it as schema.json in the store directory, where every later kelv loads "
                 "it from. A manifest that does not load changes nothing.",
                 Access::kExclusive,
                 Needs::kNothing,
                 {},
                 1,
                 1,
                 cmd_schema_load});
    t.push_back({"schema ls",
                 "",
                 "list the settings of the schema",
                 "Lists name, type, scope, container/key and default of every setting.",
                 Access::kRead,
                 Needs::kNothing,
                 {},
                 0,
                 0,
                 cmd_schema_ls});
    t.push_back({"setting get",
                 "NAME",
                 "print a setting by its schema name",
                 "Prints the setting's value as JSON and where it came from (stored, default or "
                 "platform). With --json: {\"value\",\"source\",\"type\",\"scope\"}.",
                 Access::kRead,
                 Needs::kBoth,
                 {},
                 1,
                 1,
                 cmd_setting_get});
    // One word is enough because the value may come from --value or --file; a second word is the
    // value itself.
    t.push_back({"setting set",
                 "NAME (JSON | --value JSON | --file PATH)",
                 "store a setting by its schema name",
                 "Stores the JSON value (e.g. true, 1500, '\"dark\"') under the setting's key, "
                 "converted to the setting's type. JSON - reads it from standard input.",
                 Access::kWrite,
                 Needs::kBoth,
                 {"value", "file"},
                 1,
                 2,
                 cmd_setting_set});
    t.push_back({"migrate plan",
                 "FILE",
                 "plan the legacy migration",
                 "Reads a listings document (items with \"name\", \"id\", \"legacy_id\", "
                 "\"delay_v2\") from FILE (- reads standard input) and prints the migration "
                 "plan. Changes nothing.",
                 Access::kRead,
                 Needs::kBoth,
                 {},
                 1,
                 1,
                 cmd_migrate_plan});
    t.push_back({"migrate apply",
                 "FILE",
                 "apply a migration plan",
                 "Applies the plan in FILE (as printed by 'migrate plan', possibly edited): "
                 "copies each settled item's data to its new key, never overwriting, and "
                 "records the migration marker. Prints how many values were copied.",
                 Access::kWrite,
                 Needs::kBoth,
                 {},
                 1,
                 1,
                 cmd_migrate_apply});
}

}  // namespace kelvcli
