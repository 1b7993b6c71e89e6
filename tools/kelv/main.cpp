// kelv: a command-line host of the item store. It keeps the two scope blobs
// as files in a store directory and runs one command per invocation: take
// the lock, load, run, save (for commands that change the store).
#include <iostream>
#include <new>
#include <optional>

#include "commands.h"
#include "failure.h"

using namespace kelvcli;

namespace {

const std::vector<std::string_view> kGlobalOptions = {"dir", "json", "help"};

size_t path_length(std::string_view path) {
    size_t words = 1;
    for (char c : path) words += c == ' ';
    return words;
}

bool words_match(const std::vector<std::string> &words, std::string_view path) {
    size_t n = path_length(path);
    if (words.size() < n) return false;
    std::string joined;
    for (size_t i = 0; i < n; ++i) joined += (i ? " " : "") + words[i];
    return joined == path;
}

const Command *find_command(const std::vector<std::string> &words) {
    const Command *best = nullptr;
    for (const auto &cmd : command_table())
        if (words_match(words, cmd.path) &&
            (!best || path_length(cmd.path) > path_length(best->path)))
            best = &cmd;
    return best;
}

void check_options(const Command &cmd, const Args &args) {
    for (const auto &name : args.option_names()) {
        bool known = false;
        for (auto o : kGlobalOptions) known |= o == name;
        for (auto o : cmd.options) known |= o == name;
        if (!known) throw usage_error("'" + std::string(cmd.path) + "' has no option --" + name);
    }
}

void check_word_count(const Command &cmd, size_t n) {
    if (n < cmd.min_words || n > cmd.max_words)
        throw usage_error("usage: kelv " + std::string(cmd.path) + " " + std::string(cmd.usage));
}

// Loads the schema kept beside the blobs, if any. A schema that no longer
// loads is reported but does not stop commands that do not need it.
void load_saved_schema(const Session &s) {
    auto text = read_file(s.store.schema_path());
    if (!text) return;
    int32_t rc = kelv_schema_load(text->c_str());
    if (rc < 0)
        std::cerr << "kelv: warning: " << s.store.schema_path().string()
                  << " ignored: " << kelv_error_name(rc) << ": " << kelv_last_error() << '\n';
}

std::string with_io_detail(const Session &s, std::string message) {
    for (int32_t scope : {0, 1})
        if (!s.backend.io_error(scope).empty()) message += " (" + s.backend.io_error(scope) + ")";
    return message;
}

Failure failed_load(const Session &s) {
    std::string message;
    std::vector<std::string> hints;
    for (int32_t scope : {0, 1}) {
        if (!s.load_failed(scope)) continue;
        fs::path file = s.store.blob_path(scope);
        if (message.empty()) message = s.backend.read_error(scope);
        if (message.empty()) message = kelv_last_error();
        hints.push_back(file.string() + " failed to load: " + s.backend.read_error(scope));
        hints.push_back("it is left untouched; nothing is saved until it is dealt with:");
        if (read_file(backup_path(file)))
            hints.push_back("  'kelv recover' puts back " + backup_path(file).filename().string() +
                            " after checking that it loads (the unreadable file is kept)");
        hints.push_back("  'kelv reset --yes --scope " + std::string(scope_name(scope)) +
                        "' starts " + scope_name(scope) +
                        " empty (the unreadable file is kept beside it)");
    }
    hints.push_back("'kelv check' reports the state of the store");
    return Failure("ERR_SERIALIZE", message, kExitFailure, hints);
}

void load_store(Session &s, const Command &cmd) {
    s.backend.install();
    load_saved_schema(s);
    int32_t rc = kelv_load();
    if (rc < 0 && rc != KELV_ERR_SERIALIZE)
        throw Failure(kelv_error_name(rc), with_io_detail(s, kelv_last_error()));
    if ((s.load_failed(0) || s.load_failed(1)) && !cmd.tolerates_failed_load) throw failed_load(s);
}

void save_store(const Session &s) {
    int32_t rc = kelv_save();
    if (rc < 0) throw Failure(kelv_error_name(rc), with_io_detail(s, kelv_last_error()));
}

int run_command(const Command &cmd, const Args &args) {
    std::vector<std::string> words(args.words.begin() + path_length(cmd.path), args.words.end());
    check_options(cmd, args);
    check_word_count(cmd, words.size());
    if (cmd.access == Access::kNone) {
        Session s(args, StoreDir(""));
        cmd.run(s, words);
        return kExitOk;
    }
    fs::path dir = args.value("dir") ? fs::path(*args.value("dir")) : default_store_dir();
    Session s(args, StoreDir(fs::absolute(dir)));
    std::optional<DirLock> lock;
    if (cmd.access != Access::kRead || s.store.exists()) {
        s.store.create();
        lock.emplace(s.store, cmd.access == Access::kRead ? DirLock::kShared : DirLock::kExclusive);
        if (cmd.access != Access::kRead) s.store.remove_stale_temp_files();
    }
    load_store(s, cmd);
    cmd.run(s, words);
    if (cmd.access == Access::kWrite) save_store(s);
    kelv_shutdown();
    return s.exit_code;
}

int run(int argc, char **argv) {
    Args args = parse_args(argc, argv);
    const auto &words = args.words;
    if (args.flag("version") && words.empty()) {
        std::cout << "kelv " << kelv_version() << '\n';
        return kExitOk;
    }
    if (words.empty() || words[0] == "help") {
        std::vector<std::string> topic(words.empty() ? words.begin() : words.begin() + 1,
                                       words.end());
        if (const Command *cmd = topic.empty() ? nullptr : find_command(topic)) {
            print_command_help(*cmd);
        } else if (topic.empty() || !print_group_help(topic)) {
            print_overview_help();
            if (!topic.empty()) throw usage_error("no command '" + topic[0] + "'");
        }
        return words.empty() && !args.flag("help") ? kExitUsage : kExitOk;
    }
    const Command *cmd = find_command(words);
    if (!cmd) {
        if (!print_group_help(words)) throw usage_error("no command '" + words[0] + "'");
        if (args.flag("help")) return kExitOk;
        throw usage_error("'" + words[0] + "' needs one of the commands above");
    }
    if (args.flag("help")) {
        print_command_help(*cmd);
        return kExitOk;
    }
    return run_command(*cmd, args);
}

void report(const Failure &f) {
    std::cerr << "kelv: " << f.name << ": " << f.what() << '\n';
    for (const auto &hint : f.hints) std::cerr << "kelv: " << hint << '\n';
}

}  // namespace

int main(int argc, char **argv) {
    int code;
    try {
        code = run(argc, argv);
    } catch (const Failure &f) {
        report(f);
        code = f.exit_code;
    } catch (const std::bad_alloc &) {
        report(Failure("ERR_OOM", "out of memory"));
        code = kExitFailure;
    } catch (const std::exception &e) {
        report(io_error(e.what()));
        code = kExitFailure;
    }
    kelv_shutdown();
    return code;
}
