// Scope blobs: writing a scope as JSON text, reading one into a staging scope,
// and the quarantine of fragments that could not be read.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <yyjson.h>

#include "model/scope.h"

namespace kelv {
constexpr const char *kBlobFormat = "quintrel-item-store";
constexpr int64_t kBlobVersion = 1;

// Blob text of the scope record `s`, which is scope number `scope`
// (NUL-terminated, allocated with mem_alloc, the caller frees it), its
// length stored through `len` when given. NULL when memory ran out, so that no blob that lost a
// member is ever handed out. A preserved text that does not parse is written as null.
// Changes nothing in the record but the length it keeps to size the next blob.
char *scope_to_json(scope_rec *s, int32_t scope, size_t *len);

// Reads a blob of `len` bytes into the empty staging scope. 0, ERR_SERIALIZE
// when the blob is refused as a whole, ERR_OOM when memory ran out; the last
// error is set on failure. Fires nothing.
int32_t scope_from_json(scope_rec *staging, int32_t scope, const char *text, size_t len);

// Key text of a JSON object member or string, with its length.
struct json_str {
    const char *ptr;
    size_t len;
};

// Appends a quarantine entry with the path "<section>/<key>" (the key cut to
// at most 250 bytes on a character boundary) and `val` as compact JSON.
// OK, or ERR_OOM when memory ran out (the entry may then be incomplete); no
// message.
int32_t quar(scope_rec *s, const char *section, json_str key, const char *why, yyjson_val *val);
// The same with the path "<section>/<outer>/<inner>", each part cut to at
// most 120 bytes.
int32_t quar2(scope_rec *s, const char *section, json_str outer, json_str inner, const char *why,
              yyjson_val *val);
// Appends a restored entry as it stands: OK, or ERR_OOM when memory ran out.
int32_t quar_restore(scope_rec *s, const char *path, const char *why, yyjson_val *raw);
}  // namespace kelv
