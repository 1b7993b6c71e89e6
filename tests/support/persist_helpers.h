// Shared by the persistence tests: canonical blob texts, loading blobs
// through the memory backend, and a host backend that records its calls.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"

// The canonical blob of a scope, made of its sections' JSON texts.
inline std::string local_blob(const std::string &containers = "{}",
                              const std::string &favourites = "{}", const std::string &items = "{}",
                              const std::string &tail = "") {
    return R"({"format":"quintrel-item-store","version":1,"scope":"local","containers":)" +
           containers + R"(,"favourites":)" + favourites + R"(,"item_props":)" + items + tail + "}";
}

inline std::string roaming_blob(const std::string &containers = "{}",
                                const std::string &playlists = "{}",
                                const std::string &members = "{}",
                                const std::string &bookmarks = "{}", const std::string &tail = "") {
    return R"({"format":"quintrel-item-store","version":1,"scope":"roaming","containers":)" +
           containers + R"(,"playlists":)" + playlists + R"(,"playlist_members":)" + members +
           R"(,"bookmarks":)" + bookmarks + tail + "}";
}

// The root of a blob of `scope` without its closing brace, to append members.
inline std::string blob_head(int32_t scope) {
    return std::string(R"({"format":"quintrel-item-store","version":1,"scope":")") +
           (scope == 0 ? "local" : "roaming") + "\"";
}

// Places the blobs (NULL: none) in the memory backend and loads them.
inline int32_t load_blobs(const char *local, const char *roaming) {
    EXPECT_EQ(kelv_memory_set_blob(0, local), 0);
    EXPECT_EQ(kelv_memory_set_blob(1, roaming), 0);
    EXPECT_EQ(kelv_use_memory_backend(), 0);
    return kelv_load();
}

inline int32_t load_blob(int32_t scope, const std::string &blob) {
    return scope == 0 ? load_blobs(blob.c_str(), nullptr) : load_blobs(nullptr, blob.c_str());
}

inline std::string dump(int32_t scope) { return s(kelv_dump_json(scope)); }

inline std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < kelv_warning_count(); ++i) out.push_back(kelv_warning(i));
    return out;
}

// Every kind of value and every record family, in both scopes.
inline void fill_store() {
    ASSERT_EQ(kelv_set_str(0, nullptr, "greeting", "h\xC3\xA9llo \"w\"\\\n\x1F/"), 0);
    ASSERT_EQ(kelv_set_str(0, nullptr, "empty", ""), 0);
    ASSERT_EQ(kelv_set_i64(0, "nums", "neg", -7), 0);
    ASSERT_EQ(kelv_set_f64(0, "nums", "tiny", 5e-324), 0);
    ASSERT_EQ(kelv_set_f64(0, "nums", "tenth", 0.1), 0);
    ASSERT_EQ(kelv_set_bool(0, "nums", "yes", 1), 0);
    ASSERT_EQ(kelv_set_f64(1, "\xE6\x97\xA5\xE6\x9C\xAC", "big", 1.7976931348623157e308), 0);
    ASSERT_EQ(kelv_set_i64(1, "\xE6\x97\xA5\xE6\x9C\xAC", "max", INT64_MAX), 0);
    ASSERT_EQ(kelv_fav_add("token-1", "{\"kind\":\"folder\"}", "My \"Music\""), 0);
    ASSERT_EQ(kelv_fav_add("token-2", "", ""), 0);
    ASSERT_EQ(kelv_item_prop_set("item/1", "title", "T\xC3\xAEtle"), 0);
    ASSERT_EQ(kelv_item_prop_set("item/1", "rating", "5"), 0);
    ASSERT_EQ(kelv_item_prop_set("item/2", "x", ""), 0);
    ASSERT_EQ(kelv_playlist_add("pl-b", "B list"), 0);
    ASSERT_EQ(kelv_playlist_add("pl-a", "A \\ list"), 0);
    ASSERT_EQ(kelv_playlist_assign("file3", "pl-a"), 0);
    ASSERT_EQ(kelv_playlist_assign("file1", "pl-b"), 0);
    ASSERT_EQ(kelv_playlist_assign("file2", "pl-a"), 0);
    ASSERT_NE(kelv_bookmark_add_point("file1", 0, "bm-1"), nullptr);
    ASSERT_NE(kelv_bookmark_add_ab("file1", 100, INT64_MAX, "bm-2"), nullptr);
    ASSERT_NE(kelv_bookmark_add_point("file9", 77, "bm-3"), nullptr);
}

// A host backend that keeps its blobs in std::strings and logs every call as
// "load 0", "release 1", "save 0", ...
struct RecordingBackend {
    kelv_backend rec{};
    std::map<int32_t, std::string> stored;           // what load hands out
    std::map<int32_t, std::string> saved;            // what save was given
    std::map<int32_t, int32_t> load_result;          // default 0 when stored, else 1
    std::map<int32_t, int32_t> save_result;          // default 0
    bool null_text = false;                          // load returns 0 with no text
    size_t short_len = 0;                            // when set, the length load reports
    std::function<void(int32_t scope)> inside_load;  // runs within load
    std::vector<std::string> calls;
    std::vector<const char *> handed_out;  // texts given by load
    std::vector<const char *> released;    // texts given back

    RecordingBackend() {
        rec.struct_size = sizeof(kelv_backend);
        rec.user = this;
        rec.load = &RecordingBackend::load;
        rec.release = &RecordingBackend::release;
        rec.save = &RecordingBackend::save;
    }
    static RecordingBackend *self(void *user) { return static_cast<RecordingBackend *>(user); }

    static int32_t load(void *user, int32_t scope, const char **text, size_t *len) {
        RecordingBackend *b = self(user);
        b->calls.push_back("load " + std::to_string(scope));
        if (b->inside_load) b->inside_load(scope);
        EXPECT_EQ(*text, nullptr);
        EXPECT_EQ(*len, 0u);
        auto it = b->stored.find(scope);
        int32_t result = it == b->stored.end() ? 1 : 0;
        if (b->load_result.count(scope)) result = b->load_result[scope];
        if (b->null_text) return result;
        if (it != b->stored.end()) {
            *text = it->second.data();
            *len = b->short_len ? b->short_len : it->second.size();
            b->handed_out.push_back(*text);
        }
        return result;
    }
    static void release(void *user, int32_t scope, const char *text) {
        RecordingBackend *b = self(user);
        b->calls.push_back("release " + std::to_string(scope));
        b->released.push_back(text);
    }
    static int32_t save(void *user, int32_t scope, const char *text, size_t len) {
        RecordingBackend *b = self(user);
        b->calls.push_back("save " + std::to_string(scope));
        EXPECT_EQ(text[len], '\0');
        b->saved[scope] = std::string(text, len);
        return b->save_result.count(scope) ? b->save_result[scope] : 0;
    }
};
