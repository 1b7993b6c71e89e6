// UTF-8 validation, the argument checks every entry point applies, and
// text copies.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kelv {
constexpr size_t kMaxName = 65536;
constexpr size_t kMaxText = 16777216;

// 1 when the first `len` bytes are well-formed UTF-8 (RFC 3629), else 0.
int is_utf8(const char *s, long len);

// 0, or ERR_INVALID_ARG with "<what> is NULL", "<what> is empty",
// "<what> longer than N bytes" or "<what> is not valid UTF-8".
int32_t check_name(const char *s, const char *what);
// check_name, handing back the name's length when it is OK.
int32_t check_name_len(const char *s, const char *what, size_t *len);
int32_t check_text(const char *s, const char *what);

// Checks for texts of known length that come from JSON, where an escaped NUL
// can occur: name 1..65536 bytes, text 0..16777216 bytes, no NUL, UTF-8.
bool ok_name(const char *s, size_t len);
bool ok_text(const char *s, size_t len);
// The same checks for strings of a document json_read parsed: its reader
// refuses exactly the byte sequences is_utf8 refuses (a unit test
// holds it to that), so only the length and escaped NULs remain to check.
bool ok_parsed_name(const char *s, size_t len);
bool ok_parsed_text(const char *s, size_t len);

// Byte length of the longest prefix of s[0..len) that is at most `max` bytes
// and does not end inside a UTF-8 character.
size_t utf8_cut(const char *s, size_t len, size_t max);

// Heap copy of a text; NULL for NULL or when memory is short.
char *text_copy(const char *s);
// Heap copy of `len` bytes plus a NUL.
char *text_copy_n(const char *s, size_t len);
}  // namespace kelv
