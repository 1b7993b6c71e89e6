// Command-line words split into positional words and --options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvcli {

struct Args {
    std::vector<std::string> words;             // positional words, in order
    std::map<std::string, std::string> values;  // --name VALUE / --name=VALUE
    std::set<std::string> flags;                // --name

    bool flag(const std::string &name) const { return flags.count(name) != 0; }
    std::optional<std::string> value(const std::string &name) const;
    std::string value_or(const std::string &name, const std::string &fallback) const;
    // Every option given, flags and valued ones alike.
    std::vector<std::string> option_names() const;
};

// Options that take a value; every other --word is a flag. Only words that
// start with "--" (and "-h") are options, so "-5" stays a positional number.
// "--" ends the options. Throws a usage failure for a value option given last.
Args parse_args(int argc, char **argv);

}  // namespace kelvcli
