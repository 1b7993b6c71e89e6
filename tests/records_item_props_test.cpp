// Item properties and the canonical item key.
#include <algorithm>

#include "support/numbered.h"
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
        {"get null prop", [] { return text_result(kelv_item_prop_get("item", nullptr)); }, kNoText,
         "prop is NULL"},
        {"get bad prop of a missing item",
         [] { return text_result(kelv_item_prop_get("none", "\xC3(")); }, kNoText,
         "prop is not valid UTF-8"},
    };
    const PropProbes probes = {{"item", "p"}, {"item", "q"}, {"none", "p"}};
    expect_refusals(cases, [&] { return records_snapshot(probes); });
}

TEST_F(ItemProps, AllocationFailuresChangeNothing) {
    // A failed first property of a new item must not leave an empty item
    // behind: the sweep's block count sees such a map. "full" has eight
    // properties, as many as one block takes; "many" has ten; "pair" holds
    // a text long enough for a block of its own.
    auto setup = [] {
        kelv_shutdown();
        ASSERT_EQ(kelv_item_prop_set("item", "p", "v"), 0);
        ASSERT_EQ(kelv_item_prop_set("other", "p", "w"), 0);
        for (int i = 0; i < 10; ++i) {
            if (i < 8) {
                ASSERT_EQ(kelv_item_prop_set("full", numbered("p", i).c_str(), "f"), 0);
            }
            ASSERT_EQ(kelv_item_prop_set("many", numbered("p", i).c_str(), "m"), 0);
        }
        ASSERT_EQ(kelv_item_prop_set("pair", "small", "s"), 0);
        ASSERT_EQ(kelv_item_prop_set("pair", "large", std::string(400, 'l').c_str()), 0);
    };
    const PropProbes probes = {{"item", "p"},     {"item", "q"},    {"new", "p"},   {"other", "p"},
                               {"full", "p0"},    {"full", "p8"},   {"many", "p0"}, {"many", "p10"},
                               {"pair", "small"}, {"pair", "large"}};
    const std::vector<std::function<int32_t()>> ops = {
        [] { return kelv_item_prop_set("new", "p", "x"); },
        [] { return kelv_item_prop_set("item", "q", "x"); },
        [] { return kelv_item_prop_set("item", "p", "replaced"); },
        [] { return kelv_item_prop_set("full", "p8", "x"); },
        [] { return kelv_item_prop_set("many", "p10", "x"); },
        [] { return kelv_item_prop_set("many", "p0", "replaced"); },
        [] { return text_rc(kelv_item_prop_get("item", "p")); },
        [] { return text_rc(kelv_item_hash_key("name", "uri", 3)); },
    };
    for (int mode : {0, 1})
        for (size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE("op " + std::to_string(i) + " mode " + std::to_string(mode));
            EXPECT_GT(sweep_records(setup, ops[i], mode, probes), 0);
        }
}

