// The input as a stored LOCAL blob, then as a stored ROAMING blob.
//
// Oracles: no sanitizer report; a refused blob leaves the scope as it was
// and blocks saving; a read blob survives dump/load/dump; and nothing of the
// input is lost: every entry of every section and every unknown top-level
// member shows up in the dump, in its section, among the preserved members,
// or in the quarantine with its raw JSON equal to the input fragment.
#include <set>
#include <utility>

#include "fuzz_common.h"

namespace {
using fz::fail;

// What a scope's sections hold, as read back from a dump.
struct DumpView {
    yyjson_doc *doc = nullptr;
    yyjson_val *root = nullptr;
    struct Quar {
        std::string path;
        yyjson_val *raw;
        bool claimed = false;
    };
    std::vector<Quar> quar;
    std::set<std::pair<std::string, std::string>> claimed;  // (section path, key)
    // Fragments are accounted for in two passes. Names can share a path (cut
    // at an escaped NUL or at the length limit) while only one of them can be
    // a member of the dump, so pass 1 takes the fragments whose name is no
    // member of their home object: they can only be in the quarantine, and
    // take their entries before pass 2 matches the others.
    int pass = 1;
    bool in_this_pass(yyjson_val *home, const std::string &key) const {
        bool member = yyjson_is_obj(home) && yyjson_obj_getn(home, key.data(), key.size());
        return member == (pass == 2);
    }

    explicit DumpView(const std::string &text) {
        doc = yyjson_read(text.data(), text.size(), 0);
        FZ_CHECK(doc, "dump is not JSON");
        root = yyjson_doc_get_root(doc);
        yyjson_val *q = yyjson_obj_get(root, "quarantine");
        size_t i, n;
        yyjson_val *e;
        yyjson_arr_foreach(q, i, n, e) {
            yyjson_val *p = yyjson_obj_get(e, "path");
            quar.push_back(
                {std::string(yyjson_get_str(p), yyjson_get_len(p)), yyjson_obj_get(e, "raw")});
        }
    }
    ~DumpView() { yyjson_doc_free(doc); }

    // A quarantine entry at `path` (or, when `prefix_only`, at any path that
    // starts with it) whose raw equals `raw` (NULL: no raw, written as null).
    bool claim_quarantine(const std::string &path, bool prefix_only, yyjson_val *raw) {
        for (Quar &q : quar) {
            if (q.claimed) continue;
            bool path_ok = prefix_only ? q.path.compare(0, path.size(), path) == 0 : q.path == path;
            if (!path_ok) continue;
            bool raw_ok = raw ? fz::same_json(q.raw, raw) : yyjson_is_null(q.raw);
            if (!raw_ok) continue;
            q.claimed = true;
            return true;
        }
        return false;
    }

