// Reading a blob into a staging scope. A blob that is not ours as a whole is
// refused; a bad fragment inside a good blob goes to the quarantine and the
// reading goes on, so that nothing stored is lost at the next save.
#include <math.h>
#include <string.h>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "kelv.h"
#include "model/props.h"
#include "model/records.h"
#include "serial/serial.h"

namespace kelv {
namespace {
constexpr const char *kDanglingMember = "dangling playlist id (C# PlaylistService.Remove left it)";

json_str text_of(yyjson_val *v) { return {yyjson_get_str(v), yyjson_get_len(v)}; }

bool named(yyjson_val *key, const char *name) { return yyjson_equals_str(key, name); }

// yyjson marks the strings it read without an escape. Only "\u0000" puts a
// NUL into a string (the reader refuses raw control bytes), so a marked one
// needs no search for it.
bool unescaped(yyjson_val *v) { return (yyjson_get_subtype(v) & YYJSON_SUBTYPE_NOESC) != 0; }

bool is_name(yyjson_val *v) {
    if (!yyjson_is_str(v)) return false;
    size_t len = yyjson_get_len(v);
    return unescaped(v) ? len >= 1 && len <= kMaxName : ok_parsed_name(v->uni.str, len);
}
bool is_text(yyjson_val *v) {
    if (!yyjson_is_str(v)) return false;
    size_t len = yyjson_get_len(v);
    return unescaped(v) ? len <= kMaxText : ok_parsed_text(v->uni.str, len);
}
bool is_nonempty_obj(yyjson_val *v) { return yyjson_is_obj(v) && yyjson_obj_size(v) > 0; }

// A JSON integer within the signed 64-bit range.
bool get_i64(yyjson_val *v, int64_t *out) {
    if (yyjson_is_sint(v)) {
        *out = yyjson_get_sint(v);
        return true;
    }
    if (yyjson_is_uint(v) && yyjson_get_uint(v) <= (uint64_t)INT64_MAX) {
        *out = (int64_t)yyjson_get_uint(v);
        return true;
    }
    return false;
}

bool get_ms(yyjson_val *v, int64_t *out) { return get_i64(v, out) && *out >= 0; }

// A map key from a member name or string that passed is_name (so without
// NUL bytes: the length is the text's strlen).
om_key key_of(yyjson_val *str) { return om_key(yyjson_get_str(str), yyjson_get_len(str)); }

// Room for `more` further entries, so that reading a section grows the map
// once (a section's members may still turn out bad or duplicate). Beyond
// the bound the map grows as it fills.
int32_t presize(omap *m, size_t more) {
    constexpr size_t kMostPresized = size_t(1) << 24;
    if (more > kMostPresized) return OK;
    return om_reserve(m, om_count(m) + (int32_t)more);
}

// Members of a section, walked with a second cursor some members ahead that
// hashes its key and starts loading the key's index slot in `m`: in maps of
// 10^5 entries and more, each lookup would otherwise wait on memory in turn.
class Members {
  public:
    Members(yyjson_val *obj, const omap *m) : m_(m) {
        yyjson_obj_iter_init(obj, &it_);
        yyjson_obj_iter_init(obj, &ahead_);
        for (int i = 0; i < kAhead; ++i) look_ahead(i);
    }
    // The next member's key (NULL at the end), its value in *val and the key
    // as a map key in *k.
    yyjson_val *next(yyjson_val **val, om_key *k) {
        yyjson_val *key = yyjson_obj_iter_next(&it_);
        if (!key) return nullptr;
        *val = yyjson_obj_iter_get_val(key);
        *k = keys_[at_];
        look_ahead(at_);
        at_ = (at_ + 1) % kAhead;
        return key;
    }

