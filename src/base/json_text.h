// Compact JSON text written piece by piece into one growing buffer, in the
// bytes yyjson writes: the blobs and the migration plan are the same as when
// yyjson wrote a document of them, without building one.
//
// Most texts need no escaping, and a scan of sixteen bytes at a time finds
// that out, so they are copied whole. Doubles and parsed fragments are
// written by yyjson itself. A step that runs out of memory makes every later
// step do nothing and `finish` return NULL: the caller writes on and checks
// once, and the buffer is freed with the builder.
//
// Texts must be valid UTF-8 (every text the library keeps or reads is): the
// builder copies bytes from 0x80 on as they are, as yyjson does with valid
// UTF-8.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/bytes.h"

namespace kelv {
namespace json_text_scan {
// Bytes yyjson escapes in a string without write flags: the quotation mark,
// the reverse solidus and the control characters. Everything else, '/',
// DEL and every byte of a multi-byte character included, is copied.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#ifdef __SSE2__
// Bits of the sixteen bytes at `p` that need escaping; a NUL is one of them
// (a control character).
__attribute__((no_sanitize_address, always_inline)) inline unsigned special_bytes(const char *p) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i control =
        _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}

// The scans load aligned blocks, so that none crosses into a page past the
// text; the bytes they read beyond its ends are masked off or lie past its
// end, which is why the address sanitizer is told to look away.

// Length of the NUL-terminated text `s`, and whether none of its bytes
// needs escaping, in one pass over it.
__attribute__((no_sanitize_address)) inline size_t scan_text(const char *s, bool *plain) {
    const size_t skip = (uintptr_t)s & 15;
    const char *block = s - skip;
    unsigned found = special_bytes(block) & (0xffffu << skip);
    while (!found) {
        block += 16;
        found = special_bytes(block);
    }
    const char *stop = block + __builtin_ctz(found);
    *plain = *stop == '\0';
    return (size_t)(stop - s) + (*plain ? 0 : strlen(stop));
}

// Whether none of the `n` bytes at `s` needs escaping.
__attribute__((no_sanitize_address)) inline bool plain_span(const char *s, size_t n) {
    if (n == 0) return true;
    const char *const end = s + n;
    const char *block = s - ((uintptr_t)s & 15);
    unsigned found = special_bytes(block) & (0xffffu << ((uintptr_t)s & 15));
    while (block + 16 < end) {
        if (found) return false;
        block += 16;
        found = special_bytes(block);
    }
    // The last block: only its bytes before `end` count.
    return (found & (0xffffu >> (16 - (size_t)(end - block)))) == 0;
}
#else
// Whether none of the eight bytes of `w` needs escaping.
inline bool plain_word(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = kHighBits;
    const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const uint64_t control = (w - ones * 0x20) & ~w;
    const uint64_t zero_quote = (quote - ones) & ~quote;
    const uint64_t zero_backslash = (backslash - ones) & ~backslash;
    return ((control | zero_quote | zero_backslash) & high) == 0;
}

inline bool plain_span(const char *s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (!plain_word(load_u64(s + i))) break;
    while (i < n && !needs_escape((unsigned char)s[i])) ++i;
    return i == n;
}

inline size_t scan_text(const char *s, bool *plain) {
    const size_t len = strlen(s);
    *plain = plain_span(s, len);
    return len;
}
#endif
}  // namespace json_text_scan

// A text measured for writing: its bytes, and whether none needs escaping.
struct JsonString {
    const char *s;
    size_t n;
    bool plain;
    // The most bytes it takes written, quotes included (an escape takes at
    // most six bytes for one).
    size_t room() const { return plain ? n + 2 : 6 * n + 2; }
};

class JsonText {
  public:
    // `initial`: the bytes the whole text is expected to take, so that a
    // good guess grows nothing on the way.
    explicit JsonText(size_t initial) { grow(initial); }
    JsonText(const JsonText &) = delete;
    JsonText &operator=(const JsonText &) = delete;
    ~JsonText();

    // false once any step ran out of memory; every later step does nothing.
    bool ok() const { return ok_; }

    // A NUL-terminated text (NULL: the empty string), or `n` bytes that may
    // hold NULs, measured for writing.
    static JsonString measure(const char *s) {
        JsonString t = {s ? s : "", 0, true};
        t.n = json_text_scan::scan_text(t.s, &t.plain);
        return t;
    }
    static JsonString measure(const char *s, size_t n) {
        return {s, n, json_text_scan::plain_span(s, n)};
    }

