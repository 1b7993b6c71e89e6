// The JSON text builder's rarer steps: growth, escapes, doubles and parsed
// fragments.
#include "base/json_text.h"

#include "base/alloc.h"
#include "base/json.h"

// The escapes and number forms written here are yyjson 0.10's, checked by
// tests/blob_yyjson_oracle_test.cpp; the top-level CMakeLists.txt asks
// find_package for the same range.
static_assert(YYJSON_VERSION_HEX >= 0x000A00 && YYJSON_VERSION_HEX < 0x000B00,
              "json_text.cpp writes the bytes yyjson 0.10 writes; check it against this yyjson");

namespace kelv {
namespace {
// More than yyjson asks for to write any double (it asks for 34 bytes).
constexpr size_t kNumberRoom = 64;

// An allocator for one yyjson write that hands out the builder's free room
// once, without allocating.
struct Tail {
    char *at;
    bool taken = false;
};
// Refuses a second request or one above the reserved room, so that yyjson reports failure instead
// of writing past the buffer.
void *tail_alloc(void *ctx, size_t size) {
    Tail *t = static_cast<Tail *>(ctx);
    if (t->taken || size > kNumberRoom) return nullptr;
    t->taken = true;
    return t->at;
}
// The room cannot move or grow while yyjson writes; NULL makes the write fail. Nothing is freed
// below because the bytes belong to the builder's buffer.
void *tail_realloc(void *, void *, size_t, size_t) { return nullptr; }
void tail_free(void *, void *) {}
}  // namespace

// The digits of v start at 2 * v: 42 is read at offset 84. The last of the 201 bytes is the
// literal's NUL.
const char JsonText::kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// Entry t is the smallest number of t + 1 digits, which decimal_digits compares against: 999 and
// 1000 both estimate t = 3, and only 1000 reaches the entry, giving 3 and 4 digits. A full 64-bit
// value estimates 19, the last index.
const uint64_t JsonText::kPowersOf10[20] = {1ull,
                                            10ull,
                                            100ull,
                                            1000ull,
                                            10000ull,
                                            100000ull,
                                            1000000ull,
                                            10000000ull,
                                            100000000ull,
                                            1000000000ull,
                                            10000000000ull,
                                            100000000000ull,
                                            1000000000000ull,
                                            10000000000000ull,
                                            100000000000000ull,
                                            1000000000000000ull,
                                            10000000000000000ull,
                                            100000000000000000ull,
                                            1000000000000000000ull,
                                            10000000000000000000ull};

JsonText::~JsonText() { mem_free(buf_); }

void JsonText::real(double d) {
    // yyjson writes the number straight into the buffer's free room.
    Tail tail;
    // Room is made before yyjson runs, and nothing grows the buffer until the write ends, so the
    // pointer stays valid.
    tail.at = room(kNumberRoom);
    if (!tail.at) return;
    yyjson_alc alc = {tail_alloc, tail_realloc, tail_free, &tail};
    yyjson_val v;
    v.tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
    v.uni.f64 = d;
    size_t n = 0;
    // The result points into buf_ and must not be freed. yyjson refuses NaN and infinity without a
    // flag allowing them, so such a value fails the whole text. Its closing NUL is not in n, and
    // the next step overwrites it.
    if (!yyjson_val_write_opts(&v, YYJSON_WRITE_NOFLAG, &alc, &n, nullptr)) {
        ok_ = false;
        return;
    }
    len_ += n;
}

void JsonText::raw_json(const char *text) {
    if (!ok_) return;
    yyjson_read_err err;
    DocGuard parsed(json_read(text, strlen(text), &err));
    if (!parsed.doc) {
        // A malformed fragment costs only itself and the text goes on; lack of memory has to stop
        // the builder.
        if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            ok_ = false;
        else
            null();
        return;
    }
    size_t n = 0;
    // The length is not known beforehand, so yyjson writes into a block of its own, which is
    // copied and then freed.
    Owned<char> written(json_write_val(yyjson_doc_get_root(parsed.doc), &n));
    if (!written) {
        ok_ = false;
        return;
    }
    raw(written.get(), n);
}

char *JsonText::finish(size_t *len) {
    // The NUL goes through room like any byte and can fail too; it is counted in len_, hence the
    // subtraction below.
    ch('\0');
    if (!ok_) return nullptr;
    *len = len_ - 1;
    char *text = buf_;
    // Ownership passes to the caller, and the destructor no longer holds the text. len_ and cap_
    // keep their values, so no writing step may follow.
    buf_ = nullptr;
    return text;
}

// Does no bounds check: the caller must have reserved JsonString::room(), six bytes per input byte
// plus the quotes.
char *JsonText::put_escaped(char *p, const char *s, size_t n) {
    static const char hex[] = "0123456789ABCDEF";
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = (unsigned char)s[i];
        if (!json_text_scan::needs_escape(c)) {
            *p++ = (char)c;
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"':
            case '\\':
                *p++ = (char)c;
                break;
            case '\b':
                *p++ = 'b';
                break;
            case '\t':
                *p++ = 't';
                break;
            case '\n':
                *p++ = 'n';
                break;
            case '\f':
                *p++ = 'f';
                break;
            case '\r':
                *p++ = 'r';
                break;
            default:
                // The backslash is already written, so 0x1B adds u001B, five bytes.
                memcpy(p, "u00", 3);
                p[3] = hex[c >> 4];
                p[4] = hex[c & 15];
                p += 5;
        }
    }
    *p++ = '"';
    return p;
}

// Grows by half, or straight to `need` if that is more: from 100 bytes, a need of 120 gives 150
// and a need of 400 gives 400. On failure buf_ keeps the old block for the destructor.
void JsonText::grow(size_t need) {
    size_t cap = cap_ + cap_ / 2;
    if (cap < need) cap = need;
    void *grown = mem_realloc(buf_, cap);
    if (!grown) {
        ok_ = false;
        return;
    }
    buf_ = static_cast<char *>(grown);
    cap_ = cap;
}
}  // namespace kelv