  private:
    static constexpr int kAhead = 8;
    void look_ahead(int slot) {
        yyjson_val *key = yyjson_obj_iter_next(&ahead_);
        if (!key) return;
        keys_[slot] = om_key(yyjson_get_str(key), yyjson_get_len(key));
        om_prefetch(m_, keys_[slot]);
    }
    const omap *m_;
    yyjson_obj_iter it_, ahead_;
    om_key keys_[kAhead];
    int at_ = 0;
};

char *copy_of(Arena *a, yyjson_val *str) {
    return arena_text_n(a, yyjson_get_str(str), yyjson_get_len(str));
}

enum class Member {
    skip,
    containers,
    playlists,
    members,
    bookmarks,
    favourites,
    items,
    quarantine,
    extra
};

Member classify(yyjson_val *key, int32_t scope) {
    const bool roaming = scope == KELV_SCOPE_ROAMING;
    if (named(key, "format") || named(key, "version") || named(key, "scope")) return Member::skip;
    if (named(key, "containers")) return Member::containers;
    if (named(key, "quarantine")) return Member::quarantine;
    if (named(key, "playlists")) return roaming ? Member::playlists : Member::extra;
    if (named(key, "playlist_members")) return roaming ? Member::members : Member::extra;
    if (named(key, "bookmarks")) return roaming ? Member::bookmarks : Member::extra;
    if (named(key, "favourites")) return roaming ? Member::extra : Member::favourites;
    if (named(key, "item_props")) return roaming ? Member::extra : Member::items;
    return Member::extra;
}

// Every step returns OK, or ERR_OOM once memory ran out (no message); the
// reading then stops. A fragment that is not what it must be is no failure:
// it goes to the quarantine.
struct BlobReader {
    scope_rec *st;
    int32_t scope;
    // For each member filed, its playlist's position in the playlists map,
    // so that the playlists' lists need not look the ids up again.
    Owned<int32_t> member_playlists;

    // A new value record from a typed value object into *out: OK,
    // ERR_SERIALIZE when the object is not a typed value, or ERR_OOM.
    int32_t typed_value(yyjson_val *tv, value_rec **out) {
        if (!is_nonempty_obj(tv)) return ERR_SERIALIZE;
        yyjson_val *t = yyjson_obj_get(tv, "t");
        yyjson_val *v = yyjson_obj_get(tv, "v");
        if (!yyjson_is_str(t) || !v) return ERR_SERIALIZE;
        value_rec r{};
        if (yyjson_equals_str(t, "str") && is_text(v)) {
            r.type = T_STR;
        } else if (yyjson_equals_str(t, "i64") && get_i64(v, &r.i64_value)) {
            r.type = T_I64;
        } else if (yyjson_equals_str(t, "f64") && yyjson_is_num(v) && isfinite(yyjson_get_num(v))) {
            r.type = T_F64;
            r.f64_value = yyjson_get_num(v);
        } else if (yyjson_equals_str(t, "bool") && yyjson_is_bool(v)) {
            r.type = T_BOOL;
            r.bool_value = yyjson_get_bool(v) ? 1 : 0;
        } else {
            return ERR_SERIALIZE;
        }
        Arena *a = st->arena;
        OwnedValue rec(a, value_new(a, r.type));
        if (!rec) return ERR_OOM;
        *rec.get() = r;
        if (r.type == T_STR && !(rec->str_value = copy_of(a, v))) return ERR_OOM;
        *out = rec.release();
        return OK;
    }

    int32_t container_keys(yyjson_val *name, yyjson_val *obj) {
        omap *cont = nullptr;
        size_t i, n;
        yyjson_val *key, *tv;
        yyjson_obj_foreach(obj, i, n, key, tv) {
            const char *why = nullptr;
            om_key k;
            if (!is_name(key)) {
                why = "bad key";
            } else if (!cont && (!(cont = scope_container(st, yyjson_get_str(name), 1)) ||
                                 presize(cont, n) != OK)) {
                return ERR_OOM;
            } else if (om_has(cont, k = key_of(key))) {
                why = "duplicate key";
            }
            int32_t rc = OK;
            if (!why) {
                value_rec *v = nullptr;
                rc = typed_value(tv, &v);
                if (rc == ERR_SERIALIZE) {
                    why = "bad typed value";
                } else if (rc != OK) {
                    return rc;
                } else if (om_put_new(cont, k, v) != OK) {
                    value_free(st->arena, v);
                    return ERR_OOM;
                }
            }
            if (why && (rc = quar2(st, "containers", text_of(name), text_of(key), why, tv)) != OK)
                return rc;
        }
        return OK;
    }

