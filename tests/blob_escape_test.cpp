// Strings in the blob are escaped exactly as JSON requires and nothing more,
// wherever in a long text the character falls, in keys as in values.
#include <string>

#include "support/numbered.h"
#include "support/persist_helpers.h"

namespace {
// The JSON text of a string: only the quotation mark, the reverse solidus and
// control characters are escaped (\b \t \n \f \r, else \u00XX upper case).
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += (char)c;
                }
        }
    }
    return out + "\"";
}

// Texts that put each special byte at every position of a 40-byte run, so
// that it falls at the start, inside and at the end of any block of bytes
// the writer may look at together.
std::vector<std::string> texts() {
    std::vector<std::string> out = {"", "/", "\x7f", "caf\xc3\xa9 \xf0\x9f\x8e\xb5", "a\"b\\c"};
    std::string specials = "\"\\/\x7f~ ";
    for (int c = 1; c < 0x20; ++c) specials += (char)c;
    for (char special : specials)
        for (int pos = 0; pos < 40; ++pos) {
            std::string s(40, 'x');
            s[(size_t)pos] = special;
            out.push_back(s);
        }
    for (int pos = 0; pos + 2 <= 40; ++pos) {
        std::string s(40, 'x');
        s.replace((size_t)pos, 2, "\xc3\xa9");
        out.push_back(s);
    }
    out.push_back(std::string(37, 'y') + "\xc3\xa9\n");
    return out;
}
}  // namespace

class BlobEscape : public StoreTest {};

TEST_F(BlobEscape, ValuesAndKeysAreEscapedOnlyWhereJsonRequires) {
    std::vector<std::string> all = texts();
    std::string values, names;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string key = numbered("k", i);
        ASSERT_EQ(kelv_set_str(0, "v", key.c_str(), all[i].c_str()), 0);
        if (i) values += ",";
        values += json_string(key) + R"(:{"t":"str","v":)" + json_string(all[i]) + "}";
        if (all[i].empty()) continue;  // not a name
        ASSERT_EQ(kelv_set_bool(0, "n", all[i].c_str(), 1), 0);
        if (!names.empty()) names += ",";
        names += json_string(all[i]) + R"(:{"t":"bool","v":true})";
    }
    EXPECT_EQ(dump(0), local_blob("{\"v\":{" + values + "},\"n\":{" + names + "}}"));
}
