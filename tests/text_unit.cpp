// The blob reader checks loaded texts for length and NUL only and leaves
// UTF-8 to the JSON reader: that is sound only while the JSON reader refuses
// exactly the byte sequences is_utf8 refuses. This holds it to that
// over every sequence of up to two bytes and the boundaries of longer ones.
// The name check and the text copy are driven across their word boundaries.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/text.h"

using namespace kelv;

namespace {
// Whether the JSON reader takes the bytes as one string; *out is the text.
bool json_takes(const std::string &inner, std::string *out = nullptr) {
    std::string doc = "\"" + inner + "\"";
    yyjson_doc *d = json_read(doc.data(), doc.size());
    if (!d) return false;
    yyjson_val *root = yyjson_doc_get_root(d);
    if (out) out->assign(yyjson_get_str(root), yyjson_get_len(root));
    yyjson_doc_free(d);
    return true;
}

bool utf8_valid(const std::string &s) { return is_utf8(s.data(), (long)s.size()) != 0; }

// Bytes JSON takes unescaped inside a string, apart from UTF-8 itself.
std::vector<unsigned char> string_bytes() {
    std::vector<unsigned char> out;
    for (int b = 0x20; b <= 0xFF; ++b)
        if (b != '"' && b != '\\') out.push_back((unsigned char)b);
    return out;
}

// Values where some UTF-8 rule changes: ASCII, the continuation range and
// its ends, overlong and surrogate boundaries, leads of every length.
const unsigned char kEdges[] = {0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0,
                                0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};

void expect_same_verdict(const std::string &s, int &checked) {
    ++checked;
    std::string hex;
    for (unsigned char c : s) {
        hex += ' ';
        hex += std::to_string(c);
    }
    ASSERT_EQ(json_takes(s), utf8_valid(s)) << "bytes" << hex;
}

TEST(LoadedTexts, TheJsonReaderRefusesExactlyWhatTheUtf8CheckRefuses) {
    const std::vector<unsigned char> all = string_bytes();
    int checked = 0;
    for (unsigned char a : all) {
        expect_same_verdict(std::string(1, (char)a), checked);
        for (unsigned char b : all) expect_same_verdict({(char)a, (char)b}, checked);
    }
    for (int a = 0x80; a <= 0xFF; ++a)
        for (unsigned char b : all)
            for (unsigned char c : kEdges)
                expect_same_verdict({(char)a, (char)b, (char)c}, checked);
    for (int a = 0xF0; a <= 0xFF; ++a)
        for (unsigned char b : all)
            for (unsigned char c : kEdges)
                for (unsigned char d : kEdges)
                    expect_same_verdict({(char)a, (char)b, (char)c, (char)d}, checked);
    EXPECT_GT(checked, 1000000);
}

TEST(LoadedTexts, EveryEscapeTheJsonReaderTakesGivesValidUtf8) {
    char buf[16];
    auto escape = [&](unsigned u) {
        snprintf(buf, sizeof buf, "\\u%04X", u);
        return std::string(buf);
    };
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        std::string text;
        if (json_takes(escape(u), &text)) {
            EXPECT_TRUE(utf8_valid(text)) << u;
        }
        EXPECT_EQ(json_takes(escape(u)), u < 0xD800 || u > 0xDFFF) << "lone surrogates are refused";
    }
    const unsigned surrogates[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF};
    for (unsigned hi : surrogates)
        for (unsigned lo : surrogates) {
            std::string text;
            bool pair = hi <= 0xDBFF && lo >= 0xDC00;
            EXPECT_EQ(json_takes(escape(hi) + escape(lo), &text), pair) << hi << " " << lo;
            if (pair) {
                EXPECT_TRUE(utf8_valid(text));
            }
        }
    // An escaped NUL is valid UTF-8 and well-formed JSON: the reader's own
    // NUL check refuses it.
    std::string nul;
    ASSERT_TRUE(json_takes("a\\u0000b", &nul));
    EXPECT_FALSE(ok_parsed_text(nul.data(), nul.size()));
    EXPECT_FALSE(ok_parsed_name("", 0));
    EXPECT_TRUE(ok_parsed_name("a", 1));
}
}  // namespace

// Names are mostly ASCII and checked in words, the last overlapping the one
// before: one byte outside ASCII, at any place of a name of any length up to
// five words, must still reach the full check, and no read may pass the end
// (each text sits in a block of its own size, which ASan builds guard).
TEST(NameCheck, OneByteOutsideAsciiIsFoundWhereverItSits) {
    struct Case {
        const char *bytes;  // put at the place
        bool valid;
    };
    const Case kCases[] = {
        {"\x80", false}, {"\xFF", false}, {"\xC3\xA9", true}, {"\xC3", false}, {"\x7F", true}};
    for (long len = 1; len <= 40; ++len)
        for (const Case &c : kCases) {
            long n = (long)strlen(c.bytes);
            for (long at = 0; at + n <= len; ++at) {
                std::vector<char> text((size_t)len, 'a');
                memcpy(text.data() + at, c.bytes, (size_t)n);
                std::unique_ptr<char[]> exact(new char[(size_t)len]);
                memcpy(exact.get(), text.data(), (size_t)len);
                ASSERT_EQ(is_utf8(exact.get(), len) != 0, c.valid)
                    << "length " << len << ", byte " << (unsigned)(unsigned char)c.bytes[0]
                    << " at " << at;
            }
        }
}

// Texts are copied in two overlapping moves of a size chosen by length: every
// length across the boundaries copies exactly its bytes, from a block of
// exactly that size (ASan builds guard it) into one with guard bytes around.
TEST(TextCopy, EveryLengthCopiesItsBytesAndNoOther) {
    for (size_t len = 0; len <= 80; ++len) {
        std::unique_ptr<char[]> from(new char[len + 1]);
        for (size_t i = 0; i < len; ++i) from[i] = (char)('A' + i % 53);
        std::vector<char> to(len + 16, '#');
        bytes_copy(to.data() + 8, from.get(), len);
        for (size_t i = 0; i < 8; ++i) {
            ASSERT_EQ(to[i], '#') << "length " << len;
            ASSERT_EQ(to[len + 8 + i], '#') << "length " << len;
        }
        ASSERT_EQ(memcmp(to.data() + 8, from.get(), len), 0) << "length " << len;
    }
}
