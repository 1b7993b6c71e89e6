/*
 * Splits the command line in one pass into positional words, valued options and flags. takes_value
 * decides which options use up a value; any other name becomes a flag, known or not, and
 * option_names lets a caller inspect what was given. Misuse is thrown as a usage_error.
 */
#include "args.h"

#include <string_view>

#include "failure.h"

namespace kelvcli {

namespace {

bool takes_value(std::string_view name) {
    static const std::set<std::string_view> valued = {
        "dir", "scope", "container", "type", "key", "format", "metadata", "value", "file", "wait"};
    return valued.count(name) != 0;
}

}  // namespace

std::optional<std::string> Args::value(const std::string &name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::string Args::value_or(const std::string &name, const std::string &fallback) const {
    return value(name).value_or(fallback);
}

std::vector<std::string> Args::option_names() const {
    // Flags come first, then valued options, each group sorted by name rather than in command-line
    // order.
    std::vector<std::string> names(flags.begin(), flags.end());
    for (const auto &[name, v] : values) names.push_back(name);
    return names;
}

Args parse_args(int argc, char **argv) {
    Args args;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (options_done) {
            args.words.push_back(word);
        } else if (word == "--") {
            options_done = true;
        } else if (word == "-h") {
            args.flags.insert("help");
        } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            std::string name = word.substr(2);
            auto eq = name.find('=');
            // Splits at the first equals sign: --value=a=b stores "a=b", and --value= stores an
            // empty text.
            if (eq != std::string::npos) {
                std::string key = name.substr(0, eq);
                if (!takes_value(key)) throw usage_error("option --" + key + " takes no value");
                args.values[key] = name.substr(eq + 1);
            } else if (takes_value(name)) {
                if (i + 1 >= argc) throw usage_error("option --" + name + " needs a value");
                // Takes the next word whatever it looks like, so --key --help stores "--help" as
                // the key.
                args.values[name] = argv[++i];
            } else {
                args.flags.insert(name);
            }
        } else {
            args.words.push_back(word);
        }
    }
    return args;
}

}  // namespace kelvcli
