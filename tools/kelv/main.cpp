// kelv: a command-line host of the item store. It keeps the two scope blobs
// as files in a store directory and runs one command per invocation (or a
// batch of them): take the lock, load, run, save (for commands that change
// the store), and only then print.
#include <cstring>
#include <iostream>
#include <new>

#include "commands.h"
#include "failure.h"
#include "runner.h"

using namespace kelvcli;

namespace {

int run(int argc, char **argv) {
    Args args = parse_args(argc, argv);
    const auto &words = args.words;
    if (args.flag("version") && words.empty()) {
        if (!args.flag("json")) {
            write_stdout(std::string("kelv ") + kelv_version() + "\n");
        } else {
            JsonDoc doc;
            auto *o = doc.object();
            doc.put(o, "version", doc.str(kelv_version()));
            write_stdout(doc.write(o, false) + "\n");
        }
        return kExitOk;
    }
    if (words.empty() || words[0] == "help") {
        std::vector<std::string> topic(words.empty() ? words.begin() : words.begin() + 1,
                                       words.end());
        if (const Command *cmd = topic.empty() ? nullptr : find_command(topic)) {
            print_command_help(*cmd);
        } else if (topic.empty() || !print_group_help(topic)) {
            print_overview_help();
            if (!topic.empty()) throw usage_error("no command '" + escaped(topic[0]) + "'");
        }
        return words.empty() && !args.flag("help") ? kExitUsage : kExitOk;
    }
    const Command *cmd = find_command(words);
    if (!cmd) {
        if (!print_group_help(words)) throw usage_error("no command '" + escaped(words[0]) + "'");
        if (args.flag("help")) return kExitOk;
        throw usage_error("'" + escaped(words[0]) + "' needs one of the commands above");
    }
    if (args.flag("help")) {
        print_command_help(*cmd);
        return kExitOk;
    }
    return run_command(*cmd, args);
}

// --json asks for errors as JSON too; it is looked for before the words are
// parsed, so that a usage error is reported the same way.
bool wants_json(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

void report(const Failure &f, bool json) {
    if (!json) {
        std::cerr << "kelv: " << f.name << ": " << f.what() << '\n';
        for (const auto &hint : f.hints) std::cerr << "kelv: " << hint << '\n';
        return;
    }
    try {
        JsonDoc doc;
        auto *o = doc.object(), *e = doc.object(), *hints = doc.array();
        doc.put(e, "name", doc.str(f.name));
        doc.put(e, "message", doc.str(f.what()));
        doc.put(e, "exit", doc.i64(f.exit_code));
        for (const auto &hint : f.hints) doc.push(hints, doc.str(hint));
        doc.put(e, "hints", hints);
        doc.put(o, "error", e);
        std::cerr << doc.write(o, false) << '\n';
    } catch (const std::bad_alloc &) {
        std::cerr << "{\"error\":{\"name\":\"ERR_OOM\",\"message\":\"out of memory\"}}\n";
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool json = wants_json(argc, argv);
    int code;
    try {
        code = run(argc, argv);
    } catch (const Failure &f) {
        report(f, json);
        code = f.exit_code;
    } catch (const std::bad_alloc &) {
        report(Failure("ERR_OOM", "out of memory"), json);
        code = kExitFailure;
    } catch (const std::exception &e) {
        report(io_error(e.what()), json);
        code = kExitIo;
    }
    kelv_shutdown();
    std::string lost = close_stdout();
    if (!lost.empty()) {
        report(io_error(lost), json);
        if (code == kExitOk) code = kExitIo;
    }
    return code;
}
