/*
 * Wraps yyjson to build output and to re-indent existing JSON text. Values are allocated inside
 * one document, joined with put and push, and turned into text by write; they belong to that
 * document and die with it. Running out of memory surfaces as std::bad_alloc.
 */
#include "json_out.h"

#include <cstdlib>
#include <new>

#include "failure.h"

namespace kelvcli {

namespace {

// Turns yyjson's null result for a failed allocation into an exception, so callers need not check
// each value.
template <typename T>
T *must(T *p) {
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

JsonDoc::JsonDoc() : doc_(must(yyjson_mut_doc_new(nullptr))) {}
JsonDoc::~JsonDoc() { yyjson_mut_doc_free(doc_); }

yyjson_mut_val *JsonDoc::object() { return must(yyjson_mut_obj(doc_)); }
yyjson_mut_val *JsonDoc::array() { return must(yyjson_mut_arr(doc_)); }
yyjson_mut_val *JsonDoc::str(std::string_view text) {
    return must(yyjson_mut_strncpy(doc_, text.data(), text.size()));
}
yyjson_mut_val *JsonDoc::str_or_null(const char *text) { return text ? str(text) : null(); }
yyjson_mut_val *JsonDoc::i64(int64_t v) { return must(yyjson_mut_sint(doc_, v)); }
yyjson_mut_val *JsonDoc::f64(double v) { return must(yyjson_mut_real(doc_, v)); }
yyjson_mut_val *JsonDoc::boolean(bool v) { return must(yyjson_mut_bool(doc_, v)); }
yyjson_mut_val *JsonDoc::null() { return must(yyjson_mut_null(doc_)); }

yyjson_mut_val *JsonDoc::parsed(std::string_view json) {
    yyjson_doc *in = yyjson_read(json.data(), json.size(), 0);
    // Text that does not parse becomes a JSON null rather than an error.
    if (!in) return null();
    yyjson_mut_val *v = yyjson_val_mut_copy(doc_, yyjson_doc_get_root(in));
    yyjson_doc_free(in);
    // Checked only after `in` is freed, so a failed copy does not leak it.
    return must(v);
}

// The key is copied, so a temporary will do. A repeated key is added again, not replaced.
void JsonDoc::put(yyjson_mut_val *obj, std::string_view key, yyjson_mut_val *val) {
    if (!yyjson_mut_obj_add(obj, str(key), val)) throw std::bad_alloc();
}

std::string JsonDoc::write(yyjson_mut_val *root, bool pretty) const {
    yyjson_write_flag flags = pretty ? YYJSON_WRITE_PRETTY_TWO_SPACES : YYJSON_WRITE_NOFLAG;
    size_t len = 0;
    char *text = yyjson_mut_val_write(root, flags, &len);
    if (!text) throw std::bad_alloc();
    std::string out(text, len);
    // yyjson allocates with malloc when given no allocator, so free releases the text.
    std::free(text);
    return out;
}

std::string pretty_json(std::string_view json) {
    yyjson_doc *in = yyjson_read(json.data(), json.size(), 0);
    if (!in) return std::string(json);
    size_t len = 0;
    char *text = yyjson_write(in, YYJSON_WRITE_PRETTY_TWO_SPACES, &len);
    yyjson_doc_free(in);
    if (!text) throw std::bad_alloc();
    std::string out(text, len);
    std::free(text);
    return out;
}

}  // namespace kelvcli
