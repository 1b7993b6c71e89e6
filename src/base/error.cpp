/*
 * Keeps one formatted error message and a list of warnings in process-wide storage, and exports
 * readers for both. set_error overwrites the message and hands its code back, so a caller can
 * report and return in one statement. Warnings are heap copies owned by the list, so a pointer
 * from kelv_warning lasts only until free_warnings runs.
 */
#include "base/error.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/text.h"

namespace kelv {
namespace {
char g_err[kErrSize];
char *g_warn[kMaxWarnings];
int32_t g_nwarn = 0;

// A name's index is its code negated: a new code needs its name at the matching place and the
// lower bound in kelv_error_name moved.
constexpr const char *k_error_names[] = {
    "OK",
    "ERR_NO_SUCH_KEY",
    "ERR_NO_SUCH_CONTAINER",
    "ERR_TYPE_MISMATCH",
    "ERR_NOT_ARMED",
    "ERR_NO_BACKEND",
    "ERR_SERIALIZE",
    "ERR_INVALID_ARG",
    "ERR_OOM",
    "ERR_BACKEND",
    "ERR_NO_SCHEMA",
};
}  // namespace

int32_t set_error(int32_t code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
    return code;
}

void clear_error() { g_err[0] = '\0'; }

void add_warning(const char *fmt, ...) {
    if (g_nwarn >= kMaxWarnings) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so a message of 600 bytes is stored as the 511
    // that fit before the NUL.
    size_t len = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;
    char *copy = text_copy_n(buf, len);
    if (!copy) return;
    g_warn[g_nwarn++] = copy;
}

void free_warnings() {
    for (int32_t i = 0; i < g_nwarn; ++i) {
        mem_free(g_warn[i]);
        g_warn[i] = nullptr;
    }
    g_nwarn = 0;
}

int32_t err_oom() { return set_error(ERR_OOM, "out of memory"); }
}  // namespace kelv

using namespace kelv;

KELV_EXPORT const char *kelv_error_name(int32_t code) {
    if (code > 0 || code < ERR_NO_SCHEMA) return "ERR_UNKNOWN";
    return k_error_names[-code];
}

KELV_EXPORT const char *kelv_last_error(void) { return g_err; }

KELV_EXPORT int32_t kelv_warning_count(void) { return g_nwarn; }

KELV_EXPORT const char *kelv_warning(int32_t index) {
    return index < 0 || index >= g_nwarn ? nullptr : g_warn[index];
}

KELV_EXPORT void kelv_warnings_clear(void) { free_warnings(); }