// Removing a long text leaves most of its block unused, so the rest moves to
// a block of its size; without memory for that the block closes up in place
// instead: the removal still succeeds, and the item is the same either way.
TEST_F(ItemProps, ARemovalNeedsNoMemory) {
    const std::string large(400, 'l');
    auto setup = [&] {
        kelv_shutdown();
        ASSERT_EQ(kelv_item_prop_set("pair", "small", "s"), 0);
        ASSERT_EQ(kelv_item_prop_set("pair", "large", large.c_str()), 0);
        ASSERT_EQ(kelv_item_prop_set("pair", "last", "t"), 0);
    };
    auto remove = [] { return kelv_item_prop_set("pair", "large", nullptr); };
    // What a removal with memory to spare leaves, and a set after it.
    setup();
    ASSERT_EQ(remove(), 0);
    const std::string removed = s(kelv_dump_json(0));
    const long blocks = settled_blocks();
    ASSERT_EQ(kelv_item_prop_set("pair", "more", "m"), 0);
    const std::string then = s(kelv_dump_json(0));
    for (int mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        long seen = sweep_alloc_failures(setup, remove,
                                         [&](int32_t rc) {
                                             EXPECT_EQ(rc, 0);
                                             EXPECT_EQ(s(kelv_dump_json(0)), removed);
                                             EXPECT_EQ(settled_blocks(), blocks);
                                             ASSERT_EQ(kelv_item_prop_set("pair", "more", "m"), 0);
                                             EXPECT_EQ(s(kelv_dump_json(0)), then);
                                         },
                                         {mode, true});
        EXPECT_GT(seen, 0);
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

namespace {
using Props = std::vector<std::pair<std::string, std::string>>;

// The item_props section of LOCAL's blob as a model of items in order
// would be written (the texts need no escaping but for '"').
std::string props_json(const std::vector<std::pair<std::string, Props>> &items) {
    std::string out = "{";
    for (const auto &item : items) {
        if (out.size() > 1) out += ",";
        out += "\"" + item.first + "\":{";
        for (size_t i = 0; i < item.second.size(); ++i) {
            std::string text;
            for (char c : item.second[i].second)
                text += c == '"' ? std::string("\\\"") : std::string(1, c);
            out += (i ? ",\"" : "\"") + item.second[i].first + "\":\"" + text + "\"";
        }
        out += "}";
    }
    return out + "}";
}

std::string dumped_props() {
    std::string d = s(kelv_dump_json(0));
    // The last member but for a quarantine, which this store has none of.
    size_t at = d.find("\"item_props\":"), end = d.size() - 1;
    if (at == std::string::npos || d.find("\"quarantine\"") != std::string::npos) return d;
    at += std::string("\"item_props\":").size();
    return d.substr(at, end - at);
}
}  // namespace

// Three items whose properties are set, replaced and removed at random
// against a model: one that mostly holds more than eight, one around eight
// and one that often loses its last. After every step each of its names is
// read back and the blob's section is compared; then once more after a save
// and a load, which builds them afresh.
TEST_F(ItemProps, PropertiesKeepTheirOrderThroughEveryChange) {
    struct Item {
        const char *key;
        uint64_t names, removal_in;  // a removal one step in `removal_in`
    };
    const Item items[] = {{"a", 14, 4}, {"b", 10, 2}, {"c", 3, 2}};
    std::vector<std::pair<std::string, Props>> model;
    uint64_t rng = 0x2545f4914f6cdd1dull;
    auto next = [&rng](uint64_t n) {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        return (rng >> 33) % n;
    };
    auto check = [&](const Item &item) {
        auto it = std::find_if(model.begin(), model.end(),
                               [&](const auto &m) { return m.first == item.key; });
        for (uint64_t n = 0; n < item.names; ++n) {
            const std::string name = numbered("p", (int)n);
            const char *got = kelv_item_prop_get(item.key, name.c_str());
            const std::pair<std::string, std::string> *want = nullptr;
            if (it != model.end())
                for (const auto &p : it->second)
                    if (p.first == name) want = &p;
            if (want) {
                EXPECT_EQ(s(got), want->second) << item.key << "/" << name;
            } else {
                EXPECT_EQ(got, nullptr) << item.key << "/" << name;
                EXPECT_EQ(last_error(), "no property '" + name + "'");
            }
        }
        EXPECT_EQ(dumped_props(), props_json(model));
    };
    int crossings = 0, emptied = 0;  // items going from eight properties to nine; to none
    for (int step = 0; step < 3000 && !HasFailure(); ++step) {
        const Item &item = items[next(3)];
        const std::string name = numbered("p", (int)next(item.names));
        auto it = std::find_if(model.begin(), model.end(),
                               [&](const auto &m) { return m.first == item.key; });
        Props *props = it == model.end() ? nullptr : &it->second;
        auto prop = props ? std::find_if(props->begin(), props->end(),
                                         [&](const auto &p) { return p.first == name; })
                          : Props::iterator();
        const bool present = props && prop != props->end();
        if (next(item.removal_in) == 0) {
            ASSERT_EQ(kelv_item_prop_set(item.key, name.c_str(), nullptr),
                      present ? KELV_OK : KELV_ERR_NO_SUCH_KEY);
            if (present) props->erase(prop);
            if (props && props->empty()) {
                model.erase(it);
                ++emptied;
            }
        } else {
            // Texts of the same length as before, of other lengths, with a
            // quote to escape, and long ones that take a block of their own.
            std::string text;
            switch (next(4)) {
                case 0:
                    text = present ? std::string(prop->second.size(), 'r') : "r";
                    break;
                case 1:
                    text = std::string(next(6), 'x');
                    break;
                case 2:
                    text = "q\"" + std::to_string(step);
                    break;
                default:
                    text = std::string(300 + next(200), 'l');
            }
            ASSERT_EQ(kelv_item_prop_set(item.key, name.c_str(), text.c_str()), KELV_OK);
            if (present)
                prop->second = text;
            else if (props)
                crossings += (props->size() == 8), props->emplace_back(name, text);
            else
                model.emplace_back(item.key, Props{{name, text}});
        }
        check(item);
    }
    EXPECT_GT(crossings, 10);
    EXPECT_GT(emptied, 10);
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    ASSERT_EQ(kelv_save(), 0);
    ASSERT_EQ(kelv_load(), 0);
    for (const Item &item : items) check(item);
}

// Eight properties whose names have the longest length a name may have and
// whose texts are long: one block of several MiB, changed in place, made
// anew, closed up and read back after a save and a load.
TEST_F(ItemProps, LongestNamesAndLongTextsShareOneBlock) {
    std::vector<std::string> names, texts;
    for (int i = 0; i < 8; ++i) {
        names.push_back(std::string(65535, 'n') + (char)('a' + i));
        texts.push_back(std::string(1 << 19, (char)('A' + i)));
        ASSERT_EQ(kelv_item_prop_set("item", names[i].c_str(), texts[i].c_str()), 0);
    }
    texts[2].assign(texts[2].size(), 'x');  // the same length: in place
    ASSERT_EQ(kelv_item_prop_set("item", names[2].c_str(), texts[2].c_str()), 0);
    texts[5] += "longer";
    ASSERT_EQ(kelv_item_prop_set("item", names[5].c_str(), texts[5].c_str()), 0);
    ASSERT_EQ(kelv_item_prop_set("item", names[0].c_str(), nullptr), 0);
    names.erase(names.begin());
    texts.erase(texts.begin());
    auto check = [&] {
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(s(kelv_item_prop_get("item", names[i].c_str())), texts[i]) << i;
        Props props;
        for (size_t i = 0; i < names.size(); ++i) props.emplace_back(names[i], texts[i]);
        EXPECT_EQ(dumped_props(), props_json({{"item", props}}));
    };
    check();
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    ASSERT_EQ(kelv_save(), 0);
    ASSERT_EQ(kelv_load(), 0);
    check();
}