    // The key present in the dump's object at `where` and not yet claimed.
    bool claim_member(yyjson_val *obj, const std::string &where, const std::string &key) {
        if (!yyjson_is_obj(obj) || !yyjson_obj_getn(obj, key.data(), key.size())) return false;
        return claimed.insert({where, key}).second;
    }
};

std::string str_of(yyjson_val *v) { return std::string(yyjson_get_str(v), yyjson_get_len(v)); }

// The library formats paths with %s, so a key stops at an escaped NUL, and
// cuts it to `max` bytes, stepping back to the start of a character cut in
// two so that the path stays valid UTF-8. `cut` tells whether it was cut
// (the matching then stays exact: a loose match could take another
// fragment's entry).
std::string path_part(const std::string &key, size_t max, bool *cut) {
    std::string k(key.c_str());
    *cut = k.size() > max;
    if (!*cut) return k;
    size_t n = max;
    while (n > 0 && ((unsigned char)k[n] & 0xC0) == 0x80) --n;
    return k.substr(0, n);
}

// One fragment: quarantined at the path built from `section` and `key` with
// `raw`, or else present under `key` in the dump's object `home`.
void account(DumpView &dv, const std::string &section, const std::string &key, size_t max,
             yyjson_val *raw, yyjson_val *home, const std::string &where) {
    if (!dv.in_this_pass(home, key)) return;
    bool cut;
    std::string part = path_part(key, max, &cut);
    // Only the first member of a valid name is preserved, so it is looked for
    // under its name first: a later member whose name has the same path (a
    // repeat, or the name up to an escaped NUL) and the same value is the one
    // in the quarantine.
    const bool preserved = where == "extra";
    if (preserved && dv.claim_member(home, where, key)) {
        // A preserved member must come back as the same JSON.
        if (!fz::same_json(yyjson_obj_getn(home, key.data(), key.size()), raw))
            fail("preserved member %s changed", key.c_str());
        return;
    }
    if (dv.claim_quarantine(section + part, false, raw)) return;
    if (!preserved && dv.claim_member(home, where, key)) return;
    fail("input fragment %s%s lost", section.c_str(), key.c_str());
}

// A section whose value must be an object of entries.
void account_section(DumpView &dv, const char *name, yyjson_val *val,
                     const std::function<void(const std::string &, yyjson_val *)> &entry) {
    std::string sec = std::string(name) + "/";
    if (!yyjson_is_obj(val)) {
        if (dv.pass == 2 && !dv.claim_quarantine(sec, false, val))
            fail("section %s (not an object) lost", name);
        return;
    }
    yyjson_obj_iter it = yyjson_obj_iter_with(val);
    yyjson_val *k;
    while ((k = yyjson_obj_iter_next(&it))) entry(str_of(k), yyjson_obj_iter_get_val(k));
}

// A section of two levels (containers, item properties): a whole entry may
// be quarantined, else each of its members is accounted for on its own.
void account_two_level(DumpView &dv, const char *name, yyjson_val *val) {
    yyjson_val *home = yyjson_obj_get(dv.root, name);
    std::string sec = std::string(name) + "/";
    account_section(dv, name, val, [&](const std::string &outer, yyjson_val *inner) {
        if (!dv.in_this_pass(home, outer)) return;
        bool cut;
        std::string part = path_part(outer, 250, &cut);
        if (dv.claim_quarantine(sec + part, false, inner)) return;
        if (!yyjson_is_obj(inner)) fail("%s entry %s lost", name, outer.c_str());
        yyjson_val *dumped = yyjson_obj_getn(home, outer.data(), outer.size());
        bool outer_cut;
        std::string outer_part = path_part(outer, 120, &outer_cut);
        // The entry's members in the same two passes: those that are no
        // member of the dumped entry take their quarantine entries first.
        for (int inner_pass = 1; inner_pass <= 2; ++inner_pass) {
            yyjson_obj_iter it = yyjson_obj_iter_with(inner);
            yyjson_val *k;
            while ((k = yyjson_obj_iter_next(&it))) {
                std::string key = str_of(k);
                bool member =
                    yyjson_is_obj(dumped) && yyjson_obj_getn(dumped, key.data(), key.size());
                if (member != (inner_pass == 2)) continue;
                bool key_cut;
                std::string key_part = path_part(key, 120, &key_cut);
                std::string path = sec + outer_part + "/" + key_part;
                if (dv.claim_quarantine(path, false, yyjson_obj_iter_get_val(k))) continue;
                if (dv.claim_member(dumped, sec + outer, key)) continue;
                fail("%s%s/%s lost", sec.c_str(), outer.c_str(), key.c_str());
            }
        }
    });
}

void account_flat(DumpView &dv, const char *name, yyjson_val *val) {
    yyjson_val *home = yyjson_obj_get(dv.root, name);
    std::string sec = std::string(name) + "/";
    account_section(dv, name, val, [&](const std::string &key, yyjson_val *v) {
        account(dv, sec, key, 250, v, home, sec);
    });
}

void account_restored_quarantine(DumpView &dv, yyjson_val *val) {
    if (dv.pass == 1) return;
    if (!yyjson_is_arr(val)) {
        if (!dv.claim_quarantine("quarantine/", false, val)) fail("quarantine (not an array) lost");
        return;
    }
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(val, i, n, e) {
        yyjson_val *p = yyjson_obj_get(e, "path");
        std::string path = yyjson_is_str(p) && strlen(yyjson_get_str(p)) == yyjson_get_len(p)
                               ? str_of(p)
                               : std::string("?");
        yyjson_val *raw = yyjson_obj_get(e, "raw");
        if (!dv.claim_quarantine(path, false, yyjson_is_null(raw) ? nullptr : raw))
            fail("restored quarantine element %zu lost", i);
    }
}

bool is_section(int32_t scope, const std::string &name) {
    static const char *const local[] = {"containers", "favourites", "item_props", "quarantine"};
    static const char *const roaming[] = {"containers", "playlists", "playlist_members",
                                          "bookmarks", "quarantine"};
    for (const char *s : scope == 0
                             ? std::vector<const char *>(std::begin(local), std::end(local))
                             : std::vector<const char *>(std::begin(roaming), std::end(roaming)))
        if (name == s) return true;
    return false;
}

void account_members(DumpView &dv, int32_t scope, yyjson_doc *in) {
    yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(in));
    yyjson_val *k;
    int seen_members = 0;
    while ((k = yyjson_obj_iter_next(&it))) {
        std::string name = str_of(k);
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        if (name == "format" || name == "version" || name == "scope") continue;
        if (!is_section(scope, name)) {
            account(dv, "extra/", name, 250, v, dv.root, "extra");
            continue;
        }
        if (name == "containers" || name == "item_props")
            account_two_level(dv, name.c_str(), v);
        else if (name == "playlist_members" && seen_members++ > 0) {
            // A repeated member list is kept whole.
            if (dv.pass == 1 || dv.claim_quarantine("playlist_members", true, v)) continue;
            account_flat(dv, name.c_str(), v);
        } else if (name == "quarantine")
            account_restored_quarantine(dv, v);
        else
            account_flat(dv, name.c_str(), v);
    }
}