    int32_t containers(yyjson_val *sec) {
        size_t i, n;
        yyjson_val *name, *obj;
        if (presize(&st->containers, yyjson_obj_size(sec)) != OK) return ERR_OOM;
        yyjson_obj_foreach(sec, i, n, name, obj) {
            const char *why = nullptr;
            if (!is_name(name) || !yyjson_is_obj(obj))
                why = "bad container";
            else if (om_has(&st->containers, yyjson_get_str(name)))
                why = "duplicate container";
            int32_t rc =
                why ? quar(st, "containers", text_of(name), why, obj) : container_keys(name, obj);
            if (rc != OK) return rc;
        }
        return OK;
    }

    int32_t playlists(yyjson_val *sec) {
        yyjson_val *id, *obj;
        if (presize(&st->playlists, yyjson_obj_size(sec)) != OK) return ERR_OOM;
        Members walk(sec, &st->playlists);
        om_key k;
        while ((id = walk.next(&obj, &k))) {
            yyjson_val *name = yyjson_obj_get(obj, "name");
            const char *why = nullptr;
            if (!is_name(id) || !yyjson_is_obj(obj) || !is_text(name))
                why = "bad playlist";
            else if (om_has(&st->playlists, k))
                why = "duplicate playlist";
            if (why) {
                int32_t rc = quar(st, "playlists", text_of(id), why, obj);
                if (rc != OK) return rc;
                continue;
            }
            char *copy = copy_of(st->arena, name);
            if (!copy || om_put_new(&st->playlists, k, copy) != OK) {
                arena_free_text(st->arena, copy);
                return ERR_OOM;
            }
        }
        return OK;
    }

    int32_t bookmarks(yyjson_val *sec) {
        yyjson_val *key, *obj;
        if (presize(&st->bookmarks, yyjson_obj_size(sec)) != OK) return ERR_OOM;
        // The files' lists are built once every bookmark is in.
        Members walk(sec, &st->bookmarks);
        om_key k;
        while ((key = walk.next(&obj, &k))) {
            yyjson_val *file = yyjson_obj_get(obj, "file");
            int64_t type = -1, start = -1, end = -1;
            const char *why = nullptr;
            if (!is_name(key) || !yyjson_is_obj(obj) || !is_name(file) ||
                !get_i64(yyjson_obj_get(obj, "type"), &type) ||
                (type != BM_AB && type != BM_POINT) ||
                !get_ms(yyjson_obj_get(obj, "start_ms"), &start) ||
                !get_ms(yyjson_obj_get(obj, "end_ms"), &end))
                why = "bad bookmark";
            else if (om_has(&st->bookmarks, k))
                why = "duplicate bookmark";
            if (why) {
                int32_t rc = quar(st, "bookmarks", text_of(key), why, obj);
                if (rc != OK) return rc;
                continue;
            }
            // A name holds no NUL, so the file's text ends where its length does.
            OwnedBookmark rec(st->arena, bm_new_n(st->arena, yyjson_get_str(file),
                                                  yyjson_get_len(file), (int32_t)type, start, end));
            if (!rec) return ERR_OOM;
            if (om_put_new(&st->bookmarks, k, rec.get()) != OK) return ERR_OOM;
            rec.release();
            if (type == BM_AB && end < start)
                add_warning("bookmark %.200s: AB with end < start kept as stored",
                            yyjson_get_str(key));
        }
        return OK;
    }

