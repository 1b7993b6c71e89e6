// A settings manifest, then every row read and written by name with fuzzed
// JSON values. Input: the manifest, a NUL byte, then the values, each ended
// by a NUL byte (used in turn, row after row).
#include "fuzz_common.h"

namespace {
// Parts start with one empty string, so parts[0] exists even for empty input. Each zero byte opens
// a further part, so "m\0v\0" gives {"m", "v", ""}: a closing NUL leaves an empty last part.
std::vector<std::string> split_nul(const uint8_t *data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += (char)data[i];
    }
    return parts;
}

// What the harness itself reads from one manifest row, kept apart from the library's own parse so
// the two can be compared.
struct Row {
    std::string name, key, type, container;
    bool has_equals = false, stored_as_string = false, read_only = false, unresolved = false;
    bool roaming = false;
};

// A missing member and one that is not a string both give "", so a caller that must tell them from
// a real empty string passes present.
std::string member_str(yyjson_val *obj, const char *name, bool *present = nullptr) {
    yyjson_val *v = yyjson_obj_get(obj, name);
    if (present) *present = yyjson_is_str(v);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

// The rows as the manifest gives them (called only after a successful load).
std::vector<Row> rows_of(const std::string &manifest) {
    std::vector<Row> rows;
    yyjson_doc *doc = yyjson_read(manifest.data(), manifest.size(), 0);
    // The library has already accepted this text, so a parse failure here means the two disagree
    // on what JSON is.
    FZ_CHECK(doc, "a manifest that is not JSON was loaded");
    yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(doc), "settings");
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(arr, i, n, e) {
        Row r;
        r.name = member_str(e, "name");
        r.key = member_str(e, "key");
        r.type = member_str(e, "type");
        r.container = member_str(e, "container");
        // Only the presence of "equals" matters later, so its text is dropped.
        member_str(e, "equals", &r.has_equals);
        r.stored_as_string = member_str(e, "stored_as") == "string";
        r.read_only = yyjson_is_true(yyjson_obj_get(e, "read_only"));
        bool kind_present;
        std::string kind = member_str(e, "key_kind", &kind_present);
        // An absent key_kind counts as exact. Any other text, or a true "resisted", marks a row
        // whose reads and writes must both be refused.
        r.unresolved =
            yyjson_is_true(yyjson_obj_get(e, "resisted")) || (kind_present && kind != "exact");
        r.roaming = yyjson_is_true(yyjson_obj_get(e, "roaming"));
        rows.push_back(r);
    }
    // The rows hold copies of the texts, so the document can go before they are returned.
    yyjson_doc_free(doc);
    return rows;
}

// The numbers match the KELV_TYPE_* codes. stored_as wins over the type, so a bool row stored as a
// string gives 1, not 4; a type not named here counts as text.
int storage_kind(const Row &r) {
    if (r.stored_as_string) return 1;
    if (r.type == "bool") return 4;
    if (r.type == "i64" || r.type == "timespan_ms") return 2;
    if (r.type == "f64") return 3;
    return 1;
}

// Checks the shape of a kelv_setting_get_json result; returns its "value".
yyjson_val *check_get(yyjson_doc *doc, const Row &r) {
    // The returned value belongs to doc, so the caller frees doc only after its last use.
    yyjson_val *root = yyjson_doc_get_root(doc);
    FZ_CHECK(yyjson_obj_size(root) == 4, "setting object has %zu members", yyjson_obj_size(root));
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    const char *want[] = {"value", "source", "type", "scope"};
    for (const char *w : want) {
        // Walking the iterator, not looking names up, is what checks the member order.
        yyjson_val *k = yyjson_obj_iter_next(&it);
        FZ_CHECK(k && yyjson_equals_str(k, w), "member %s out of place", w);
    }
    FZ_CHECK(member_str(root, "type") == r.type, "type member");
    FZ_CHECK(member_str(root, "scope") == (r.roaming ? "roaming" : "local"), "scope member");
    return yyjson_obj_get(root, "value");
}

