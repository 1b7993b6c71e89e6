/*
 * Validates UTF-8, applies the length and NUL limits for names and texts, and makes heap copies.
 * The check_ functions take C strings from callers and set an error message, while the ok_
 * functions take a known length and only answer yes or no. Both kinds, apart from the ok_parsed_
 * pair, end in is_utf8, which tries a word-wise ASCII test before it decodes anything.
 */
#include "base/text.h"

#include <string.h>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"

namespace kelv {
namespace {
inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether every byte of s[0..len) is ASCII, as most names are. Read in
// words, the last overlapping the one before, never past the end: a short
// name costs a few instructions, where a lookup can least afford them.
bool all_ascii(const unsigned char *s, long len) {
    // The strict bound leaves the tail to the final load: for len 20 the words start at 0, 8 and
    // 12, for len 8 only at 0.
    if (len >= 8) {
        for (long i = 0; i + 8 < len; i += 8)
            if (load_u64(s + i) & kHighBits) return false;
        return (load_u64(s + len - 8) & kHighBits) == 0;
    }
    // Two loads cover 4 to 7 bytes: for len 5 they read bytes 0..3 and 1..4.
    if (len >= 4) return ((load_u32(s) | load_u32(s + len - 4)) & (uint32_t)kHighBits) == 0;
    // At most three bytes are left here; an empty text leaves acc at 0 and counts as ASCII.
    unsigned acc = 0;
    for (long i = 0; i < len; ++i) acc |= s[i];
    return acc < 0x80;
}

// Length of the all-ASCII prefix of s[0..len), found eight bytes at a time.
long ascii_prefix(const unsigned char *s, long len) {
    long i = 0;
    for (; i + 8 <= len; i += 8)
        if (load_u64(s + i) & kHighBits) break;
    while (i < len && s[i] < 0x80) ++i;
    return i;
}
}  // namespace

int is_utf8(const char *str, long len) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    if (all_ascii(s, len)) return 1;
    long i = 0;
    while (i < len) {
        unsigned char b = s[i];
        long left = len - i;
        if (b < 0x80) {
            // The byte at i is ASCII, so the prefix is at least 1 and the loop moves on.
            i += ascii_prefix(s + i, left);
        } else if (b >= 0xC0 && b <= 0xDF) {
            // The length test comes first so that s[i + 1] is never read past the end. C0 and C1
            // could only encode values below 0x80, which fit in one byte.
            if (left < 2 || b < 0xC2 || !is_cont(s[i + 1])) return 0;
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (left < 3 || !is_cont(s[i + 1]) || !is_cont(s[i + 2])) return 0;
            unsigned cp = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            // Refuses overlong forms and surrogates: ED A0 80 decodes to 0xD800 and fails.
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF7) {
            if (left < 4 || !is_cont(s[i + 1]) || !is_cont(s[i + 2]) || !is_cont(s[i + 3]))
                return 0;
            unsigned cp = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                          ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            // F4 90 80 80 decodes to 0x110000, just past the last code point, and fails; so does
            // every lead byte F5 to F7.
            if (cp < 0x10000 || cp > 0x10FFFF) return 0;
            i += 4;
        } else {
            // A continuation byte with no lead, or F8 to FF.
            return 0;
        }
    }
    return 1;
}

int32_t check_name_len(const char *s, const char *what, size_t *len) {
    if (!s) return set_error(ERR_INVALID_ARG, "%s is NULL", what);
    *len = strlen(s);
    if (*len == 0) return set_error(ERR_INVALID_ARG, "%s is empty", what);
    if (*len > kMaxName)
        return set_error(ERR_INVALID_ARG, "%s longer than %u bytes", what, (unsigned)kMaxName);
    if (!is_utf8(s, (long)*len)) return set_error(ERR_INVALID_ARG, "%s is not valid UTF-8", what);
    return OK;
}

int32_t check_name(const char *s, const char *what) {
    size_t len;
    return check_name_len(s, what, &len);
}

// Unlike a name, a text may be empty.
int32_t check_text(const char *s, const char *what) {
    if (!s) return set_error(ERR_INVALID_ARG, "%s is NULL", what);
    size_t len = strlen(s);
    if (len > kMaxText)
        return set_error(ERR_INVALID_ARG, "%s longer than %u bytes", what, (unsigned)kMaxText);
    if (!is_utf8(s, (long)len)) return set_error(ERR_INVALID_ARG, "%s is not valid UTF-8", what);
    return OK;
}

bool ok_text(const char *s, size_t len) {
    // A NUL is valid ASCII to is_utf8, so memchr has to look for it.
    return len <= kMaxText && memchr(s, '\0', len) == nullptr && is_utf8(s, (long)len);
}

bool ok_name(const char *s, size_t len) { return len >= 1 && len <= kMaxName && ok_text(s, len); }

bool ok_parsed_text(const char *s, size_t len) {
    return len <= kMaxText && memchr(s, '\0', len) == nullptr;
}

bool ok_parsed_name(const char *s, size_t len) {
    return len >= 1 && len <= kMaxName && ok_parsed_text(s, len);
}

size_t utf8_cut(const char *s, size_t len, size_t max) {
    if (len <= max) return len;
    // s[max] is readable because max < len here. For bytes 61 C3 A9 and max 2, s[2] is a
    // continuation byte, so the cut moves to 1 and drops the whole character.
    size_t cut = max;
    // Step back over continuation bytes to the start of the cut character.
    while (cut > 0 && is_cont(static_cast<unsigned char>(s[cut]))) --cut;
    return cut;
}

namespace {
char *copy_text(const char *s, size_t len, const void *site) {
    char *p = static_cast<char *>(mem_alloc_for(len + 1, site));
    if (!p) return nullptr;
    bytes_copy(p, s, len);
    p[len] = '\0';
    return p;
}
}  // namespace

char *text_copy_n(const char *s, size_t len) {
    // The address is taken here, not in copy_text, so that the allocation is attributed to the
    // caller of this function.
    return copy_text(s, len, __builtin_return_address(0));
}

char *text_copy(const char *s) {
    return s ? copy_text(s, strlen(s), __builtin_return_address(0)) : nullptr;
}
}  // namespace kelv
