/*
 * Appends compact JSON text to one heap buffer that doubles as it fills. The writers ask reserve()
 * for room, write past len_ and then advance it, so the finished text is what lies before len_. A
 * failure clears ok_, after which reserve() refuses more, so a caller can chain writes unchecked
 * and learn the outcome from take(), which hands the buffer over. Commas and brackets are up to
 * the caller.
 */
#include "serial/json_out.h"

#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/alloc.h"
#include "util/json.h"
#include "util/text.h"

namespace {
constexpr size_t kFirstCap = 4096;

// 1 for the bytes a JSON string must escape.
constexpr struct EscapeTable {
    unsigned char needs[256];
    constexpr EscapeTable() : needs() {
        for (int c = 0; c < 0x20; ++c) needs[c] = 1;
        needs[(unsigned char)'"'] = 1;
        needs[(unsigned char)'\\'] = 1;
    }
} kEscape;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Non-zero when some ASCII byte of the word is below 0x20, '"' or '\\'
// (bytes from 0x80 up are never flagged).
inline uint64_t needs_escape(uint64_t w) {
    // The XOR turns a matching byte into zero, and subtracting 1 from zero sets its top bit. A
    // borrow can also flag the byte above a match, which is harmless because the result is only
    // tested for non-zero.
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t backslash = w ^ (kOnes * '\\');
    uint64_t zero_quote = (quote - kOnes) & ~quote;
    uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
    uint64_t below_space = (w - kOnes * 0x20) & ~w;
    return (zero_quote | zero_backslash | below_space) & kHighs;
}

// The escape of one byte that kEscape marks; its length.
size_t escape(unsigned char c, char *out) {
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = '\\';
    switch (c) {
        case '"':
            out[1] = '"';
            return 2;
        case '\\':
            out[1] = '\\';
            return 2;
        case '\b':
            out[1] = 'b';
            return 2;
        case '\t':
            out[1] = 't';
            return 2;
        case '\n':
            out[1] = 'n';
            return 2;
        case '\f':
            out[1] = 'f';
            return 2;
        case '\r':
            out[1] = 'r';
            return 2;
        default:
            memcpy(out + 1, "u00", 3);
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 15];
            return 6;
    }
}
}  // namespace

JsonOut::~JsonOut() { kelv_free(buf_); }

bool JsonOut::reserve(size_t more) {
    if (!ok_) return false;
    if (cap_ - len_ > more) return true;  // one byte stays for the final NUL
    // With an empty buffer and more = 5000, 4096 is too small and 8192 is taken.
    size_t cap = cap_ ? cap_ : kFirstCap;
    while (cap - len_ <= more) cap *= 2;
    char *grown = static_cast<char *>(kelv_realloc(buf_, cap));
    if (!grown) {
        ok_ = false;
        return false;
    }
    buf_ = grown;
    cap_ = cap;
    return true;
}

void JsonOut::raw(const char *s, size_t len) {
    // s must not point into buf_, because reserve() may move the buffer before the copy.
    if (!reserve(len)) return;
    memcpy(buf_ + len_, s, len);
    len_ += len;
}

void JsonOut::str(const char *s) {
    if (!s) s = "";
    size_t n = strlen(s);
    // Worst case: every byte escaped as \u00XX, plus the quotes.
    if (!reserve(6 * n + 2)) return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    char *out = buf_ + len_;
    *out++ = '"';
    uint64_t high = 0;
    // Start of the stretch not yet copied. For a"b the quote at 1 copies "a", writes the escape
    // and sets run to 2; the copy after the loop adds "b".
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        // Many bytes at a time while none of them needs an escape.
#ifdef __SSE2__
        while (i + 16 <= n) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            // SSE2 has no unsigned less-than for bytes, but max(v, 0x1F) equals 0x1F exactly for
            // the bytes up to 0x1F.
            __m128i control =
                _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
            __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
            __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
            if (_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)))) break;
            if (_mm_movemask_epi8(v)) high |= 0x80;  // a byte from 0x80 up
            i += 16;
        }
#endif
        while (i + 8 <= n) {
            uint64_t word;
            memcpy(&word, p + i, sizeof word);
            if (needs_escape(word)) break;
            high |= word;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        high |= c;
        if (!kEscape.needs[c]) continue;
        memcpy(out, s + run, i - run);
        out += i - run;
        out += escape(c, out);
        run = i + 1;
    }
    memcpy(out, s + run, n - run);
    out += n - run;
    *out++ = '"';
    // Pure ASCII is valid UTF-8, so the check runs only when a byte from 0x80 up was seen. On
    // failure len_ stays put and the string is not part of the text.
    if ((high & kHighs) && !kelv_utf8_valid(s, (long)n)) {
        ok_ = false;
        return;
    }
    len_ = (size_t)(out - buf_);
}

void JsonOut::sint(int64_t v) {
    char tmp[24];
    char *end = tmp + sizeof tmp, *p = end;
    // Negated as unsigned, since -INT64_MIN does not fit int64_t. Its 20 characters are the
    // longest result, within the 24 of tmp.
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    raw(p, (size_t)(end - p));
}

void JsonOut::real(double v) {
    // yyjson's own shortest round-trip digits, so the text reads back exactly.
    yyjson_mut_val num{};
    yyjson_mut_set_real(&num, v);
    size_t n = 0;
    char *text = yyjson_mut_val_write_opts(&num, YYJSON_WRITE_NOFLAG, g_yy_alc, &n, nullptr);
    // Infinity and NaN end here too, as yyjson refuses them without a flag that allows them.
    if (!text) {
        ok_ = false;
        return;
    }
    raw(text, n);
    kelv_free(text);
}

void JsonOut::val(yyjson_val *v) {
    if (!ok_) return;
    size_t n = 0;
    char *text = json_write_val(v, &n);
    if (!text) {
        ok_ = false;
        return;
    }
    raw(text, n);
    kelv_free(text);
}

char *JsonOut::take(size_t *len) {
    // reserve(0) makes room for the NUL even when nothing was written, so an empty text comes back
    // as "" and not as NULL.
    if (!ok_ || !reserve(0)) return nullptr;
    buf_[len_] = '\0';
    if (len) *len = len_;
    char *text = buf_;
    buf_ = nullptr;
    len_ = cap_ = 0;
    return text;
}
