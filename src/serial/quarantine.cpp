// Quarantine entries made while reading a blob. Every path is cut on a UTF-8
// character boundary so that the blob holding it can always be written back.
#include <stdio.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "serial/serial.h"

namespace kelv {
namespace {
constexpr size_t kPathSize = 300;
constexpr size_t kKeyCut = 250;
constexpr size_t kPartCut = 120;

int cut(json_str s, size_t max) { return (int)utf8_cut(s.ptr, s.len, max); }

// A fragment whose entry cannot be stored whole would be lost at the next
// save, so running out of memory here fails the read instead.
int32_t append(scope_rec *s, const char *path, const char *why, yyjson_val *raw_val) {
    char *raw = nullptr;
    if (raw_val && !(raw = json_write_val(raw_val))) return ERR_OOM;
    // Room first, so that quar_add cannot drop the entry.
    if (quar_reserve(s) != OK) {
        mem_free(raw);
        return ERR_OOM;
    }
    quar_add(s, path, why, raw);
    const quar_entry &e = s->quar[s->nquar - 1];
    return e.path && e.why ? OK : ERR_OOM;
}
}  // namespace

int32_t quar(scope_rec *s, const char *section, json_str key, const char *why, yyjson_val *val) {
    char path[kPathSize];
    snprintf(path, sizeof path, "%s/%.*s", section, cut(key, kKeyCut), key.ptr);
    return append(s, path, why, val);
}

int32_t quar2(scope_rec *s, const char *section, json_str outer, json_str inner, const char *why,
              yyjson_val *val) {
    char path[kPathSize];
    snprintf(path, sizeof path, "%s/%.*s/%.*s", section, cut(outer, kPartCut), outer.ptr,
             cut(inner, kPartCut), inner.ptr);
    return append(s, path, why, val);
}

int32_t quar_restore(scope_rec *s, const char *path, const char *why, yyjson_val *raw) {
    return append(s, path, why, raw);
}
}  // namespace kelv
