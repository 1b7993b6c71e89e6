// Result codes, the last-error buffer and the warnings.
#pragma once

#include <stdint.h>

#include "kelv.h"

namespace kelv {
enum : int32_t {
    OK = KELV_OK,
    ERR_NO_SUCH_KEY = KELV_ERR_NO_SUCH_KEY,
    ERR_NO_SUCH_CONTAINER = KELV_ERR_NO_SUCH_CONTAINER,
    ERR_TYPE_MISMATCH = KELV_ERR_TYPE_MISMATCH,
    ERR_NOT_ARMED = KELV_ERR_NOT_ARMED,
    ERR_NO_BACKEND = KELV_ERR_NO_BACKEND,
    ERR_SERIALIZE = KELV_ERR_SERIALIZE,
    ERR_INVALID_ARG = KELV_ERR_INVALID_ARG,
    ERR_OOM = KELV_ERR_OOM,
    ERR_BACKEND = KELV_ERR_BACKEND,
    ERR_NO_SCHEMA = KELV_ERR_NO_SCHEMA,
};

constexpr int kErrSize = 1024;
constexpr int kMaxWarnings = 1000;

// Writes the formatted message into the last-error buffer; returns `code`.
int32_t set_error(int32_t code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void clear_error();
// The report of every allocation failure: ERR_OOM with "out of memory".
int32_t err_oom();
// Appends a warning (dropped silently when 1000 are stored or memory is short).
void add_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void free_warnings();
}  // namespace kelv