    // Favourites are looked up by token (contains, resolve, remove), which
    // reads the key alone: the section's tokens are filed first, each entry
    // holding its member, and the records made after them.
    int32_t favourites(yyjson_val *sec) {
        yyjson_val *token, *obj;
        omap *favs = &st->favourites;
        if (presize(favs, yyjson_obj_size(sec)) != OK) return ERR_OOM;
        const int32_t from = favs->used;
        Members walk(sec, favs);
        om_key k;
        while ((token = walk.next(&obj, &k))) {
            yyjson_val *metadata = yyjson_obj_get(obj, "metadata");
            yyjson_val *name = yyjson_obj_get(obj, "name");
            const char *why = nullptr;
            if (!is_name(token) || !yyjson_is_obj(obj) || !is_text(metadata) || !is_text(name))
                why = "bad favourite";
            else if (om_has(favs, k))
                why = "duplicate favourite";
            int32_t rc = OK;
            if (why)
                rc = quar(st, "favourites", text_of(token), why, obj);
            else if (om_put_new(favs, k, obj) != OK)
                rc = ERR_OOM;
            if (rc != OK) {
                om_clear_values(favs, from);
                return rc;
            }
        }
        // Texts hold no NUL (is_text), so they are copied whole.
        auto record_of = [&](void *member) -> void * {
            yyjson_val *o = static_cast<yyjson_val *>(member);
            return fav_new(st->arena, yyjson_get_str(yyjson_obj_get(o, "metadata")),
                           yyjson_get_str(yyjson_obj_get(o, "name")));
        };
        return om_remake_values(favs, from, record_of) ? OK : ERR_OOM;
    }

    // An item's properties that can be read, filed under its key; the
    // others quarantined. A few are packed into one block once all are
    // read; more go into the map form one by one, the item filed at the
    // first of them.
    int32_t item_properties(yyjson_val *item, const om_key &item_key, yyjson_val *obj) {
        const bool packed = yyjson_obj_size(obj) <= (size_t)kPackedProps;
        prop_view few[kPackedProps];
        int32_t nfew = 0;
        props_rec *many = nullptr;
        size_t i, n;
        yyjson_val *name, *text;
        yyjson_obj_foreach(obj, i, n, name, text) {
            const char *why = nullptr;
            prop_view v{};
            if (!is_name(name) || !is_text(text)) {
                why = "bad property";
            } else {
                v = prop_view{yyjson_get_str(name), yyjson_get_len(name), yyjson_get_str(text),
                              yyjson_get_len(text)};
                if (packed ? listed(few, nfew, v) : many && in_props(many, v))
                    why = "duplicate property";
            }
            int32_t rc = OK;
            if (why)
                rc = quar2(st, "item_props", text_of(item), text_of(name), why, text);
            else if (packed)
                few[nfew++] = v;
            else
                rc = add_to_many(item_key, n, v, &many);
            if (rc != OK) return rc;
        }
        if (nfew == 0) return OK;
        OwnedProps props(st->arena, props_packed(st->arena, few, nfew));
        if (!props || om_put_new(&st->item_props, item_key, props.get()) != OK) return ERR_OOM;
        props.release();
        return OK;
    }

    static bool listed(const prop_view *few, int32_t n, const prop_view &v) {
        for (int32_t i = 0; i < n; ++i)
            if (few[i].name_len == v.name_len && bytes_equal(few[i].name, v.name, v.name_len))
                return true;
        return false;
    }

    static bool in_props(const props_rec *p, const prop_view &v) {
        prop_view found;
        return props_get(p, v.name, v.name_len, &found);
    }

    // Sets `v` in the item's map-form properties, made and filed with room
    // for `n` at the first.
    int32_t add_to_many(const om_key &item_key, size_t n, const prop_view &v, props_rec **many) {
        if (!*many) {
            OwnedProps fresh(st->arena, props_mapped(st->arena, 0));
            if (!fresh || presize(fresh->map, n) != OK ||
                om_put_new(&st->item_props, item_key, fresh.get()) != OK)
                return ERR_OOM;
            *many = fresh.release();
        }
        props_rec *kept;
        return props_set(st->arena, *many, v, &kept);  // the map form: kept is *many
    }

