// Result codes, the last-error buffer, warnings and the returned-text slot.
#pragma once

#include <stdint.h>

#include "kelv.h"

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
int32_t kelv_err(int32_t code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kelv_clear_err();
// Appends a warning (dropped silently when 1000 are stored or memory is short).
void kelv_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kelv_warnings_free();

// Heap copy of a text; NULL for NULL or when memory is short.
char *kelv_strdup(const char *s);
// Heap copy of `len` bytes plus a NUL.
char *kelv_strndup(const char *s, size_t len);

// The returned-text slot. kelv_ret adopts `owned` (freeing the previous
// text); kelv_ret_copy copies `s`, leaving the slot alone when `s` is NULL.
const char *kelv_ret(char *owned);
const char *kelv_ret_copy(const char *s);
void kelv_ret_free();
// A host may hand the text it got back last to a call whose change event
// then carries it; a read inside the callback would replace, and free, that
// text while the callback still looks at it. kelv_ret_hold takes the held
// text out of the slot for the callback's duration when `a` or `b` points
// into it (NULL otherwise); kelv_ret_restore puts it back, or frees it when
// the callback stored another text meanwhile.
char *kelv_ret_hold(const char *a, const char *b);
void kelv_ret_restore(char *held);
