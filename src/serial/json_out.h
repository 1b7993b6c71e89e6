// Compact JSON text written straight into one growing buffer, byte for byte
// as yyjson writes it with no flags: only the quotation mark, the reverse
// solidus and control characters are escaped (\b \t \n \f \r, else \u00XX in
// upper-case hex), everything else, non-ASCII included, is copied, and a
// string that is not valid UTF-8 makes the whole text fail.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <yyjson.h>

class JsonOut {
  public:
    JsonOut() = default;
    ~JsonOut();
    JsonOut(const JsonOut &) = delete;
    JsonOut &operator=(const JsonOut &) = delete;

    // false once anything failed (memory, or a string that is not UTF-8).
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    void raw(const char *s, size_t len);
    void ch(char c) { raw(&c, 1); }
    void str(const char *s);  // NULL is written as ""
    void key(const char *s) {
        str(s);
        ch(':');
    }
    void sint(int64_t v);
    void real(double v);
    void boolean(bool v) { v ? raw("true", 4) : raw("false", 5); }
    // A parsed value as compact JSON.
    void val(yyjson_val *v);

    // The NUL-terminated text (allocated with kelv_malloc, the caller frees
    // it) and its length; NULL when anything failed.
    char *take(size_t *len);

  private:
    bool reserve(size_t more);
    char *buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool ok_ = true;
};
