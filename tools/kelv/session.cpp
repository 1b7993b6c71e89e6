/*
 * Turns command words and options into typed values, library and store errors into Failures with
 * kelv's own wording and exit codes, and results into text. A failing library call passes through
 * lib_check or lib_text to lib_failure, which rewords the library's last message. The Session
 * output methods append to ws.out as tab-separated rows or JSON, so nothing is printed here. need
 * and unreadable_failure report what Store::load recorded for each scope, so the store has to be
 * loaded before they can say anything useful. command_table gathers the commands that the four add
 * functions register.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "failure.h"
#include "kelv.hpp"

namespace kelvcli {

namespace {

// Codes not listed end as kExitFailure, so a new library error needs a case here only if scripts
// must tell it apart.
int exit_code_of(int32_t rc) {
    switch (rc) {
        case KELV_ERR_NO_SUCH_KEY:
        case KELV_ERR_NO_SUCH_CONTAINER:
            return kExitNotFound;
        case KELV_ERR_INVALID_ARG:
            return kExitUsage;
        case KELV_ERR_BACKEND:
            return kExitIo;
        default:
            return kExitFailure;
    }
}

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The library words some messages for the program that calls it ("call
// kelv_..."); kelv's user gets the kelv way to do it instead.
std::string user_words(std::string message) {
    if (starts_with(message, "no schema"))
        return "no schema is loaded; load one with 'kelv schema load FILE'";
    for (const char *scope : {"local", "roaming"})
        if (starts_with(message, std::string(scope) + " store failed to load"))
            return std::string(scope) + ".json failed to load; nothing is saved until it is " +
                   "recovered ('kelv recover') or reset ('kelv reset --yes --scope " + scope + "')";
    // Everything from the advice onward goes: "bad value: call kelv_x first" becomes "bad value".
    auto call = message.find(": call kelv_");
    if (call != std::string::npos) message.erase(call);
    // The file store names what failed; without it the backend's words say
    // only that it did.
    for (const auto &[library, user] :
         {std::pair<std::string, std::string>{"backend load failed", "could not be read"},
          {"backend save failed", "could not be saved"}}) {
        auto at = message.find(library);
        // Keeps what precedes the phrase and drops what follows it: "local: backend load failed
        // (5)" becomes "local: could not be read".
        if (at != std::string::npos) message = message.substr(0, at) + user;
    }
    return message;
}

// A decimal number: [-]digits[.digits][(e|E)[+|-]digits], or with the digits
// only after the point (".5"), never before it alone ("1."). strtod alone would also take spaces,
// "+", hex and "inf".
bool is_decimal_number(std::string_view t) {
    size_t i = 0;
    // Advances the shared index i over a run of digits and tells whether there was at least one.
    auto digits = [&] {
        size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    bool whole = digits();
    bool fraction = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        fraction = digits();
        if (!fraction) return false;
    }
    if (!whole && !fraction) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Leftover text refuses the number: "0x10" stops at the x with i at 1 of 4.
    return i == t.size();
}

}  // namespace

// Call this before any other library call that may fail, since it reads the library's last error,
// which a later failure replaces.
Failure lib_failure(int32_t rc) {
    return Failure(kelv_error_name(rc), user_words(kelv_last_error()), exit_code_of(rc));
}

// Only negative results are failures; zero and positive ones pass, so callers can still use them
// as answers.
void lib_check(int32_t rc) {
    if (rc < 0) throw lib_failure(rc);
}

// A null result carries no code, so the code is worked out from the last error message.
std::string lib_text(const char *result) {
    if (!result) throw lib_failure(kelv::detail::code_of_text_failure(kelv_last_error()));
    return result;
}

const char *scope_name(int32_t scope) { return scope == 0 ? "local" : "roaming"; }

// The shape is checked before converting because strtoll would skip leading spaces, take a "+" and
// stop quietly at trailing text. Thus "-12" passes, while "", "-", "+5" and "5x" are refused.
int64_t parse_i64(const std::string &text, const char *what) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would refuse a good number.
    errno = 0;
    long long v = plain ? std::strtoll(text.c_str(), nullptr, 10) : 0;
    if (!plain || errno == ERANGE)
        throw usage_error(std::string(what) + " must be a decimal 64-bit integer, not '" +
                          escaped(text) + "'");
    return v;
}

double parse_f64(const std::string &text) {
    errno = 0;
    // ERANGE alone does not refuse a value: "1e400" gives infinity and "1e-400" gives zero, both
    // refused below, but a tiny nonzero result such as that of "1e-310" is kept.
    double v = is_decimal_number(text) ? std::strtod(text.c_str(), nullptr) : 0;
    if (!is_decimal_number(text))
        throw usage_error("value must be a decimal number for --type f64, not '" + escaped(text) +
                          "'");
    // Underflow to zero or overflow to infinity would store another number.
    if (errno == ERANGE && (v == 0 || std::isinf(v)))
        throw usage_error("value " + text + " is out of the range of a double");
    return v;
}

// Makes text fit on one line and in one tab-separated field. Backslashes are doubled so that a
// real tab, shown as \t, differs from a typed backslash and t, shown as \\t.
std::string escaped(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could be
        // negative, pass the c < 0x20 test and come out as hex escapes.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f)
            out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
        else
            out += ch;
    }
    return out;
}

std::string read_input(const Session &s, const std::string &name) {
    if (name == "-") {
        // The batch commands come from the same stream, so reading it here would swallow the ones
        // still to run.
        if (s.in_batch)
            throw usage_error("'-' reads standard input, which holds the batch; use --file PATH");
        std::string text(std::istreambuf_iterator<char>(std::cin), {});
        if (std::cin.bad()) throw io_error("standard input: read error");
        return text;
    }
    auto text = read_file(name);
    if (!text) throw io_error(name + ": no such file");
    return *text;
}

std::string value_input(const Session &s, const std::vector<std::string> &words, size_t at) {
    auto value = s.args.value("value");
    auto file = s.args.value("file");
    // Counts the sources, so both none and two are refused. Once the count is 1 and neither option
    // is set, words[at] must exist, which makes the last line's index valid.
    int given = (words.size() > at) + bool(value) + bool(file);
    if (given != 1) throw usage_error("give the value once: VALUE, --value TEXT or --file PATH");
    if (value) return *value;
    if (file) return read_input(s, *file);
    // Only the positional word and --file treat "-" as standard input; --value - stores a dash.
    return words[at] == "-" ? read_input(s, "-") : words[at];
}

// scopes must not be empty: the first one supplies the message, the error name and the exit code,
// and further scopes add only hints.
Failure unreadable_failure(const Session &s, const std::vector<int32_t> &scopes) {
    const ScopeLoad &first = s.store.scope_load(scopes[0]);
    std::vector<std::string> hints;
    // A damaged or missing record is not a matter of one scope, so this returns before the hints
    // that recover or reset a single scope.
    if (record_needs_rebuild(first.fs_code)) {
        Failure f = store_failure(first.fs_code, first.why);
        f.hints = {
            "kelv.current, which names the blob files, cannot be read; the blob files "
            "are left as they are and nothing is saved until it is repaired",
            kRebuildHint, "'kelv check' reports the state of the store"};
        return f;
    }
    for (int32_t scope : scopes) {
        std::string name = scope_name(scope);
        if (scope != scopes[0]) hints.push_back(s.store.scope_load(scope).why);
        hints.push_back(name + " is left as it is; nothing is saved until it is dealt with:");
        hints.push_back("  'kelv recover' puts back the backup of " + name +
                        " if it passes the check (the unreadable file is kept)");
        hints.push_back("  'kelv reset --yes --scope " + name + "' starts " + name +
                        " empty (the unreadable file is kept)");
    }
    hints.push_back("'kelv check' reports the state of the store");
    // A nonzero fs_code means the file store could not read the blob; zero means the library
    // refused its content, reported as ERR_SERIALIZE.
    if (first.fs_code != 0) {
        Failure f = store_failure(first.fs_code, first.why);
        f.hints = hints;
        return f;
    }
    return Failure("ERR_SERIALIZE", first.why, kExitUnreadable, hints);
}

void Session::need(int32_t scope) const {
    if (load_failed(scope)) throw unreadable_failure(*this, {scope});
}

// The fallback applies only when --scope is absent; a misspelt scope is an error, so a command
// never acts on the wrong one.
int32_t Session::scope(int32_t fallback) const {
    auto s = args.value("scope");
    if (!s) return fallback;
    if (*s == "local" || *s == "0") return 0;
    if (*s == "roaming" || *s == "1") return 1;
    throw usage_error("--scope must be local or roaming, not '" + escaped(*s) + "'");
}

std::vector<int32_t> Session::scopes() const {
    if (args.value("scope")) return {scope()};
    return {0, 1};
}

void Session::line(std::string_view text) const {
    ws.out += text;
    ws.out += '\n';
}

// Fields are escaped before joining, so the tabs and the newline in the output are always
// separators, never data.
void Session::row(std::initializer_list<std::string_view> fields) const {
    bool first = true;
    for (auto f : fields) {
        if (!first) ws.out += '\t';
        ws.out += escaped(f);
        first = false;
    }
    ws.out += '\n';
}

// Plain output is a row of one escaped field; JSON output gets the raw text, as the document does
// its own quoting.
void Session::result(std::string_view name, std::string_view text) const {
    if (!json()) return row({text});
    JsonDoc doc;
    auto *o = doc.object();
    doc.put(o, name, doc.str(text));
    emit(doc, o);
}

void Session::emit(const JsonDoc &doc, yyjson_mut_val *root) const {
    line(doc.write(root, !json()));
}

void Session::emit_json_text(std::string_view text) const {
    line(json() ? std::string(text) : pretty_json(text));
}

// Built once, on the first call, and const afterwards, so pointers to its entries stay valid for
// the rest of the run.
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
