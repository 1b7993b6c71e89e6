// Bookmark labels: fuzzed times and time formats through kelv_bookmark_label,
// checked against an independent expansion of the time-format language.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_common.h"

namespace {
// The language spelled out once more, on std::string: tokens HH hh mm ss fff d
// (first match wins), every other byte copied; nullopt past 255 bytes.
std::optional<std::string> expand(const std::string &fmt, int64_t t) {
    long long parts[] = {t / 3600000,     (t / 3600000) % 24, (t / 60000) % 60,
                         (t / 1000) % 60, t % 1000,           t / 86400000};
    const char *tokens[] = {"HH", "hh", "mm", "ss", "fff", "d"};
    const char *forms[] = {"%02lld", "%02lld", "%02lld", "%02lld", "%03lld", "%lld"};
    std::string out;
    for (size_t i = 0; i < fmt.size();) {
        std::string piece(1, fmt[i]);
        size_t advance = 1;
        for (int k = 0; k < 6; ++k) {
            size_t n = strlen(tokens[k]);
            if (fmt.compare(i, n, tokens[k]) == 0) {
                char buf[32];
                snprintf(buf, sizeof buf, forms[k], parts[k]);
                piece = buf;
                advance = n;
                break;
            }
        }
        out += piece;
        if (out.size() > 255) return std::nullopt;
        i += advance;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    fz::fresh_library();
    bool point = in.ConsumeBool();
    int64_t start = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX)
                                     : in.ConsumeIntegralInRange<int64_t>(0, 400000000);
    int64_t end = start + (point ? 0 : in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX - start));
    bool null_fmt = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    std::string fmt = in.ConsumeRemainingBytesAsString();
    fmt = fmt.c_str();  // the library sees the text up to its first NUL

    const char *key = point ? kelv_bookmark_add_point("file", start, "k")
                            : kelv_bookmark_add_ab("file", start, end, "k");
    FZ_CHECK(key, "adding the bookmark failed");
    const char *label = kelv_bookmark_label("k", null_fmt ? nullptr : fmt.c_str());
    std::string f = null_fmt ? "hh:mm:ss" : fmt;
    std::string err = kelv_last_error();
    if (f.size() > 64 || !fz::valid_utf8(f)) {
        FZ_CHECK(!label && err == "fmt too long or invalid", "format of %zu bytes accepted",
                 f.size());
        return 0;
    }
    auto a = expand(f, start), b = expand(f, point ? 0 : end);
    if (!a || !b) {
        FZ_CHECK(!label && err == "fmt expands too long", "over-long expansion accepted");
        return 0;
    }
    FZ_CHECK(label, "label failed: %s", err.c_str());
    std::string want = point ? "[" + *a + "]" : "[" + *a + " - " + *b + "]";
    FZ_CHECK(want == label, "label '%s', expected '%s'", label, want.c_str());
    FZ_CHECK(strlen(label) < 600, "label too long");
    // A label is a read: the bookmark is as it was.
    FZ_CHECK(kelv_bookmark_start_ms("k") == start && kelv_bookmark_count(nullptr) == 1, "changed");
    return 0;
}
