// The JSON text builder's string copy at the edge of readable memory: a text
// that ends just before an unmapped page is written whole, as yyjson writes
// it, and nothing past its end is read where that could fault.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <yyjson.h>

#include <string>

#include "base/alloc.h"
#include "base/json_text.h"

namespace {
std::string yyjson_string(const std::string &text) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_doc_set_root(doc, yyjson_mut_strn(doc, text.data(), text.size()));
    size_t len = 0;
    char *out = yyjson_mut_write(doc, 0, &len);
    std::string s(out, len);
    free(out);
    yyjson_mut_doc_free(doc);
    return s;
}

std::string written(const char *text) {
    kelv::JsonText t(1);  // tiny, so that the copy also grows the buffer
    t.ch('[');
    t.str(text);
    t.ch(']');
    size_t len = 0;
    char *out = t.finish(&len);
    std::string s(out, len);
    kelv::mem_free(out);
    return s;
}

TEST(JsonText, TextsEndingAtAnUnmappedPageAreWrittenWhole) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *area = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    char *const page_end = area + page;

    // Every length up to three blocks, the NUL on the page's last byte or a
    // few before it, plain or with an escape at its start or its end.
    for (size_t len = 0; len <= 48; ++len)
        for (size_t gap = 0; gap < 4; ++gap)
            for (const char *escape : {"", "\"", "\n"})
                for (bool at_end : {false, true}) {
                    std::string text(len, 'a');
                    if (*escape && len) text[at_end ? len - 1 : 0] = *escape;
                    char *s = page_end - gap - len - 1;
                    memcpy(s, text.c_str(), len + 1);
                    std::string expected = "[";
                    (expected += yyjson_string(text)) += "]";
                    EXPECT_EQ(written(s), expected) << "length " << len << ", gap " << gap;
                }
    munmap(area, 2 * page);
}
}  // namespace
