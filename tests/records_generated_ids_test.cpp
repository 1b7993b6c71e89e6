// A key the library makes itself never takes the place of an existing
// record: identifier sources repeat (a restarted or wrapped counter, a host
// callback), and the record the repeat names must survive.
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {
const char *const kFirstCounterId = "00000000-0000-4000-8000-000000000000";
const int64_t kPast48Bits = int64_t{1} << 48;  // prints as the same key as 0

int32_t same_host_id(void *, char *buf, size_t cap) {
    snprintf(buf, cap, "%s", "host-id");
    return 0;
}

// One way of making a record under a generated identifier.
struct Maker {
    const char *what;
    const char *family;
    std::function<const char *()> make;
};

const std::vector<Maker> &makers() {
    static const std::vector<Maker> all = {
        {"point bookmark", "bookmark",
         [] { return kelv_bookmark_add_point("song-B", 2000, nullptr); }},
        {"A-B bookmark", "bookmark",
         [] { return kelv_bookmark_add_ab("song-B", 2000, 3000, nullptr); }},
        {"playlist", "playlist", [] { return kelv_playlist_new("Workout"); }},
    };
    return all;
}

// A source of identifiers set up twice: the second time it repeats the
// identifier it gave first.
struct Source {
    const char *what;
    std::function<void()> start;
    std::function<void()> repeat;
    const char *id;
};

const std::vector<Source> &sources() {
    static const std::vector<Source> all = {
        {"counter restarted", [] { kelv_uuid_use_counter(0); }, [] { kelv_uuid_use_counter(0); },
         kFirstCounterId},
        {"counter past 48 bits", [] { kelv_uuid_use_counter(0); },
         [] { kelv_uuid_use_counter(kPast48Bits); }, kFirstCounterId},
        {"host callback repeats", [] { kelv_uuid_set_cb(same_host_id, nullptr); },
         [] { kelv_uuid_set_cb(same_host_id, nullptr); }, "host-id"},
    };
    return all;
}

class GeneratedIds : public StoreTest {
  protected:
    // A bookmark and a playlist with song-A in it, both under `id`.
    void make_records_under(const char *id) {
        ASSERT_EQ(s(kelv_bookmark_add_point("song-A", 1000, id)), id);
        ASSERT_EQ(kelv_playlist_add(id, "Road trip"), KELV_OK);
        ASSERT_EQ(kelv_playlist_assign("song-A", id), KELV_OK);
    }

    void expect_refused(const Maker &m, const char *id) {
        std::string before = observe_store();
        EventLog log;
        log.attach();
        EXPECT_EQ(m.make(), nullptr);
        kelv_set_change_cb(nullptr, nullptr);
        EXPECT_EQ(last_error(),
                  std::string("new identifier '") + id + "' already names a " + m.family);
        EXPECT_EQ(log.events, std::vector<Event>{});
        EXPECT_EQ(observe_store(), before);
        EXPECT_EQ(kelv_bookmark_count("song-A"), 1);
        EXPECT_EQ(kelv_playlist_count(), 1);
        EXPECT_EQ(s(kelv_playlist_name(id)), "Road trip");
    }
};
}  // namespace

TEST_F(GeneratedIds, ARepeatedIdentifierIsRefusedAndChangesNothing) {
    for (const Source &src : sources()) {
        for (const Maker &m : makers()) {
            SCOPED_TRACE(std::string(src.what) + ", " + m.what);
            kelv_shutdown();
            kelv_use_memory_backend();
            src.start();
            // The first record of the family takes the identifier.
            if (std::string(m.family) == "bookmark") {
                ASSERT_EQ(s(kelv_bookmark_add_point("song-A", 1000, nullptr)), src.id);
                ASSERT_EQ(kelv_playlist_add(src.id, "Road trip"), KELV_OK);
            } else {
                ASSERT_EQ(s(kelv_playlist_new("Road trip")), src.id);
                ASSERT_EQ(s(kelv_bookmark_add_point("song-A", 1000, src.id)), src.id);
            }
            ASSERT_EQ(kelv_playlist_assign("song-A", src.id), KELV_OK);
            src.repeat();
            expect_refused(m, src.id);
        }
    }
}

TEST_F(GeneratedIds, AHostChosenKeyIsProtectedFromTheCounter) {
    kelv_use_memory_backend();
    make_records_under(kFirstCounterId);
    for (const Maker &m : makers()) {
        SCOPED_TRACE(m.what);
        kelv_uuid_use_counter(0);
        expect_refused(m, kFirstCounterId);
    }
    // The refusal does not hold the source back: the next identifier is free.
    EXPECT_EQ(s(kelv_playlist_new("Workout")), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(kelv_playlist_count(), 2);
}

TEST_F(GeneratedIds, AnIdentifierTakenInTheOtherFamilyIsUsed) {
    // Bookmarks and playlists are separate families: a playlist id does not
    // keep a bookmark from using the same identifier, and the other way round.
    make_records_under(kFirstCounterId);
    kelv_uuid_use_counter(1);
    ASSERT_EQ(s(kelv_playlist_new("P1")), "00000000-0000-4000-8000-000000000001");
    kelv_uuid_use_counter(1);
    EXPECT_EQ(s(kelv_bookmark_add_point("song-B", 5, nullptr)),
              "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(kelv_playlist_count(), 2);
    EXPECT_EQ(kelv_bookmark_count("song-B"), 1);
}

TEST_F(GeneratedIds, AnExplicitKeyStillReplacesOrRenames) {
    make_records_under("k1");
    EventLog log;
    log.attach();
    EXPECT_EQ(s(kelv_bookmark_add_point("song-B", 9, "k1")), "k1");
    EXPECT_EQ(kelv_playlist_add("k1", "Renamed"), KELV_OK);
    kelv_set_change_cb(nullptr, nullptr);
    EXPECT_EQ(kelv_bookmark_count("song-A"), 0);
    EXPECT_EQ(kelv_bookmark_count("song-B"), 1);
    EXPECT_EQ(s(kelv_playlist_name("k1")), "Renamed");
    EXPECT_EQ(log.events, (std::vector<Event>{{1, "BookmarkService", "k1", KELV_CHANGE_SET},
                                              {1, "PlaylistService", "k1", KELV_CHANGE_SET}}));
}