// Takes a row through find, read, write and read back. Rows can share a container and key, so an
// earlier row's write may already be stored here.
void exercise_row(const Row &r, int32_t index, const std::string &value) {
    FZ_CHECK(kelv_schema_find(r.name.c_str()) == index, "find of row %d", index);
    const char *got = kelv_setting_get_json(r.name.c_str());
    if (r.unresolved) {
        FZ_CHECK(!got, "unresolved row read");
        FZ_CHECK(kelv_setting_set_json(r.name.c_str(), value.c_str()) == KELV_ERR_INVALID_ARG,
                 "unresolved row written");
        return;
    }
    // NULL is accepted at this point: a value stored earlier under the same key may have a type
    // that this row refuses.
    if (got) {
        yyjson_doc *doc = yyjson_read(got, strlen(got), 0);
        FZ_CHECK(doc, "setting text is not JSON: %s", got);
        check_get(doc, r);
        yyjson_doc_free(doc);
    }
    std::string before[2] = {fz::dump(0), fz::dump(1)};
    int32_t rc = kelv_setting_set_json(r.name.c_str(), value.c_str());
    if (rc != 0) {
        FZ_CHECK(fz::dump(0) == before[0] && fz::dump(1) == before[1],
                 "a refused write changed the store");
        // The read-only refusal must win over the value's own faults: a value of the wrong JSON
        // type must not turn the code into a type mismatch.
        if (r.read_only) FZ_CHECK(rc == KELV_ERR_INVALID_ARG, "read-only row written");
        return;
    }
    FZ_CHECK(!r.read_only, "read-only row written");
    yyjson_doc *in = yyjson_read(value.data(), value.size(), 0);
    FZ_CHECK(in, "a value that is not JSON was stored");
    yyjson_val *v = yyjson_doc_get_root(in);
    const char *back = kelv_setting_get_json(r.name.c_str());
    // A bool row kept as text can be given a JSON string that does not read back as a boolean.
    // Only then may the read fail, and only with a message that begins "stored '".
    bool loose_bool = storage_kind(r) == 1 && r.type == "bool" && yyjson_is_str(v);
    if (!back) {
        FZ_CHECK(loose_bool && strncmp(kelv_last_error(), "stored '", 8) == 0,
                 "reading back a written setting failed");
        yyjson_doc_free(in);
        return;
    }
    yyjson_doc *doc = yyjson_read(back, strlen(back), 0);
    yyjson_val *out = check_get(doc, r);
    FZ_CHECK(member_str(yyjson_doc_get_root(doc), "source") == "stored", "source after a write");
    int kind = storage_kind(r);
    // An equals row reads as a boolean whatever was written, so only its type can be checked.
    // Numbers of an f64 row are compared by value, so 1 and 1.0 agree.
    if (r.has_equals)
        FZ_CHECK(yyjson_is_bool(out), "equals row reads as a boolean");
    else if (kind == 3)
        FZ_CHECK(yyjson_get_num(out) == yyjson_get_num(v), "f64 read back differs");
    else if (!loose_bool)
        FZ_CHECK(fz::same_json(out, v), "read back %s after writing %s", back, value.c_str());
    yyjson_doc_free(doc);
    yyjson_doc_free(in);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> parts = split_nul(data, size);
    fz::fresh_library();
    int32_t rc = kelv_schema_load(parts[0].c_str());
    if (rc != 0) {
        // A bad manifest may fail only with these two codes, and as the library was fresh, no rows
        // may be present afterwards.
        FZ_CHECK(rc == KELV_ERR_SERIALIZE || rc == KELV_ERR_INVALID_ARG,
                 "schema load failed with %d", rc);
        FZ_CHECK(kelv_schema_count() == 0, "a failed load left rows");
        fz::fresh_library();
        return 0;
    }
    std::vector<Row> rows = rows_of(parts[0]);
    FZ_CHECK((int32_t)rows.size() == kelv_schema_count(), "row count");
    size_t next = 1;
    for (int32_t i = 0; i < (int32_t)rows.size(); ++i) {
        FZ_CHECK(fz::opt(kelv_schema_name(i)) == rows[i].name, "name of row %d", i);
        FZ_CHECK(fz::opt(kelv_schema_key(i)) == rows[i].key, "key of row %d", i);
        const char *def = kelv_schema_default_json(i);
        FZ_CHECK(def && fz::same_json_text(def, def), "default of row %d is not JSON", i);
        // Part 0 is the manifest, so values start at 1. With three rows and parts {m, "5", ""},
        // the rows get "5", an empty text and then "null".
        std::string value = next < parts.size() ? parts[next++] : "null";
        exercise_row(rows[i], i, value);
    }
    // The schema is never persisted, so the round trip is handed a callback that loads it again.
    fz::roundtrip([&] { kelv_schema_load(parts[0].c_str()); });
    fz::fresh_library();
    return 0;
}
