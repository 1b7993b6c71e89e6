// The C++ wrapper: copied texts, Result/Error, the std::function change
// subscription and the virtual Backend with its binding.
#include <map>
#include <stdexcept>

#include "kelv.hpp"
#include "support/harness.h"

namespace {

using kelv::Scope;

// The tests call the C++ wrapper against the real library and check what it adds to the C
// functions: owned texts, errors with code and message, and objects that tie a callback or a
// backend to a C++ scope. Store contents, schema, identifier source and backend are library state,
// so steps within a test build on one another. The backend tests go through MapBackend, whose
// blobs outlive a binding and can be loaded again after a shutdown.
class WrapperTest : public StoreTest {};

TEST_F(WrapperTest, ValuesRoundTripThroughTheVariant) {
    // The spelled-out types decide which alternative each value holds, and 0.25 is exact in
    // binary, so equality is a fair check.
    const std::vector<std::pair<std::string, kelv::Value>> cases = {
        {"s", kelv::Value(std::string("dark"))},
        {"i", kelv::Value(int64_t{-42})},
        {"f", kelv::Value(0.25)},
        {"b", kelv::Value(true)},
    };
    for (const auto &[key, value] : cases) ASSERT_TRUE(kelv::set(Scope::Roaming, "c", key, value));
    for (const auto &[key, value] : cases) {
        auto got = kelv::get(Scope::Roaming, "c", key);
        ASSERT_TRUE(got.ok()) << key << ": " << got.error().message();
        EXPECT_EQ(got.value(), value) << key;
    }
    // Keys come back in the order they were set; sorted order would be b, f, i, s.
    EXPECT_EQ(kelv::keys(Scope::Roaming, "c"), (std::vector<std::string>{"s", "i", "f", "b"}));
    EXPECT_EQ(kelv::containers(Scope::Roaming), std::vector<std::string>{"c"});
}

TEST_F(WrapperTest, FailuresCarryCodeNameAndMessage) {
    auto missing = kelv::get_i64(Scope::Local, "settings", "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), KELV_ERR_NO_SUCH_CONTAINER);
    EXPECT_EQ(missing.error().name(), "ERR_NO_SUCH_CONTAINER");
    EXPECT_EQ(missing.error().message(), "no container 'settings'");
    EXPECT_EQ(missing.value_or(7), 7);

    ASSERT_TRUE(kelv::set(Scope::Local, "settings", "n", kelv::Value(int64_t{1})));
    // Container and key both exist here, so the failure can only come from asking for text where
    // an integer is stored.
    auto wrong = kelv::get_str(Scope::Local, "settings", "n");
    EXPECT_EQ(wrong.error().code(), KELV_ERR_TYPE_MISMATCH);
    // The message is copied: a later success does not empty it.
    ASSERT_TRUE(kelv::get_i64(Scope::Local, "settings", "n"));
    EXPECT_FALSE(wrong.error().message().empty());

    kelv::Status bad = kelv::set(Scope::Local, "settings", "", kelv::Value(true));
    EXPECT_EQ(bad.error().code(), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(bad.error().message(), "key is empty");
}

// Text-returning functions report a failure without a code; the wrapper
// recovers it from the fixed wording of the message.
TEST_F(WrapperTest, TextFailuresGetTheirCode) {
    struct Case {
        const char *what;
        kelv::Result<std::string> result;
        int32_t code;
    };
    // This text under c/k is what the i64 setting N finds once the schema is loaded, which
    // produces the type mismatch.
    ASSERT_TRUE(kelv::set(Scope::Local, "c", "k", kelv::Value(std::string("v"))));
    // The results are gathered first and checked at the end, so each must keep its own code
    // through all the calls that follow it.
    std::vector<Case> cases;
    cases.push_back({"absent property", kelv::item_prop_get("item", "p"), KELV_ERR_NO_SUCH_KEY});
    cases.push_back({"absent bookmark", kelv::bookmark_label("bm"), KELV_ERR_NO_SUCH_KEY});
    cases.push_back({"absent playlist", kelv::playlist_name("pl"), KELV_ERR_NO_SUCH_KEY});
    cases.push_back({"no schema", kelv::setting_get_json("x"), KELV_ERR_NO_SCHEMA});
    cases.push_back({"bad argument", kelv::bookmark_add_point("f", -1), KELV_ERR_INVALID_ARG});
    // Loaded only after the "no schema" case; with a schema present, an unknown name gives
    // KELV_ERR_NO_SUCH_KEY instead.
    ASSERT_TRUE(
        kelv::schema_load(R"({"settings":[{"name":"N","key":"k","type":"i64","container":"c"}]})"));
    cases.push_back({"stored type differs", kelv::setting_get_json("N"), KELV_ERR_TYPE_MISMATCH});
    cases.push_back({"unknown setting", kelv::setting_get_json("M"), KELV_ERR_NO_SUCH_KEY});
    // The identifier source fails the texts that need a new identifier.
    kelv_uuid_use_counter(7);
    // Takes identifier 7. Restarting the counter at 7 then makes the second creation draw the same
    // identifier, which is refused although equal names are no obstacle.
    ASSERT_TRUE(kelv::playlist_new("Mix"));
    kelv_uuid_use_counter(7);
    cases.push_back({"repeated identifier", kelv::playlist_new("Mix"), KELV_ERR_BACKEND});
    // A lambda without captures converts to the plain function pointer the C function takes; its
    // result of 1 reports failure.
    kelv_uuid_set_cb([](void *, char *, size_t) -> int32_t { return 1; }, nullptr);
    cases.push_back({"identifier callback", kelv::bookmark_add_point("f", 0), KELV_ERR_BACKEND});
    kelv_uuid_set_cb(nullptr, nullptr);
    for (const auto &c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.what;
        EXPECT_EQ(c.result.error().code(), c.code) << c.what << ": " << c.result.error().message();
    }
    // Two layers: the Result says the lookup worked, the optional inside says the file has no
    // playlist.
    auto none = kelv::playlist_of("file");  // absent without failure
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
}

TEST_F(WrapperTest, ReturnedTextsOutliveTheNextCall) {
    // All three results are read only after the last call. A wrapper that handed out the library's
    // own pointer could show a later text in an earlier result.
    auto a = kelv::bookmark_add_point("file", 1000, std::string("a"));
    auto b = kelv::bookmark_add_ab("file", 1000, 2000, std::string("b"));
    auto label = kelv::bookmark_label("a");
    ASSERT_TRUE(a && b && label);
    EXPECT_EQ(a.value(), "a");
    EXPECT_EQ(b.value(), "b");
    // No label was given, so the text is made from the position: 1000 milliseconds become one
    // second.
    EXPECT_EQ(label.value(), "[00:00:01]");
    EXPECT_EQ(kelv::bookmark_keys(std::string("file")), (std::vector<std::string>{"a", "b"}));
}

TEST_F(WrapperTest, RecordFamilies) {
    auto id = kelv::playlist_new("Mix");
    ASSERT_TRUE(id);
    ASSERT_TRUE(kelv::playlist_assign("f1", id.value()));
    ASSERT_TRUE(kelv::playlist_assign("f2", id.value()));
    EXPECT_EQ(kelv::playlists(), std::vector<std::string>{id.value()});
    EXPECT_EQ(kelv::playlist_members(id.value()), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(kelv::playlist_of("f1").value(), std::optional<std::string>(id.value()));
    // Unassigning a file that has no playlist is a failure, whereas playlist_of treats the same
    // absence as a normal empty answer.
    EXPECT_EQ(kelv::playlist_unassign("f9").error().code(), KELV_ERR_NO_SUCH_KEY);

    ASSERT_TRUE(kelv::fav_add("tok", "meta", "Name"));
    auto favs = kelv::favourites();
    ASSERT_EQ(favs.size(), 1u);
    EXPECT_EQ(favs[0].token + "|" + favs[0].metadata + "|" + favs[0].display_name, "tok|meta|Name");
    // As with playlist_of, an unknown token is a success holding an empty optional.
    EXPECT_EQ(kelv::fav_resolve("tok").value(), std::optional<std::string>("tok"));
    EXPECT_FALSE(kelv::fav_resolve("other").value().has_value());

    auto item = kelv::item_hash_key("Song", "file:///s", 3);
    ASSERT_TRUE(item);
    ASSERT_TRUE(kelv::item_prop_set(item.value(), "rating", "5"));
    EXPECT_EQ(kelv::item_prop_get(item.value(), "rating").value(), "5");
    ASSERT_TRUE(kelv::item_prop_remove(item.value(), "rating"));
    // Item properties differ: reading one that has been removed is a failure, not an empty value.
    EXPECT_FALSE(kelv::item_prop_get(item.value(), "rating"));
}

TEST_F(WrapperTest, SubscriptionDeliversEventsUntilDestroyed) {
    // Declared outside the block because the callback refers to it and the checks read it after
    // the subscription is gone.
    std::vector<kelv::Change> seen;
    {
        kelv::ChangeSubscription sub([&](const kelv::Change &c) { seen.push_back(c); });
        ASSERT_TRUE(kelv::set(Scope::Local, "c", "k", kelv::Value(true)));
        kelv::arm_destructive(true);
        ASSERT_TRUE(kelv::reset_scope(Scope::Local));
    }
    ASSERT_TRUE(kelv::set(Scope::Local, "c", "k", kelv::Value(true)));  // after: not seen
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].scope, Scope::Local);
    EXPECT_EQ(seen[0].container, std::optional<std::string>("c"));
    EXPECT_EQ(seen[0].key, std::optional<std::string>("k"));
    EXPECT_EQ(seen[0].kind, KELV_CHANGE_SET);
    // A reset concerns the whole scope, so the event names neither container nor key.
    EXPECT_FALSE(seen[1].container.has_value());
    EXPECT_FALSE(seen[1].key.has_value());
    EXPECT_EQ(seen[1].kind, KELV_CHANGE_RESET);
}

TEST_F(WrapperTest, ThrowingCallbackDoesNotUnwindThroughTheLibrary) {
    // The exception must be stopped before it reaches the library's C interface. The set still
    // succeeds and the value is stored, so a failing listener does not undo a change.
    kelv::ChangeSubscription sub([](const kelv::Change &) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(kelv::set(Scope::Local, "c", "k", kelv::Value(int64_t{1})));
    EXPECT_EQ(kelv::get_i64(Scope::Local, "c", "k").value(), 1);
}

// A host backend keeping blobs in a map; it can be told to fail or throw.
struct MapBackend : kelv::Backend {
    std::map<Scope, std::string> blobs;
    // Counts completed saves, one per scope, as a throwing call leaves before the increment.
    int saves = 0;
    bool fail_load = false, throw_on_save = false;
    kelv::Result<std::optional<std::string>> load(Scope s) override {
        // The number -42 reappears in the library's message; the text "disk gone" does not.
        if (fail_load) return kelv::Error(-42, "disk gone");
        auto it = blobs.find(s);
        // An empty optional means nothing has been saved yet, which the library accepts as a
        // normal load.
        if (it == blobs.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    kelv::Status save(Scope s, std::string_view blob) override {
        if (throw_on_save) throw std::runtime_error("full");
        ++saves;
        // The view is copied into a string so that the map owns its text.
        blobs[s] = std::string(blob);
        return {};
    }
};

TEST_F(WrapperTest, BackendSavesAndLoadsThroughVirtualCalls) {
    // Lives outside both blocks, so the blobs survive the first binding and the shutdown.
    MapBackend backend;
    {
        kelv::BackendBinding binding(backend);
        ASSERT_TRUE(kelv::load());
        ASSERT_TRUE(kelv::set(Scope::Roaming, "c", "k", kelv::Value(std::string("v"))));
        ASSERT_TRUE(kelv::save());
        // One kelv::save() calls the backend for both scopes, though only Roaming was changed.
        EXPECT_EQ(backend.saves, 2);
        EXPECT_EQ(backend.blobs[Scope::Roaming], kelv::dump_json(Scope::Roaming).value());
    }
    // Drops the values held in memory, so the text read below has to come from the saved blob.
    kelv::shutdown();
    {
        kelv::BackendBinding binding(backend);
        ASSERT_TRUE(kelv::load());
        EXPECT_EQ(kelv::get_str(Scope::Roaming, "c", "k").value(), "v");
        EXPECT_NE(kelv::stats_json().value().find("\"backend\":\"host\""), std::string::npos);
    }
    // The binding's end removes the backend.
    EXPECT_EQ(kelv::save().error().code(), KELV_ERR_NO_BACKEND);
}

TEST_F(WrapperTest, BackendFailuresReachTheHost) {
    MapBackend backend;
    kelv::BackendBinding binding(backend);
    backend.fail_load = true;
    kelv::Status st = kelv::load();
    EXPECT_EQ(st.error().code(), KELV_ERR_BACKEND);
    // The host's own code appears only inside the message; the caller gets KELV_ERR_BACKEND.
    EXPECT_EQ(st.error().message(), "roaming: backend load failed (-42)");
    backend.fail_load = false;
    backend.throw_on_save = true;
    // The failed load does not block saving, so the call reaches the backend and its throw. An
    // exception carries no number, hence no parentheses in the message.
    st = kelv::save();
    EXPECT_EQ(st.error().code(), KELV_ERR_BACKEND);
    EXPECT_EQ(st.error().message(), "local: backend save failed");
}

TEST_F(WrapperTest, UnreadableBlobMarksTheScope) {
    MapBackend backend;
    // Only Local has a bad blob. Roaming has none, which is no failure, so its flag stays false.
    backend.blobs[Scope::Local] = "not json";
    kelv::BackendBinding binding(backend);
    kelv::Status st = kelv::load();
    EXPECT_EQ(st.error().code(), KELV_ERR_SERIALIZE);
    EXPECT_TRUE(kelv::scope_load_failed(Scope::Local));
    EXPECT_FALSE(kelv::scope_load_failed(Scope::Roaming));
    // Saving is refused while the scope is marked, which keeps the unreadable blob from being
    // overwritten, as the next check confirms.
    EXPECT_EQ(kelv::save().error().code(), KELV_ERR_SERIALIZE);
    EXPECT_EQ(backend.blobs[Scope::Local], "not json");
}

}  // namespace
