/*
 * Computes a non-negative 32-bit hash from a text's UTF-16 code units without building a UTF-16
 * copy. stable_hash validates the text first, because next_code_point reads continuation bytes
 * unchecked, then feeds the units alternately into two accumulators and combines them.
 */
#include <string.h>

#include "base/api.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/text.h"

namespace kelv {
namespace {
// Decodes one code point of already validated UTF-8; advances *i.
uint32_t next_code_point(const unsigned char *s, size_t *i) {
    unsigned char b = s[*i];
    if (b < 0x80) {
        *i += 1;
        return b;
    }
    if (b < 0xE0) {
        uint32_t cp = ((b & 0x1Fu) << 6) | (s[*i + 1] & 0x3Fu);
        *i += 2;
        return cp;
    }
    if (b < 0xF0) {
        uint32_t cp = ((b & 0x0Fu) << 12) | ((s[*i + 1] & 0x3Fu) << 6) | (s[*i + 2] & 0x3Fu);
        *i += 3;
        return cp;
    }
    uint32_t cp = ((b & 0x07u) << 18) | ((s[*i + 1] & 0x3Fu) << 12) | ((s[*i + 2] & 0x3Fu) << 6) |
                  (s[*i + 3] & 0x3Fu);
    *i += 4;
    return cp;
}
}  // namespace

int32_t stable_hash(const char *text, int32_t *out) {
    if (!text || !out) return ERR_INVALID_ARG;
    size_t len = strlen(text);
    if (!is_utf8(text, (long)len)) return ERR_INVALID_ARG;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    uint32_t h[2] = {5381u, 5381u};
    uint32_t unit_no = 0;
    // Even-numbered units go to h[0], odd ones to h[1]; a surrogate pair counts as two units and
    // so touches both.
    auto feed = [&](uint32_t unit) {
        uint32_t &acc = h[unit_no & 1u];
        acc = (acc * 33u) ^ unit;
        ++unit_no;
    };
    for (size_t i = 0; i < len;) {
        uint32_t cp = next_code_point(s, &i);
        if (cp < 0x10000) {
            feed(cp);
        } else {
            // Above the 16-bit range a surrogate pair is fed: U+1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            feed(0xD800u + ((cp - 0x10000u) >> 10));
            feed(0xDC00u + ((cp - 0x10000u) & 0x3FFu));
        }
    }
    // The sum wraps modulo 2^32; untouched seeds combine to 371857150. INT32_MIN has no positive
    // counterpart, so it becomes 0 instead of being negated.
    int32_t r = (int32_t)(h[0] + h[1] * 1566083941u);
    *out = r == INT32_MIN ? 0 : (r < 0 ? -r : r);
    return OK;
}
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_stable_hash(const char *text, int32_t *out) {
    clear_error();
    if (!text || !out) return set_error(ERR_INVALID_ARG, "NULL argument");
    if (stable_hash(text, out) != OK) return set_error(ERR_INVALID_ARG, "not valid UTF-8");
    return OK;
}
