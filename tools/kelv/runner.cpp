#include "runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>

#include "failure.h"

namespace kelvcli {

namespace {

const std::vector<std::string_view> kGlobalOptions = {"dir", "json", "help", "wait"};

// How long a command waits for the lock: --wait SECONDS (a decimal number,
// 0 = fail at once), 5 s by default.
int32_t lock_wait_ms(const Args &args) {
    auto text = args.value("wait");
    if (!text) return 5000;
    double seconds = 0;
    try {
        seconds = parse_f64(*text);
    } catch (const Failure &) {
        seconds = -1;
    }
    if (!(seconds >= 0 && seconds <= 86400))
        throw usage_error("--wait takes seconds from 0 to 86400, not '" + escaped(*text) + "'");
    return static_cast<int32_t>(seconds * 1000 + 0.5);
}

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

void check_options(const Command &cmd, const Args &args,
                   const std::vector<std::string_view> &global) {
    for (const auto &name : args.option_names()) {
        bool known = false;
        for (auto o : global) known |= o == name;
        for (auto o : cmd.options) known |= o == name;
        if (!known) throw usage_error("'" + std::string(cmd.path) + "' has no option --" + name);
    }
}

// The words after the command's path, checked against its usage.
std::vector<std::string> command_words(const Command &cmd, const Args &args) {
    std::vector<std::string> words(args.words.begin() + path_length(cmd.path), args.words.end());
    if (words.size() < cmd.min_words || words.size() > cmd.max_words)
        throw usage_error("usage: kelv " + std::string(cmd.path) + " " + std::string(cmd.usage));
    return words;
}

// Loads the schema kept beside the blobs, if any. A schema that no longer
// loads is reported (and counted by check) but does not stop commands that
// do not need it.
void load_saved_schema(Workspace &ws) {
    if (!ws.store.exists()) return;
    fs::path file = ws.store.schema_path();
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return;
    std::string why;
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (auto text = read_file(file)) {
        if (kelv_schema_load(text->c_str()) >= 0) return;
        why = kelv_last_error();
    } else {
        return;
    }
    ws.schema_error = why;
    std::cerr << "kelv: warning: " << escaped(file.string()) << " ignored: " << escaped(why)
              << '\n';
}

void load_store(Workspace &ws) {
    load_saved_schema(ws);
    ws.store.load();
}

std::vector<int32_t> needed_scopes(const Command &cmd, const Session &s) {
    switch (cmd.needs) {
        case Needs::kLocal:
            return {0};
        case Needs::kRoaming:
            return {1};
        case Needs::kScope:
            return {s.scope()};
        case Needs::kScopeOrBoth:
            return s.scopes();
        case Needs::kBoth:
            return {0, 1};
        case Needs::kNothing:
            break;
    }
    return {};
}

// A command that saves needs both scopes: nothing is saved while either
// blob fails to load. One that only reads needs the scopes it reads.
void check_loaded(const Command &cmd, const Session &s) {
    std::vector<int32_t> scopes = needed_scopes(cmd, s);
    if (cmd.access == Access::kWrite && cmd.needs != Needs::kNothing) scopes = {0, 1};
    std::vector<int32_t> failed;
    for (int32_t scope : scopes)
        if (s.load_failed(scope)) failed.push_back(scope);
    if (!failed.empty()) throw unreadable_failure(s, failed);
}

// Runs a command once the scopes it needs are known to have loaded. With
// --json every command prints something, {"ok":true} when it has nothing
// else to say.
void run_checked(const Command &cmd, Session s, const std::vector<std::string> &words) {
    check_loaded(cmd, s);
    size_t before = s.ws.out.size();
    cmd.run(s, words);
    if (s.json() && s.ws.out.size() == before) s.line("{\"ok\":true}");
}

// Tells about fragments that this run's load quarantined and the save just
// wrote into the blob's quarantine. Entries the blob already held are read
// back with the same warning; they were told about when they were new.
void warn_about_quarantine(const Store &store, bool json) {
    std::vector<std::string> known = store.stored_quarantine();
    std::vector<std::string> fresh;
    for (int32_t i = 0, n = kelv_warning_count(); i < n; ++i) {
        std::string text = copy_text(kelv_warning(i));
        if (text.rfind("quarantined ", 0) != 0) continue;
        auto it = std::find(known.begin(), known.end(), text);
        if (it != known.end())
            known.erase(it);
        else
            fresh.push_back(std::move(text));
    }
    for (const auto &text : fresh) {
        if (!json) {
            std::cerr << "kelv: warning: " << escaped(text) << '\n';
            continue;
        }
        JsonDoc doc;
        auto *o = doc.object();
        doc.put(o, "warning", doc.str(text));
        std::cerr << doc.write(o, false) << '\n';
    }
    if (!fresh.empty() && !json)
        std::cerr << "kelv: warning: what could not be read is kept in the blob's quarantine; "
                     "'kelv check' lists it\n";
}

Store::Mode mode_of(Access access) {
    return access == Access::kRead ? Store::kRead : Store::kWrite;
}

fs::path store_dir_of(const Args &args) {
    fs::path dir = args.value("dir") ? fs::path(*args.value("dir")) : default_store_dir();
    return fs::absolute(dir);
}

// Runs every step of an invocation against the store; `run` executes the
// command(s). Readers take no lock and create nothing. Writers hold the
// lock from before the load until the commit, so that no other writer's
// change is lost; both scopes are published in one step, and only then is
// anything printed.
template <typename Run>
int with_store(const Args &args, Access access, Run run) {
    Workspace ws(store_dir_of(args), mode_of(access), lock_wait_ms(args));
    bool transaction = access == Access::kWrite || access == Access::kExclusive;
    if (transaction) ws.store.begin();
    load_store(ws);
    run(ws);
    if (access == Access::kWrite) {
        ws.store.save();
        ws.store.commit();
        warn_about_quarantine(ws.store, args.flag("json"));
    } else {
        ws.store.abort();
    }
    write_stdout(ws.out);
    return ws.exit_code;
}

// ---- batch ----

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character a backslash escape stands for (the escapes of kelv's
// output), advancing i past it.
char unescape(std::string_view line, size_t &i) {
    if (i >= line.size()) throw usage_error("a line ends with a lone backslash");
    char c = line[i++];
    switch (c) {
        case 't':
            return '\t';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 'x': {
            int hi = i < line.size() ? hex_value(line[i]) : -1;
            int lo = i + 1 < line.size() ? hex_value(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) throw usage_error("\\x needs two hex digits");
            i += 2;
            return static_cast<char>(hi * 16 + lo);
        }
        default:
            return c;
    }
}

// Splits a batch line into words as a shell would for simple cases: blanks
// separate words, '...' is literal, "..." and bare words take backslash
// escapes, and a word starting with # begins a comment.
std::vector<std::string> split_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i++];
        if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            size_t end = line.find('\'', i);
            if (end == std::string_view::npos) throw usage_error("unterminated '");
            word.append(line.substr(i, end - i));
            i = end + 1;
            in_word = true;
        } else if (c == '"') {
            for (;;) {
                if (i >= line.size()) throw usage_error("unterminated \"");
                c = line[i++];
                if (c == '"') break;
                word += c == '\\' ? unescape(line, i) : c;
            }
            in_word = true;
        } else {
            word += c == '\\' ? unescape(line, i) : c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

struct BatchLine {
    size_t number;
    const Command *cmd;
    Args args;
    std::vector<std::string> words;
};

Failure on_line(size_t number, const Failure &f) {
    return Failure(f.name, "line " + std::to_string(number) + ": " + f.what(), f.exit_code,
                   f.hints);
}

// Commands that act on files themselves, or restart the library, would
// break the one load and one save of a batch.
bool fits_in_batch(const Command &cmd) {
    return (cmd.access == Access::kRead || cmd.access == Access::kWrite ||
            cmd.access == Access::kNone) &&
           cmd.path != "check" && cmd.path != "reset";
}

BatchLine parse_batch_line(size_t number, std::string_view text, bool json) {
    std::vector<std::string> tokens = split_line(text);
    std::vector<char *> argv = {const_cast<char *>("kelv")};
    for (auto &t : tokens) argv.push_back(t.data());
    Args args = parse_args(static_cast<int>(argv.size()), argv.data());
    const Command *cmd = find_command(args.words);
    if (!cmd) throw usage_error("no command '" + escaped(args.words[0]) + "'");
    if (!fits_in_batch(*cmd))
        throw usage_error("'" + std::string(cmd->path) + "' cannot run in a batch");
    check_options(*cmd, args, {});
    std::vector<std::string> words = command_words(*cmd, args);
    if (json) args.flags.insert("json");
    return BatchLine{number, cmd, std::move(args), std::move(words)};
}

std::vector<BatchLine> parse_batch(const std::string &text, bool json) {
    std::vector<BatchLine> lines;
    size_t number = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++number;
        try {
            if (split_line(line).empty()) continue;
            lines.push_back(parse_batch_line(number, line, json));
        } catch (const Failure &f) {
            throw on_line(number, f);
        }
    }
    return lines;
}

int run_batch(const Args &args) {
    std::string text;
    if (auto file = args.value("file"); file && *file != "-") {
        auto bytes = read_file(*file);
        if (!bytes) throw io_error(*file + ": no such file");
        text = std::move(*bytes);
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
        if (std::cin.bad()) throw io_error("standard input: read error");
    }
    std::vector<BatchLine> lines = parse_batch(text, args.flag("json"));
    Access access = Access::kRead;
    for (const auto &l : lines)
        if (l.cmd->access == Access::kWrite) access = Access::kWrite;
    return with_store(args, access, [&](Workspace &ws) {
        for (const auto &l : lines) {
            try {
                run_checked(*l.cmd, Session(l.args, ws, true), l.words);
            } catch (const Failure &f) {
                throw on_line(l.number, f);
            }
        }
    });
}

}  // namespace

