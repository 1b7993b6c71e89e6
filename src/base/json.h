// yyjson through the library's allocator: the one way JSON is read and written.
#pragma once

#include <stddef.h>
#include <yyjson.h>

#include "base/alloc.h"

namespace kelv {
// Strict standard JSON (no flags). NULL on failure; err may be NULL.
inline yyjson_doc *json_read(const char *text, size_t len, yyjson_read_err *err = nullptr) {
    // Without YYJSON_READ_INSITU the reader never writes to the input.
    return yyjson_read_opts(const_cast<char *>(text), len, YYJSON_READ_NOFLAG, g_yy_alc, err);
}

inline yyjson_mut_doc *json_doc_new() { return yyjson_mut_doc_new(g_yy_alc); }

// Compact text of the document, allocated with mem_alloc; NULL on failure.
inline char *json_write(const yyjson_mut_doc *doc, size_t *len = nullptr) {
    return yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, g_yy_alc, len, nullptr);
}

// Compact text of one parsed value; NULL on failure.
inline char *json_write_val(const yyjson_val *val, size_t *len = nullptr) {
    return yyjson_val_write_opts(val, YYJSON_WRITE_NOFLAG, g_yy_alc, len, nullptr);
}

// Compact text of one value built outside a document; NULL on failure.
inline char *json_write_mut_val(const yyjson_mut_val *val, size_t *len = nullptr) {
    return yyjson_mut_val_write_opts(val, YYJSON_WRITE_NOFLAG, g_yy_alc, len, nullptr);
}

// Owners that free documents when they go out of scope.
struct DocGuard {
    yyjson_doc *doc;
    explicit DocGuard(yyjson_doc *d) : doc(d) {}
    ~DocGuard() { yyjson_doc_free(doc); }
    DocGuard(const DocGuard &) = delete;
    DocGuard &operator=(const DocGuard &) = delete;
};

struct MutDocGuard {
    yyjson_mut_doc *doc;
    explicit MutDocGuard(yyjson_mut_doc *d) : doc(d) {}
    ~MutDocGuard() { yyjson_mut_doc_free(doc); }
    MutDocGuard(const MutDocGuard &) = delete;
    MutDocGuard &operator=(const MutDocGuard &) = delete;
};
}  // namespace kelv
