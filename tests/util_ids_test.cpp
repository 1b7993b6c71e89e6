// The stable hash and the three identifier sources, seen through the calls
// that make identifiers (a new playlist's id, a new bookmark's key).
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"

// The tests choose an identifier source through kelv_uuid_use_counter or kelv_uuid_set_cb, create
// a playlist or a bookmark, and compare the returned text with the expected identifier. The source
// is library state shared by both kinds of record, so the order of calls inside a test matters:
// the latest accepted choice serves the next creation. The hash tests stand apart and check
// results, refusals and the untouched output argument.
class Ids : public StoreTest {
  protected:
    std::string new_id() { return s(kelv_playlist_new("p")); }
};

TEST_F(Ids, StableHashReferenceValues) {
    // The last text is a single character beyond U+FFFF that takes four bytes in UTF-8, so the
    // table also pins a result for input outside ASCII.
    const std::vector<std::pair<const char *, int32_t>> cases = {
        {"", 371857150},
        {"abc", 1099313834},
        {"\xF0\x9F\x98\x80", 1126268081},
    };
    for (const auto &[text, want] : cases) {
        // No expected hash is -1, so a call that returned 0 without writing its result would fail
        // the comparison below.
        int32_t h = -1;
        EXPECT_EQ(kelv_stable_hash(text, &h), 0);
        EXPECT_EQ(h, want) << text;
    }
    // Code units, not characters: NFC and NFD forms of "é" differ.
    int32_t nfc = 0, nfd = 0;
    ASSERT_EQ(kelv_stable_hash("\xC3\xA9", &nfc), 0);
    ASSERT_EQ(kelv_stable_hash("e\xCC\x81", &nfd), 0);
    EXPECT_NE(nfc, nfd);
}

TEST_F(Ids, StableHashRefusals) {
    // 77 is a marker: the final check proves that neither refused text, null or malformed, wrote
    // to the output.
    int32_t h = 77;
    EXPECT_EQ(kelv_stable_hash(nullptr, &h), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "NULL argument");
    EXPECT_EQ(kelv_stable_hash("abc", nullptr), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "NULL argument");
    // 0xC3 opens a two-byte sequence, but 0x28 lies outside the continuation range 0x80 to 0xBF.
    EXPECT_EQ(kelv_stable_hash("\xC3\x28", &h), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "not valid UTF-8");
    EXPECT_EQ(h, 77);
}