    int32_t items(yyjson_val *sec) {
        yyjson_val *item, *obj;
        if (presize(&st->item_props, yyjson_obj_size(sec)) != OK) return ERR_OOM;
        Members walk(sec, &st->item_props);
        om_key k;
        while ((item = walk.next(&obj, &k))) {
            const char *why = nullptr;
            if (!is_name(item) || !yyjson_is_obj(obj))
                why = "bad item";
            else if (om_has(&st->item_props, k))
                why = "duplicate item";
            int32_t rc = why ? quar(st, "item_props", text_of(item), why, obj)
                             : item_properties(item, k, obj);
            if (rc != OK) return rc;
        }
        return OK;
    }

    int32_t quarantine(yyjson_val *arr) {
        size_t i, n;
        yyjson_val *el;
        yyjson_arr_foreach(arr, i, n, el) {
            yyjson_val *path = yyjson_obj_get(el, "path");
            yyjson_val *why = yyjson_obj_get(el, "why");
            int32_t rc =
                quar_restore(st, is_text(path) ? yyjson_get_str(path) : "?",
                             is_text(why) ? yyjson_get_str(why) : "?", yyjson_obj_get(el, "raw"));
            if (rc != OK) return rc;
        }
        return OK;
    }

    int32_t members(yyjson_val *sec) {
        yyjson_val *file, *id;
        const size_t n = yyjson_obj_size(sec);
        if (presize(&st->playlist_members, n) != OK) return ERR_OOM;
        member_playlists.reset(static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * (n ? n : 1))));
        if (!member_playlists) return ERR_OOM;
        int32_t filed = 0, playlist = -1;
        Members walk(sec, &st->playlist_members);
        om_key k;
        while ((file = walk.next(&id, &k))) {
            const char *why = nullptr;
            if (!is_name(file) || !is_name(id))
                why = "bad member";
            else if (om_has(&st->playlist_members, k))
                why = "duplicate member";
            else if ((playlist = om_find(&st->playlists, key_of(id))) < 0)
                why = kDanglingMember;
            if (why) {
                int32_t rc = quar(st, "playlist_members", text_of(file), why, id);
                if (rc != OK) return rc;
                continue;
            }
            // The playlists' lists are built once every member is in.
            ArenaText id_copy(st->arena, copy_of(st->arena, id));
            if (!id_copy || om_put_new(&st->playlist_members, k, id_copy.get()) != OK)
                return ERR_OOM;
            id_copy.release();
            member_playlists.get()[filed++] = playlist;
        }
        return OK;
    }

    int32_t preserve(yyjson_val *key, yyjson_val *val) {
        if (!is_name(key) || om_has(&st->extra, yyjson_get_str(key)))
            return quar(st, "extra", text_of(key), "bad or duplicate top-level key", val);
        size_t len = 0;
        Owned<char> written(json_write_val(val, &len));
        ArenaText text(st->arena, written ? arena_text_n(st->arena, written.get(), len) : nullptr);
        if (!text || om_put(&st->extra, yyjson_get_str(key), text.get()) != OK) return ERR_OOM;
        text.release();
        return OK;
    }

    // Reads one section if it has the kind it must have, else quarantines it.
    template <typename Read>
    int32_t section(const char *name, yyjson_val *val, bool array, Read read) {
        if (array ? !yyjson_is_arr(val) : !yyjson_is_obj(val))
            return quar(st, name, {"", 0}, array ? "not an array" : "not an object", val);
        return read(val);
    }