const Command *find_command(const std::vector<std::string> &words) {
    const Command *best = nullptr;
    for (const auto &cmd : command_table())
        if (words_match(words, cmd.path) &&
            (!best || path_length(cmd.path) > path_length(best->path)))
            best = &cmd;
    return best;
}

int run_command(const Command &cmd, const Args &args) {
    check_options(cmd, args, kGlobalOptions);
    std::vector<std::string> words = command_words(cmd, args);
    if (cmd.access == Access::kBatch) return run_batch(args);
    if (cmd.access == Access::kNone) {
        Workspace ws("", Store::kRead, 0);
        Session s(args, ws);
        cmd.run(s, words);
        write_stdout(ws.out);
        return kExitOk;
    }
    return with_store(args, cmd.access,
                      [&](Workspace &ws) { run_checked(cmd, Session(args, ws), words); });
}

void write_stdout(std::string_view text) {
    // Straight to the descriptor: a failed write is reported once, here, and
    // leaves nothing buffered for the close to fail on again.
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw io_error(std::string("cannot write standard output: ") + std::strerror(errno));
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string close_stdout() {
    // Everything went out through write_stdout; what is left is the close,
    // which is where a file system reports a delayed write error.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF)
        return std::string("cannot write standard output: ") + std::strerror(errno);
    return "";
}

}  // namespace kelvcli