    // Writing through a cursor, for the loops that write most of a text:
    // `open(n)` makes room for `n` bytes and returns where the text goes on
    // (NULL once memory ran out); the caller writes at most that many bytes
    // with the put functions through its own pointer and hands the end to
    // `close`. A store through a char pointer may change any memory, so a
    // length kept in the builder would be stored and loaded again around
    // every byte written step by step; a local pointer stays in a register.
    char *open(size_t n) { return room(n); }
    void close(char *end) { len_ = (size_t)(end - buf_); }

    // Bytes put_int writes at most.
    static constexpr size_t kIntRoom = 20;

    template <size_t N>
    static char *put(char *p, const char (&s)[N]) {
        memcpy(p, s, N - 1);
        return p + N - 1;
    }
    static char *put(char *p, char c) {
        *p = c;
        return p + 1;
    }
    // A string value: t.room() bytes at most.
    static char *put(char *p, const JsonString &t) {
        if (!t.plain) return put_escaped(p, t.s, t.n);
        *p++ = '"';
        bytes_copy(p, t.s, t.n);
        p[t.n] = '"';
        return p + t.n + 1;
    }
    static char *put_int(char *p, int64_t i) {
        // Unsigned, so that INT64_MIN has a magnitude.
        uint64_t u = i < 0 ? 0 - (uint64_t)i : (uint64_t)i;
        if (i < 0) *p++ = '-';
        // Two digits at a time, from the end, straight into place.
        char *const end = p + decimal_digits(u);
        char *q = end;
        for (; u >= 100; u /= 100) {
            q -= 2;
            memcpy(q, kDigitPairs + u % 100 * 2, 2);
        }
        if (u >= 10)
            memcpy(q - 2, kDigitPairs + u * 2, 2);
        else
            q[-1] = (char)('0' + u);
        return end;
    }

    // Text that is JSON already (punctuation, member names, fixed words),
    // as is.
    void raw(const char *s, size_t n) {
        if (char *p = room(n)) {
            memcpy(p, s, n);
            len_ += n;
        }
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        raw(s, N - 1);
    }
    void ch(char c) {
        if (char *p = room(1)) close(put(p, c));
    }

    void str(const JsonString &t) {
        if (char *p = room(t.room())) close(put(p, t));
    }
    // A string value from a NUL-terminated text (NULL: the empty string).
    void str(const char *s) { str(measure(s)); }
    // A string value from `n` bytes, which may hold NULs.
    void str(const char *s, size_t n) { str(measure(s, n)); }
    // A member name with its colon.
    void key(const char *s) {
        const JsonString t = measure(s);
        if (char *p = room(t.room() + 1)) close(put(put(p, t), ':'));
    }

    void sint(int64_t i) {
        if (char *p = room(kIntRoom)) close(put_int(p, i));
    }
    // A double in yyjson's shortest form.
    void real(double d);
    void boolean(bool b) {
        if (b)
            lit("true");
        else
            lit("false");
    }
    void null() { lit("null"); }

    // A stored compact JSON text, parsed again and written by yyjson: the
    // same JSON value, or null when the text does not parse.
    void raw_json(const char *text);

    // The text written (NUL-terminated, the caller frees it with mem_free)
    // with its length, or NULL when memory ran out.
    char *finish(size_t *len);

  private:
    static const char kDigitPairs[201];  // "00" "01" ... "99"
    static const uint64_t kPowersOf10[20];
    // Digits of `u` in decimal (1 for 0).
    static size_t decimal_digits(uint64_t u) {
        // About log10 of the highest bit, then one comparison settles it.
        const unsigned t = (unsigned)(64 - __builtin_clzll(u | 1)) * 1233 >> 12;
        return t + ((u | 1) >= kPowersOf10[t]);
    }

    static char *put_escaped(char *p, const char *s, size_t n);

    // Room for `n` more bytes at the end of the text, or NULL once memory
    // ran out.
    char *room(size_t n) {
        if (!ok_) return nullptr;
        if (cap_ - len_ < n) grow(len_ + n);
        return ok_ ? buf_ + len_ : nullptr;
    }
    void grow(size_t need);

    char *buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool ok_ = true;
};
}  // namespace kelv
