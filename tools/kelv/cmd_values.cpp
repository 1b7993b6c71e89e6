// Typed values: get, set, rm, ls.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "commands.h"
#include "failure.h"

namespace kelvcli {

namespace {

// Reads, stores, removes and lists typed values, and registers the commands that do so. Reading
// goes through read_value, which asks the library for a key's type, calls the getter of that type
// and fills a Value that get and ls show as escaped text or JSON. Storing goes the other way: set
// picks the setter by --type and parses the text before calling it. The type switches here treat
// every code other than STR, I64 and F64 as bool, so a new library type needs its own case in each
// of them.
const char *type_name(int32_t type) {
    switch (type) {
        case KELV_TYPE_STR:
            return "str";
        case KELV_TYPE_I64:
            return "i64";
        case KELV_TYPE_F64:
            return "f64";
        default:
            return "bool";
    }
}

// Without a format or precision, to_chars gives the shortest text that reads back as the same
// double: 0.1 gives "0.1" and -1.5e3 gives "-1500". That form is far shorter than 64 characters,
// so the result needs no error check.
std::string format_double(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero, so the string has to end at res.ptr.
    return std::string(buf, res.ptr);
}

// One stored value, read through the getter of its type.
struct Value {
    // Decides which one of the fields below holds the value; the others keep their defaults.
    int32_t type = 0;
    std::string text;  // str
    int64_t i = 0;
    double f = 0;
    bool b = false;

