#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "kelv.hpp"

namespace kelvcli {

Failure lib_failure(int32_t rc) { return Failure(kelv_error_name(rc), kelv_last_error()); }

void lib_check(int32_t rc) {
    if (rc < 0) throw lib_failure(rc);
}

std::string lib_text(const char *result) {
    if (!result) throw lib_failure(kelv::detail::code_of_text_failure(kelv_last_error()));
    return result;
}

const char *scope_name(int32_t scope) { return scope == 0 ? "local" : "roaming"; }

int64_t parse_i64(const std::string &text, const char *what) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw usage_error(std::string(what) + " must be a 64-bit integer, not '" + text + "'");
    return v;
}

int32_t Session::scope(int32_t fallback) const {
    auto s = args.value("scope");
    if (!s) return fallback;
    if (*s == "local" || *s == "0") return 0;
    if (*s == "roaming" || *s == "1") return 1;
    throw usage_error("--scope must be local or roaming, not '" + *s + "'");
}

std::vector<int32_t> Session::scopes() const {
    if (args.value("scope")) return {scope()};
    return {0, 1};
}

void Session::line(std::string_view text) const { std::cout << text << '\n'; }

void Session::emit(const JsonDoc &doc, yyjson_mut_val *root) const {
    std::cout << doc.write(root, !json()) << '\n';
}

void Session::emit_json_text(std::string_view text) const {
    std::cout << (json() ? std::string(text) : pretty_json(text)) << '\n';
}

const std::vector<Command> &command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> t;
        add_value_commands(t);
        add_record_commands(t);
        add_store_commands(t);
        add_schema_commands(t);
        return t;
    }();
    return table;
}

}  // namespace kelvcli
