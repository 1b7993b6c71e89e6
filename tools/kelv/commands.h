// The command table and what every command gets to work with.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "file_backend.h"
#include "file_store.h"
#include "json_out.h"

namespace kelvcli {

struct Session {
    Session(Args a, StoreDir dir) : args(std::move(a)), store(std::move(dir)), backend(store) {}
    Args args;
    StoreDir store;
    FileBackend backend;
    int exit_code = 0;  // a command may report and still fail (check)
    bool json() const { return args.flag("json"); }
    bool load_failed(int32_t scope) const { return kelv_scope_load_failed(scope) == 1; }

    // --scope local|roaming (or 0/1), else the fallback.
    int32_t scope(int32_t fallback = 0) const;
    // The scopes a command works on: the one --scope names, or both.
    std::vector<int32_t> scopes() const;
    std::string container() const { return args.value_or("container", "settings"); }

    void line(std::string_view text) const;
    void emit(const JsonDoc &doc, yyjson_mut_val *root) const;
    // JSON text from the library: compact with --json, indented otherwise.
    void emit_json_text(std::string_view json) const;
};

// How a command uses the store directory.
enum class Access {
    kNone,       // no store (help, version)
    kRead,       // shared lock, load
    kWrite,      // exclusive lock, load, run, save
    kExclusive,  // exclusive lock, load, run; the command writes what it writes
};

struct Command {
    std::string_view path;   // "bookmark add point"
    std::string_view usage;  // the words after the path
    std::string_view summary;
    std::string_view details;
    Access access;
    bool tolerates_failed_load;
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
const char *scope_name(int32_t scope);
int64_t parse_i64(const std::string &text, const char *what);
// The text of a library result, or the library's failure.
std::string lib_text(const char *result);
// Copies a returned text (or "") before the next call replaces it.
inline std::string copy_text(const char *text) { return text ? text : ""; }

}  // namespace kelvcli