    std::string display() const {
        switch (type) {
            case KELV_TYPE_STR:
                return text;
            case KELV_TYPE_I64:
                return std::to_string(i);
            case KELV_TYPE_F64:
                return format_double(f);
            default:
                return b ? "true" : "false";
        }
    }
    // Keeps the JSON type of the value: the i64 42 becomes the number 42, while the str "42" stays
    // a string.
    yyjson_mut_val *to_json(JsonDoc &doc) const {
        switch (type) {
            case KELV_TYPE_STR:
                return doc.str(text);
            case KELV_TYPE_I64:
                return doc.i64(i);
            case KELV_TYPE_F64:
                return doc.f64(f);
            default:
                return doc.boolean(b);
        }
    }
};

Value read_value(int32_t scope, const std::string &container, const std::string &key) {
    Value v;
    v.type = kelv_type_of(scope, container.c_str(), key.c_str());
    // A failure has to stop here, because the switch below would send an error code to its default
    // branch and read the key as a bool.
    lib_check(v.type);
    const char *c = container.c_str(), *k = key.c_str();
    switch (v.type) {
        case KELV_TYPE_STR: {
            const char *out = nullptr;
            lib_check(kelv_get_str(scope, c, k, &out));
            // The library may replace the returned text on its next call, so the Value keeps its
            // own copy.
            v.text = copy_text(out);
            break;
        }
        case KELV_TYPE_I64:
            lib_check(kelv_get_i64(scope, c, k, &v.i));
            break;
        case KELV_TYPE_F64:
            lib_check(kelv_get_f64(scope, c, k, &v.f));
            break;
        default: {
            // The getter writes an int32_t, so it needs a local of that type; any nonzero result
            // counts as true.
            int32_t b = 0;
            lib_check(kelv_get_bool(scope, c, k, &b));
            v.b = b != 0;
        }
    }
    return v;
}

// Matches the whole text and its case, so "TRUE" is refused, and so is "true" followed by a
// newline, as a file read with --file may hold.
bool parse_bool(const std::string &text) {
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    throw usage_error("value must be true or false for --type bool, not '" + escaped(text) + "'");
}

void cmd_get(Session &s, const std::vector<std::string> &w) {
    int32_t scope = s.scope();
    std::string container = s.container();
    Value v = read_value(scope, container, w[0]);
    // The string made by display() lives until the end of this statement, long enough for the view
    // that row takes of it.
    if (!s.json()) return s.row({v.display()});
    JsonDoc doc;
    auto *o = doc.object();
    doc.put(o, "scope", doc.str(scope_name(scope)));
    doc.put(o, "container", doc.str(container));
    doc.put(o, "key", doc.str(w[0]));
    doc.put(o, "type", doc.str(type_name(v.type)));
    doc.put(o, "value", v.to_json(doc));
    s.emit(doc, o);
}

void cmd_set(Session &s, const std::vector<std::string> &w) {
    int32_t scope = s.scope();
    std::string container = s.container(), type = s.args.value_or("type", "str");
    // Both pointers look into container and w[0], which must stay unchanged until the setter has
    // returned.
    const char *c = container.c_str(), *k = w[0].c_str();
    // Index 1 is the word after KEY; it may be absent when --value or --file supplies the text.
    const std::string value = value_input(s, w, 1);
    // Each parser runs while the setter's arguments are evaluated, so text it refuses throws
    // before the library is called and the stored value stays as it was.
    if (type == "str")
        lib_check(kelv_set_str(scope, c, k, value.c_str()));
    else if (type == "i64")
        lib_check(kelv_set_i64(scope, c, k, parse_i64(value, "value")));
    else if (type == "f64")
        lib_check(kelv_set_f64(scope, c, k, parse_f64(value)));
    else if (type == "bool")
        lib_check(kelv_set_bool(scope, c, k, parse_bool(value)));
    else
        throw usage_error("--type must be str, i64, f64 or bool, not '" + escaped(type) + "'");
}

void cmd_rm(Session &s, const std::vector<std::string> &w) {
    std::string container = s.container();
    lib_check(kelv_remove(s.scope(), container.c_str(), w[0].c_str()));
}

// Copies each name before asking for the next, so callers can make other library calls while they
// walk the list. A count of zero or less gives an empty list.
std::vector<std::string> container_names(int32_t scope) {
    std::vector<std::string> names;
    int32_t n = kelv_container_count(scope);
    for (int32_t i = 0; i < n; ++i) names.push_back(copy_text(kelv_container_at(scope, i)));
    return names;
}

std::vector<std::string> key_names(int32_t scope, const std::string &container) {
    std::vector<std::string> keys;
    int32_t n = kelv_key_count(scope, container.c_str());
    lib_check(n);
    for (int32_t i = 0; i < n; ++i)
        keys.push_back(copy_text(kelv_key_at(scope, container.c_str(), i)));
    return keys;
}

void list_containers(Session &s) {
    JsonDoc doc;
    auto *root = doc.object();
    // Checks all requested scopes before the first row, so one that failed to load refuses the
    // whole listing rather than leaving it half printed.
    for (int32_t scope : s.scopes()) s.need(scope);
    for (int32_t scope : s.scopes()) {
        auto *arr = doc.array();
        for (const auto &name : container_names(scope)) {
            int32_t keys = kelv_key_count(scope, name.c_str());
            if (!s.json())
                s.row({scope_name(scope), name,
                       std::to_string(keys) + (keys == 1 ? " key" : " keys")});
            // The JSON tree is built in text mode too, but only emitted with --json.
            auto *o = doc.object();
            doc.put(o, "container", doc.str(name));
            doc.put(o, "keys", doc.i64(keys));
            doc.push(arr, o);
        }
        // A scope without containers still gets its entry, as an empty array:
        // {"local":[{"container":"settings","keys":2}],"roaming":[]}.
        doc.put(root, scope_name(scope), arr);
    }
    if (s.json()) s.emit(doc, root);
}

void list_keys(Session &s, const std::string &container) {
    int32_t scope = s.scope();
    s.need(scope);
    auto names = container_names(scope);
    // Looks the name up first, so that an unknown container fails with the not-found exit code
    // under a name of its own.
    if (std::find(names.begin(), names.end(), container) == names.end())
        throw Failure(
            "ERR_NO_SUCH_CONTAINER",
            std::string(scope_name(scope)) + " has no container '" + escaped(container) + "'",
            kExitNotFound);
    JsonDoc doc;
    auto *arr = doc.array();
    // key_names has copied all keys before the first read_value, whose library calls could
    // otherwise replace a key's text.
    for (const auto &key : key_names(scope, container)) {
        Value v = read_value(scope, container, key);
        if (!s.json()) s.row({key, type_name(v.type), v.display()});
        auto *o = doc.object();
        doc.put(o, "key", doc.str(key));
        doc.put(o, "type", doc.str(type_name(v.type)));
        doc.put(o, "value", v.to_json(doc));
        doc.push(arr, o);
    }
    if (s.json()) s.emit(doc, arr);
}

// Without --scope, the first form covers both scopes but the second only the local one.
void cmd_ls(Session &s, const std::vector<std::string> &w) {
    if (w.empty()) return list_containers(s);
    list_keys(s, w[0]);
}

}  // namespace

void add_value_commands(std::vector<Command> &t) {
    // cmd_get uses w[0] without a check, so the minimum of one word must stay; cmd_set and cmd_rm
    // rely on theirs in the same way.
    t.push_back({"get",
                 "[--scope S] [--container C] KEY",
                 "print a value",
                 "Prints the value stored under KEY in container C (default \"settings\") of "
                 "scope S (default local), escaped as in every listing (\\\\, \\t, \\n, \\r, "
                 "\\xHH). Exits 1 when there is no such key. With --json: the exact value in "
                 "{\"scope\",\"container\",\"key\",\"type\",\"value\"}.",
                 Access::kRead,
                 Needs::kScope,
                 {"scope", "container"},
                 1,
                 1,
                 cmd_get});
    // The handler only changes the loaded store; kWrite stands for the lock, load, save and commit
    // around it. The second word is optional because the value can come from an option.
    t.push_back({"set",
                 "[--scope S] [--container C] [--type T] KEY (VALUE | --value TEXT | --file PATH)",
                 "store a value",
                 "Stores VALUE under KEY, replacing any value of any type. VALUE - reads standard "
                 "input; --file PATH reads a file (- for standard input), byte for byte, trailing "
                 "newline included; --value TEXT takes TEXT as it is (--value - stores a dash). "
                 "T is str (default), i64 (a decimal 64-bit integer: digits with an optional "
                 "leading -), f64 (a finite decimal number such as -1.5e3) or bool (true, false, "
                 "1 or 0).",
                 Access::kWrite,
                 Needs::kScope,
                 {"scope", "container", "type", "value", "file"},
                 1,
                 2,
                 cmd_set});
    t.push_back({"rm",
                 "[--scope S] [--container C] KEY",
                 "remove a value",
                 "Removes the value under KEY; a container left empty goes too.",
                 Access::kWrite,
                 Needs::kScope,
                 {"scope", "container"},
                 1,
                 1,
                 cmd_rm});
    t.push_back({"ls",
                 "[--scope S] [CONTAINER]",
                 "list containers, or the keys of one",
                 "Without CONTAINER: the containers of both scopes (or of scope S) with their "
                 "key counts. With CONTAINER: its keys, types and values in scope S (default "
                 "local), in insertion order; exits 1 when the container does not exist.",
                 Access::kRead,
                 Needs::kNothing,  // each listing needs only the scopes it shows
                 {"scope"},
                 0,
                 1,
                 cmd_ls});
}

}  // namespace kelvcli