TEST_F(Ids, CounterIdentifiers) {
    // Each case holds a counter start and the identifiers that consecutive creations must then
    // return.
    struct Case {
        int64_t start;
        std::vector<std::string> ids;
    };
    // The last twelve hex digits carry the low 48 bits of the counter. Start 255 gives ff and then
    // 100; 281474976710655 is 2^48 - 1, so it gives twelve f digits and then zeros. One higher,
    // bit 48 is set but has no digit to show in, so the text starts at zero again.
    const std::vector<Case> cases = {
        {0, {"00000000-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000001"}},
        {255, {"00000000-0000-4000-8000-0000000000ff", "00000000-0000-4000-8000-000000000100"}},
        {281474976710655,
         {"00000000-0000-4000-8000-ffffffffffff", "00000000-0000-4000-8000-000000000000"}},
        {281474976710656,
         {"00000000-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000001"}},
        {INT64_MAX,  // the counter wraps to INT64_MIN, whose low 48 bits are 0
         {"00000000-0000-4000-8000-ffffffffffff", "00000000-0000-4000-8000-000000000000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        kelv_shutdown();  // the cases repeat identifiers, which an existing playlist refuses
        ASSERT_EQ(kelv_uuid_use_counter(c.start), 0);
        for (const std::string &want : c.ids) EXPECT_EQ(new_id(), want);
    }
    // Bookmarks draw from the same source.
    ASSERT_EQ(kelv_uuid_use_counter(9), 0);
    // The null key makes the library draw one from the identifier source.
    EXPECT_EQ(s(kelv_bookmark_add_point("file", 0, nullptr)),
              "00000000-0000-4000-8000-000000000009");
    // The bookmark used up 9, so the playlist gets 10, hex a; a counter kept per kind of record
    // would give 9 again.
    EXPECT_EQ(new_id(), "00000000-0000-4000-8000-00000000000a");
}

TEST_F(Ids, NegativeCounterStartKeepsTheSourceInForce) {
    ASSERT_EQ(kelv_uuid_use_counter(5), 0);
    EXPECT_EQ(kelv_uuid_use_counter(-1), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "counter start < 0");
    // Still 5: the refused start neither replaced the counter nor used up a number.
    EXPECT_EQ(new_id(), "00000000-0000-4000-8000-000000000005");
}

namespace {
// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_v4_uuid(const std::string &id) {
    // The length is settled first, which keeps the fixed positions 14 and 19 used below in range.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        // Fails both for a missing hyphen at one of the four positions and for a stray one
        // elsewhere.
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // strchr also matches a terminating NUL, but the loop has already limited this position to hex
    // digits.
    return id[14] == '4' && strchr("89ab", id[19]) != nullptr;
}
}  // namespace

TEST_F(Ids, RandomIdentifiersAreVersion4) {
    // The checker is tested first, with a wrong version digit, a wrong variant digit and an
    // upper-case digit, so that its later approvals mean something.
    EXPECT_FALSE(is_v4_uuid("00000000-0000-3000-8000-000000000000"));
    EXPECT_FALSE(is_v4_uuid("00000000-0000-4000-c000-000000000000"));
    EXPECT_FALSE(is_v4_uuid("00000000-0000-4000-8000-00000000000A"));
    // A repeated identifier would leave the set with fewer than 64 entries.
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = new_id();
        EXPECT_TRUE(is_v4_uuid(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

namespace {
// A host identifier callback that writes a given pattern of bytes.
struct HostIds {
    int32_t result = 0;
    std::string bytes;  // written at the start of the buffer (up to 64)
    int calls = 0;
    // Once a call finds a nonzero byte this stays false, whatever later calls find.
    bool zeroed = true;
    size_t cap = 0;
    static int32_t cb(void *user, char *buf, size_t cap) {
        HostIds *h = static_cast<HostIds *>(user);
        ++h->calls;
        h->cap = cap;
        // This has to run before the copy, which fills the same buffer.
        for (size_t i = 0; i < cap; ++i) h->zeroed = h->zeroed && buf[i] == 0;
        // No terminator is written. A short text ends at the zero bytes already in the buffer,
        // while 64 bytes leave none at all.
        memcpy(buf, h->bytes.data(), std::min(h->bytes.size(), cap));
        return h->result;
    }
};
}  // namespace

TEST_F(Ids, HostCallbackResultsAndChecks) {
    struct Case {
        const char *what;
        int32_t result;
        std::string bytes;
        const char *id;       // the identifier made, or nullptr when the call fails
        const char *message;  // the failure's message
    };
    const std::string sixty_four(64, 'a');
    // The table keeps only the c_str() pointer of this string, so the string must live as long as
    // the table.
    const std::string sixty_three(63, 'a');
    // 62 letters and two bytes fill the buffer; a cut to 63 bytes keeps 0xC3 and loses 0xA9.
    const std::string split = std::string(62, 'a') + "\xC3\xA9";  // the cut halves "é"
    // A nonzero result, positive or negative, fails the call even when bytes were written. The
    // successful cases need different identifiers, because their playlists stay and a repeated one
    // is refused.
    const std::vector<Case> cases = {
        {"plain", 0, "host-id-1", "host-id-1", ""},
        {"all 64 bytes are cut to 63", 0, sixty_four, sixty_three.c_str(), ""},
        {"fails", 1, "ignored", nullptr, "uuid callback failed"},
        {"fails negative", -3, "", nullptr, "uuid callback failed"},
        {"writes nothing", 0, "", nullptr, "uuid is empty"},
        {"bad utf8", 0, "\xFF", nullptr, "uuid is not valid UTF-8"},
        {"cut splits a character", 0, split, nullptr, "uuid is not valid UTF-8"},
    };
    HostIds host;
    ASSERT_EQ(kelv_uuid_set_cb(&HostIds::cb, &host), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.result = c.result;
        host.bytes = c.bytes;
        host.calls = 0;
        // Taken anew for each case, since the successful ones add playlists.
        int32_t before = kelv_playlist_count();
        const char *id = kelv_playlist_new("p");
        // One call per creation, with no second try after a failure.
        EXPECT_EQ(host.calls, 1);
        EXPECT_EQ(host.cap, 64u);
        EXPECT_TRUE(host.zeroed);
        if (c.id) {
            EXPECT_EQ(s(id), c.id);
        } else {
            EXPECT_EQ(id, nullptr);
            EXPECT_EQ(last_error(), c.message);
            EXPECT_EQ(kelv_playlist_count(), before) << "a failed identifier creates nothing";
        }
    }
    // A bookmark without a key fails the same way.
    host.result = 1;
    EXPECT_EQ(kelv_bookmark_add_point("file", 0, nullptr), nullptr);
    EXPECT_EQ(last_error(), "uuid callback failed");
    EXPECT_EQ(kelv_bookmark_count("file"), 0);
}

TEST_F(Ids, TheSourceSetLastWins) {
    HostIds host;
    host.bytes = "from-host";
    ASSERT_EQ(kelv_uuid_use_counter(7), 0);
    ASSERT_EQ(kelv_uuid_set_cb(&HostIds::cb, &host), 0);
    EXPECT_EQ(new_id(), "from-host");
    // Choosing the counter again restarts it at the given number as well as replacing the
    // callback.
    ASSERT_EQ(kelv_uuid_use_counter(7), 0);
    EXPECT_EQ(new_id(), "00000000-0000-4000-8000-000000000007");
    EXPECT_EQ(host.calls, 1);
    ASSERT_EQ(kelv_uuid_set_cb(nullptr, nullptr), 0);
    // The first 24 characters are the part that counter identifiers share; a random one has a
    // negligible chance of matching them.
    EXPECT_NE(new_id().substr(0, 24), "00000000-0000-4000-8000-") << "random again";
}
