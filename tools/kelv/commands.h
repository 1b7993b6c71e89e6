// The command table and what every command gets to work with.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "failure.h"
#include "json_out.h"
#include "store.h"

namespace kelvcli {

// The store one invocation works on (one command, or every line of a
// batch), and what it prints. Output is held back until the save that
// makes it true has succeeded.
struct Workspace {
    Workspace(fs::path dir, Store::Mode mode, int32_t lock_wait_ms)
        : store(std::move(dir), mode, lock_wait_ms) {}
    Store store;
    std::string out;
    std::string schema_error;  // why schema.json did not load, or ""
    int exit_code = 0;         // a command may report and still fail (check)
};

struct Session {
    Session(Args a, Workspace &w, bool batch_line = false)
        : args(std::move(a)), store(w.store), ws(w), in_batch(batch_line) {}
    Args args;
    Store &store;
    Workspace &ws;
    bool in_batch;  // standard input holds the batch, not a value
    bool json() const { return args.flag("json"); }
    bool load_failed(int32_t scope) const { return store.scope_load(scope).unreadable; }

    // --scope local|roaming (or 0/1), else the fallback.
    int32_t scope(int32_t fallback = 0) const;
    // The scopes a command works on: the one --scope names, or both.
    std::vector<int32_t> scopes() const;
    std::string container() const { return args.value_or("container", "settings"); }
    // Refuses to go on when the scope's blob failed to load, saying how to
    // deal with it.
    void need(int32_t scope) const;

    // One line of kelv's own words (texts in it are not escaped).
    void line(std::string_view text) const;
    // One line of fields separated by tabs, each escaped (see escaped()).
    void row(std::initializer_list<std::string_view> fields) const;
    // One result: the escaped text, or {"<name>": text} with --json.
    void result(std::string_view name, std::string_view text) const;
    void emit(const JsonDoc &doc, yyjson_mut_val *root) const;
    // JSON text from the library: compact with --json, indented otherwise.
    void emit_json_text(std::string_view json) const;
};

// How a command uses the store directory.
enum class Access {
    kNone,       // no store (help, version)
    kRead,       // load without a lock, run
    kWrite,      // lock, load, run, save, commit
    kExclusive,  // lock, load, run; the command writes files of its own
    kRecover,    // load, run; the command locks and commits itself
    kBatch,      // runs the commands of its input as one transaction
};

// Which scopes must have loaded for a command to run. A scope whose blob
// does not load leaves the other one readable.
enum class Needs {
    kLocal,
    kRoaming,
    kScope,        // the one --scope names (default local)
    kScopeOrBoth,  // the one --scope names, else both
    kBoth,
    kNothing,  // runs whatever failed to load, or calls Session::need itself
};

struct Command {
    std::string_view path;   // "bookmark add point"
    std::string_view usage;  // the words after the path
    std::string_view summary;
    std::string_view details;
    Access access;
    Needs needs;
    std::vector<std::string_view> options;
    size_t min_words, max_words;
    void (*run)(Session &, const std::vector<std::string> &);
};

const std::vector<Command> &command_table();
void add_value_commands(std::vector<Command> &table);
void add_record_commands(std::vector<Command> &table);
void add_store_commands(std::vector<Command> &table);
void add_schema_commands(std::vector<Command> &table);

// Help texts.
void print_overview_help();
void print_command_help(const Command &cmd);
// Help for a group ("bookmark") listing its commands; false when no command
// starts with these words.
bool print_group_help(const std::vector<std::string> &words);

// Shared by the commands.
// The failure of a command that needs scopes whose blobs failed to load.
Failure unreadable_failure(const Session &s, const std::vector<int32_t> &scopes);
const char *scope_name(int32_t scope);
// A decimal 64-bit integer: an optional '-' and digits, nothing else.
int64_t parse_i64(const std::string &text, const char *what);
// A finite decimal number (no hex, "inf" or leading "+"); a value that
// would round to zero or overflow is refused rather than stored as another.
double parse_f64(const std::string &text);
// The text of a library result, or the library's failure.
std::string lib_text(const char *result);
// Copies a returned text (or "") before the next call replaces it.
inline std::string copy_text(const char *text) { return text ? text : ""; }
// Text for a line of output: backslash, tab, newline, carriage return and
// the other control characters become \\, \t, \n, \r and \xHH, so that one
// field never spans a tab or a line.
std::string escaped(std::string_view text);
// The value of a command: the VALUE word ("-" reads standard input), or
// --value TEXT (taken as it is, "-" too), or --file PATH ("-": standard
// input). Exactly one; file and standard input give their bytes unchanged.
std::string value_input(const Session &s, const std::vector<std::string> &words, size_t at);
// A file's bytes, or standard input for "-".
std::string read_input(const Session &s, const std::string &name);

}  // namespace kelvcli
