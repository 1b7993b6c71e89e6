// Item properties and the canonical item key.
#include "support/records_snapshot.h"

namespace {
class ItemProps : public StoreTest {};
}  // namespace

TEST_F(ItemProps, HashKeyFormat) {
    struct Case {
        const char *name;
        const char *uri;
        int64_t number;
        const char *key;
    };
    const std::vector<Case> cases = {
        {"a", "b", 7, "v1:1:a|1:b|7"},
        {nullptr, nullptr, -1, "v1:0:|0:|-1"},
        {"\xC3\xA9", "x:y|z", INT64_MIN, "v1:2:\xC3\xA9|5:x:y|z|-9223372036854775808"},
        {"", "file:///m.mkv", INT64_MAX, "v1:0:|13:file:///m.mkv|9223372036854775807"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(s(kelv_item_hash_key(c.name, c.uri, c.number)), c.key);
        EXPECT_EQ(last_error(), "");
    }
}

TEST_F(ItemProps, HashKeyLimitAndChecks) {
    // "v1:65522:<name>|0:|0" is exactly 65536 bytes.
    const std::string fits(65522, 'n'), over(65523, 'n');
    EXPECT_EQ(s(kelv_item_hash_key(fits.c_str(), "", 0)).size(), 65536u);
    struct Case {
        std::string name, uri;
        const char *message;
    };
    const std::vector<Case> cases = {
        {over, "", "item key longer than 65536 bytes"},
        {std::string(65000, 'n'), std::string(1000, 'u'), "item key longer than 65536 bytes"},
        {"\xC0\x80", "\xC0\x80", "name is not valid UTF-8"},
        {"ok", "\xED\xA0\x80", "uri is not valid UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(kelv_item_hash_key(c.name.c_str(), c.uri.c_str(), 0), nullptr);
        EXPECT_EQ(last_error(), c.message);
    }
    // The longest key is a valid item key.
    std::string key = s(kelv_item_hash_key(fits.c_str(), "", 0));
    EXPECT_EQ(kelv_item_prop_set(key.c_str(), "p", "v"), 0);
}

TEST_F(ItemProps, SetReplaceGetAndDelete) {
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_item_prop_set("item", "title", "first"), 0);
    ASSERT_EQ(kelv_item_prop_set("item", "empty", ""), 0);
    ASSERT_EQ(kelv_item_prop_set("item", "title", "second"), 0);
    EXPECT_EQ(s(kelv_item_prop_get("item", "title")), "second");
    EXPECT_EQ(s(kelv_item_prop_get("item", "empty")), "");
    ASSERT_EQ(kelv_item_prop_set("item", "title", nullptr), 0);
    EXPECT_EQ(kelv_item_prop_get("item", "title"), nullptr);
    EXPECT_EQ(last_error(), "no property 'title'");
    EXPECT_EQ(s(kelv_item_prop_get("item", "empty")), "");
    // Deleting the last property deletes the item.
    ASSERT_EQ(kelv_item_prop_set("item", "empty", nullptr), 0);
    EXPECT_EQ(kelv_item_prop_get("item", "empty"), nullptr);
    EXPECT_EQ(last_error(), "no property 'empty'");
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "item_props", "item", 1},
                                              {0, "item_props", "item", 1},
                                              {0, "item_props", "item", 1},
                                              {0, "item_props", "item", 2},
                                              {0, "item_props", "item", 2}}));
    // The item can get properties again.
    ASSERT_EQ(kelv_item_prop_set("item", "p", "v"), 0);
    EXPECT_EQ(s(kelv_item_prop_get("item", "p")), "v");
}

TEST_F(ItemProps, RefusalsChangeNothing) {
    ASSERT_EQ(kelv_item_prop_set("item", "p", "v"), 0);
    const std::vector<RefusedCall> cases = {
        {"delete missing prop", [] { return kelv_item_prop_set("item", "q", nullptr); },
         KELV_ERR_NO_SUCH_KEY, "no property 'q'"},
        {"delete on missing item", [] { return kelv_item_prop_set("none", "p", nullptr); },
         KELV_ERR_NO_SUCH_KEY, "no property 'p'"},
        {"item key first", [] { return kelv_item_prop_set("", "", nullptr); }, KELV_ERR_INVALID_ARG,
         "item_key is empty"},
        {"null prop", [] { return kelv_item_prop_set("item", nullptr, "v"); }, KELV_ERR_INVALID_ARG,
         "prop is NULL"},
        {"bad value", [] { return kelv_item_prop_set("item", "p", "\xC3("); }, KELV_ERR_INVALID_ARG,
         "value is not valid UTF-8"},
        {"get missing item", [] { return text_result(kelv_item_prop_get("none", "p")); }, kNoText,
         "no property 'p'"},
        {"get bad item key", [] { return text_result(kelv_item_prop_get("\x80", "p")); }, kNoText,
         "item_key is not valid UTF-8"},
        {"get empty prop", [] { return text_result(kelv_item_prop_get("item", "")); }, kNoText,
         "prop is empty"},
        {"get bad prop of a missing item",
         [] { return text_result(kelv_item_prop_get("none", "\xC3(")); }, kNoText,
         "prop is not valid UTF-8"},
    };
    const PropProbes probes = {{"item", "p"}, {"item", "q"}, {"none", "p"}};
    expect_refusals(cases, [&] { return records_snapshot(probes); });
}

TEST_F(ItemProps, AllocationFailuresChangeNothing) {
    // A failed first property of a new item must not leave an empty item
    // behind: the sweep's block count sees such a map.
    auto setup = [] {
        kelv_shutdown();
        ASSERT_EQ(kelv_item_prop_set("item", "p", "v"), 0);
        ASSERT_EQ(kelv_item_prop_set("other", "p", "w"), 0);
    };
    const PropProbes probes = {{"item", "p"}, {"item", "q"}, {"new", "p"}, {"other", "p"}};
    const std::vector<std::function<int32_t()>> ops = {
        [] { return kelv_item_prop_set("new", "p", "x"); },
        [] { return kelv_item_prop_set("item", "q", "x"); },
        [] { return kelv_item_prop_set("item", "p", "replaced"); },
        [] { return text_rc(kelv_item_prop_get("item", "p")); },
        [] { return text_rc(kelv_item_hash_key("name", "uri", 3)); },
    };
    for (int mode : {0, 1})
        for (size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE("op " + std::to_string(i) + " mode " + std::to_string(mode));
            EXPECT_GT(sweep_records(setup, ops[i], mode, probes), 0);
        }
}

TEST_F(ItemProps, DeletingTheLastPropertyReleasesTheItem) {
    const long empty = settled_blocks();
    ASSERT_EQ(kelv_item_prop_set("item", "a", "1"), 0);
    ASSERT_EQ(kelv_item_prop_set("item", "b", "2"), 0);
    ASSERT_EQ(kelv_item_prop_set("item", "a", nullptr), 0);
    ASSERT_EQ(kelv_item_prop_set("item", "b", nullptr), 0);
    EXPECT_EQ(settled_blocks(), empty);
}