void check_nothing_lost(int32_t scope, const uint8_t *data, size_t size,
                        const std::string &dumped) {
    yyjson_doc *in = yyjson_read(reinterpret_cast<const char *>(data), size, 0);
    FZ_CHECK(in, "the library read a blob that is not JSON");
    DumpView dv(dumped);
    for (dv.pass = 1; dv.pass <= 2; ++dv.pass) account_members(dv, scope, in);
    yyjson_doc_free(in);
}

// A small store of both scopes that a refused blob must leave alone.
void populate() {
    kelv_set_str(0, nullptr, "theme", "dark");
    kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", "f1", 1234);
    kelv_fav_add("tok", "meta", "name");
    kelv_playlist_add("p1", "Road trip");
    kelv_playlist_assign("f1", "p1");
    kelv_bookmark_add_ab("f1", 10, 20, "b1");
    kelv_item_prop_set("item", "rating", "5");
}

void load_as(int32_t scope, const uint8_t *data, size_t size) {
    fz::fresh_library();
    populate();
    std::string before[2] = {fz::dump(0), fz::dump(1)};
    fz::ExactBackend backend;
    backend.set(scope, data, size);
    backend.set(1 - scope, reinterpret_cast<const uint8_t *>(before[1 - scope].data()),
                before[1 - scope].size());
    FZ_CHECK(kelv_set_backend(&backend.rec) == 0, "set backend");
    int32_t rc = kelv_load();
    FZ_CHECK(backend.releases == 2, "release called %d times", backend.releases);
    FZ_CHECK(fz::dump(1 - scope) == fz::drop_empty_containers(before[1 - scope]), "other scope");
    yyjson_doc *mine = yyjson_read(reinterpret_cast<const char *>(data), size, 0);
    bool parses = mine != nullptr;
    yyjson_doc_free(mine);
    if (rc != 0) {
        FZ_CHECK(rc == KELV_ERR_SERIALIZE, "load failed with %d", rc);
        FZ_CHECK(kelv_scope_load_failed(scope) == 1, "refused blob must mark the scope");
        FZ_CHECK(fz::dump(scope) == before[scope], "refused blob changed the scope");
        FZ_CHECK(kelv_save() == KELV_ERR_SERIALIZE, "save must be refused after a refused blob");
        FZ_CHECK(!backend.saved[0] && !backend.saved[1], "a refused save wrote a blob");
        kelv_set_backend(nullptr);
        return;
    }
    FZ_CHECK(parses, "a blob that is not JSON was read");
    FZ_CHECK(kelv_scope_load_failed(scope) == 0, "flag after a read blob");
    check_nothing_lost(scope, data, size, fz::dump(scope));
    FZ_CHECK(kelv_save() == 0, "save after a read blob");
    FZ_CHECK(backend.saved[scope] && *backend.saved[scope] == fz::dump(scope), "saved blob");
    kelv_set_backend(nullptr);
    fz::roundtrip([] {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    load_as(KELV_SCOPE_LOCAL, data, size);
    load_as(KELV_SCOPE_ROAMING, data, size);
    fz::fresh_library();
    return 0;
}
