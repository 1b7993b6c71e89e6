// A snapshot of everything the record functions let a host observe:
// playlists with their members, bookmarks (fields, per-file order and the
// JSON listing), favourites, and the item properties named in `probes`
// (there is no enumeration of item properties, so tests say what to look at).
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

using PropProbes = std::vector<std::pair<std::string, std::string>>;

inline std::string snap_str(const char *p) { return p ? std::string(p) : std::string("(null)"); }

inline void snapshot_playlists(std::ostringstream &out) {
    int32_t n = kelv_playlist_count();
    out << "playlists " << n << "\n";
    for (int32_t i = 0; i < n; ++i) {
        std::string id = snap_str(kelv_playlist_id(i));
        out << " " << id << " '" << snap_str(kelv_playlist_name(id.c_str())) << "':";
        int32_t m = kelv_playlist_member_count(id.c_str());
        for (int32_t j = 0; j < m; ++j) {
            std::string f = snap_str(kelv_playlist_member(id.c_str(), j));
            out << " " << f << "@" << snap_str(kelv_playlist_of(f.c_str()));
        }
        out << "\n";
    }
}

inline void snapshot_bookmarks(std::ostringstream &out) {
    int32_t n = kelv_bookmark_count(nullptr);
    out << "bookmarks " << n << "\n";
    std::set<std::string> files;
    for (int32_t i = 0; i < n; ++i) {
        std::string k = snap_str(kelv_bookmark_key(nullptr, i));
        std::string f = snap_str(kelv_bookmark_file(k.c_str()));
        files.insert(f);
        out << " " << k << " " << f << " " << kelv_bookmark_type(k.c_str()) << " "
            << kelv_bookmark_start_ms(k.c_str()) << "-" << kelv_bookmark_end_ms(k.c_str()) << "\n";
    }
    for (const std::string &f : files) {
        out << " file " << f << ":";
        int32_t m = kelv_bookmark_count(f.c_str());
        for (int32_t j = 0; j < m; ++j) out << " " << snap_str(kelv_bookmark_key(f.c_str(), j));
        out << "\n";
    }
    out << " json " << snap_str(kelv_bookmarks_json(nullptr, -1)) << "\n";
}

inline void snapshot_favourites(std::ostringstream &out) {
    int32_t n = kelv_fav_count(nullptr);
    out << "favourites " << n << "\n";
    for (int32_t i = 0; i < n; ++i) {
        out << " " << snap_str(kelv_fav_token(i));
        out << " '" << snap_str(kelv_fav_metadata(i));
        out << "' '" << snap_str(kelv_fav_display_name(i)) << "'\n";
    }
}

inline std::string records_snapshot(const PropProbes &probes = {}) {
    std::ostringstream out;
    snapshot_playlists(out);
    snapshot_bookmarks(out);
    snapshot_favourites(out);
    for (const auto &[item, prop] : probes)
        out << "prop " << item << "/" << prop << "="
            << snap_str(kelv_item_prop_get(item.c_str(), prop.c_str())) << "\n";
    return out.str();
}

// sweep_alloc_failures that also compares records_snapshot() before and
// after each failed run, and expects ERR_OOM with "out of memory" then.
inline long sweep_records(const std::function<void()> &setup, const std::function<int32_t()> &op,
                          int mode, const PropProbes &probes = {}) {
    std::string before;
    auto setup_and_snap = [&] {
        setup();
        before = records_snapshot(probes);
    };
    auto check = [&](int32_t rc) {
        EXPECT_EQ(rc, KELV_ERR_OOM);
        EXPECT_EQ(std::string(kelv_last_error()), "out of memory");
        EXPECT_EQ(records_snapshot(probes), before);
    };
    return sweep_alloc_failures(setup_and_snap, op, check, {mode});
}

// Adapts a text-returning call to the sweep: NULL reads as ERR_OOM (the
// sweep then also checks the message).
inline int32_t text_rc(const char *p) { return p ? KELV_OK : KELV_ERR_OOM; }

// Blocks the library holds, with exactly one text in the returned-text slot,
// so that counts taken at different moments compare. An index entry left
// behind (an empty member list, key list or property map) shows up here.
inline long settled_blocks() {
    kelv_item_hash_key("", "", 0);
    return kelvtest_live_blocks();
}
