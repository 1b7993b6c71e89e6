// Building kelv's --json output and re-indenting JSON for reading.
#pragma once

#include <yyjson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvcli {

// One mutable JSON document; every text put in is copied.
class JsonDoc {
  public:
    JsonDoc();
    ~JsonDoc();
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;

    yyjson_mut_val *object();
    yyjson_mut_val *array();
    yyjson_mut_val *str(std::string_view text);
    yyjson_mut_val *str_or_null(const char *text);
    yyjson_mut_val *i64(int64_t v);
    yyjson_mut_val *f64(double v);
    yyjson_mut_val *boolean(bool v);
    yyjson_mut_val *null();
    // Parses JSON text (from the library) into this document.
    yyjson_mut_val *parsed(std::string_view json);

    void put(yyjson_mut_val *obj, std::string_view key, yyjson_mut_val *val);
    void push(yyjson_mut_val *arr, yyjson_mut_val *val) { yyjson_mut_arr_append(arr, val); }

    std::string write(yyjson_mut_val *root, bool pretty) const;

  private:
    yyjson_mut_doc *doc_;
};

// The JSON text re-indented with two spaces; the text itself when it does not parse.
std::string pretty_json(std::string_view json);

}  // namespace kelvcli