    int32_t member(yyjson_val *key, yyjson_val *val, bool *members_seen) {
        switch (classify(key, scope)) {
            case Member::skip:
                return OK;
            case Member::containers:
                return section("containers", val, false,
                               [&](yyjson_val *v) { return containers(v); });
            case Member::playlists:
                return section("playlists", val, false,
                               [&](yyjson_val *v) { return playlists(v); });
            case Member::bookmarks:
                return section("bookmarks", val, false,
                               [&](yyjson_val *v) { return bookmarks(v); });
            case Member::favourites:
                return section("favourites", val, false,
                               [&](yyjson_val *v) { return favourites(v); });
            case Member::items:
                return section("item_props", val, false, [&](yyjson_val *v) { return items(v); });
            case Member::quarantine:
                return section("quarantine", val, true,
                               [&](yyjson_val *v) { return quarantine(v); });
            case Member::members:
                // The first one is read after the walk; a repeated one would
                // otherwise be gone at the next save.
                if (!*members_seen) {
                    *members_seen = true;
                    return OK;
                }
                return quar(st, "playlist_members", {"", 0}, "repeated playlist_members member",
                            val);
            case Member::extra:
                return preserve(key, val);
        }
        return OK;
    }

    int32_t walk(yyjson_val *root) {
        bool members_seen = false;
        size_t i, n;
        yyjson_val *key, *val;
        yyjson_obj_foreach(root, i, n, key, val) {
            int32_t rc = member(key, val, &members_seen);
            if (rc != OK) return rc;
        }
        // Members are read last: each refers to a playlist that must be in.
        yyjson_val *first = yyjson_obj_get(root, "playlist_members");
        if (scope == KELV_SCOPE_ROAMING && first)
            return section("playlist_members", first, false,
                           [&](yyjson_val *v) { return members(v); });
        return OK;
    }
};

// The whole-blob checks; OK or ERR_SERIALIZE with its message.
int32_t check_header(yyjson_val *root, int32_t scope) {
    const char *name = scope_name(scope);
    if (!is_nonempty_obj(root) || !yyjson_equals_str(yyjson_obj_get(root, "format"), kBlobFormat))
        return set_error(ERR_SERIALIZE, "%s: not a %s blob", name, kBlobFormat);
    int64_t version = 0;
    if (!get_i64(yyjson_obj_get(root, "version"), &version) || version < 1)
        return set_error(ERR_SERIALIZE, "%s: bad version", name);
    if (version > kBlobVersion)
        return set_error(ERR_SERIALIZE,
                         "%s: version %lld is newer than this engine (%d); refusing to load or "
                         "overwrite",
                         name, (long long)version, (int)kBlobVersion);
    yyjson_val *stored = yyjson_obj_get(root, "scope");
    if (!yyjson_is_str(stored))
        return set_error(ERR_SERIALIZE, "%s: blob says scope '%s'", name, "?");
    if (!yyjson_equals_str(stored, name))
        return set_error(ERR_SERIALIZE, "%s: blob says scope '%s'", name, yyjson_get_str(stored));
    return OK;
}
}  // namespace

int32_t scope_from_json(scope_rec *staging, int32_t scope, const char *text, size_t len) {
    const char *name = scope_name(scope);
    // The small blocks a blob's records make take about as many bytes as
    // the blob: one chunk for them, rather than a series of them.
    if (!arena_reserve(staging->arena, len))
        return set_error(ERR_OOM, "out of memory while loading %s", name);
    yyjson_read_err err;
    DocGuard doc(json_read(text, len, &err));
    if (!doc.doc) {
        if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            return set_error(ERR_OOM, "out of memory while loading %s", name);
        return set_error(ERR_SERIALIZE, "%s: not JSON (%s at byte %lu)", name, err.msg,
                         (unsigned long)err.pos);
    }
    yyjson_val *root = yyjson_doc_get_root(doc.doc);
    int32_t rc = check_header(root, scope);
    if (rc != OK) return rc;
    BlobReader reader{staging, scope, Owned<int32_t>()};
    if (reader.walk(root) != OK) return set_error(ERR_OOM, "out of memory while loading %s", name);
    // The lists need only the maps: built once the document is gone, their
    // working arrays take its room rather than more.
    yyjson_doc_free(doc.doc);
    doc.doc = nullptr;
    if (records_index_loaded(staging, reader.member_playlists.get()) != OK)
        return set_error(ERR_OOM, "out of memory while loading %s", name);
    return OK;
}
}  // namespace kelv
