/*
 * kelv.h - the item store of the Quintrel Lanternhall media player.
 *
 * A process-global store of typed settings (text, int64, finite double,
 * bool) in named containers, in two scopes (LOCAL and ROAMING), plus the
 * player's records: playlists, bookmarks, favourites and item properties.
 * Each scope persists as one compact JSON blob through a storage backend that
 * the host supplies, or through the built-in memory backend.
 *
 * Conventions that hold for every function below:
 *
 *  - Status results are 0 (KELV_OK) or a negative KELV_ERR_* code; counts and
 *    yes/no answers are returned directly, a negative value being a code.
 *  - On failure the reason is in kelv_last_error(). Most functions clear it on
 *    entry; the plain queries marked "keeps the last error" do not.
 *  - Functions returning `const char *` return a text owned by the library,
 *    held in one shared slot: it stays valid until the next call that returns
 *    a text (or kelv_shutdown). Copy it if you need it longer; never free it.
 *  - Names (container names, keys, ids, tokens) are 1..65536 bytes of valid
 *    UTF-8; texts (values, labels) are 0..16777216 bytes of valid UTF-8.
 *    A NULL container means the container "settings".
 *  - There is no thread and no lock: the host serialises all calls.
 *
 * Re-entrancy rule. While any host callback runs (the change callback, the
 * identifier callback, or a backend's load/release/save), the store is
 * read-only: a call from inside the callback that would change the store or
 * its persistence (setters, removals, record operations, resets, delays,
 * load, save, kelv_memory_set_blob, kelv_schema_load, the migration and
 * kelv_shutdown) is refused with KELV_ERR_INVALID_ARG and the message
 * "not allowed inside a host callback" (kelv_shutdown simply does nothing).
 * Everything else works as usual inside a callback: getters, counts,
 * enumeration, labels, listings, dumps, statistics, the migration plan, the
 * schema queries, warnings, and the configuration calls (change callback,
 * identifier source, arming, backend selection). A read inside a callback
 * may replace the returned-text slot, so copy an outer result first.
 */
#ifndef KELV_H
#define KELV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELV_BUILDING_LIBRARY)
#define KELV_API __attribute__((visibility("default")))
#else
#define KELV_API
#endif

/* ---- Result codes (kelv_error_name gives "OK", "ERR_NO_SUCH_KEY", ...) --- */
enum {
    KELV_OK = 0,
    KELV_ERR_NO_SUCH_KEY = -1,       /* key, record or setting absent */
    KELV_ERR_NO_SUCH_CONTAINER = -2, /* container absent */
    KELV_ERR_TYPE_MISMATCH = -3,     /* stored type differs; value kept */
    KELV_ERR_NOT_ARMED = -4,         /* destructive call while not armed */
    KELV_ERR_NO_BACKEND = -5,        /* load/save with no backend */
    KELV_ERR_SERIALIZE = -6,         /* unreadable blob/manifest; save refused */
    KELV_ERR_INVALID_ARG = -7,       /* argument refused */
    KELV_ERR_OOM = -8,               /* out of memory; see each function */
    KELV_ERR_BACKEND = -9,           /* host backend or callback failed */
    KELV_ERR_NO_SCHEMA = -10         /* no schema loaded */
};

/* Scopes. Any other scope number is refused. */
enum { KELV_SCOPE_LOCAL = 0, KELV_SCOPE_ROAMING = 1 };

/* Value types reported by kelv_type_of. */
enum { KELV_TYPE_STR = 1, KELV_TYPE_I64 = 2, KELV_TYPE_F64 = 3, KELV_TYPE_BOOL = 4 };

/* Change-event kinds. */
enum {
    KELV_CHANGE_SET = 1,    /* a value or record was stored, added or assigned */
    KELV_CHANGE_REMOVE = 2, /* a value or record was removed or unassigned */
    KELV_CHANGE_RESET = 3   /* a scope, container or family was cleared; key NULL */
};

/* The confirmation kelv_favourites_reset needs, byte for byte (case-sensitive):
 * 21 characters, three upper-case ASCII words joined by hyphens. */
#define KELV_FAVOURITES_RESET_PHRASE "REVOKE-ALL-FAVOURITES"

/* ---- Callback types ---------------------------------------------------- */

/* Change callback: called after each change made by a library call, with the
 * scope, the container (or record family: "PlaylistService",
 * "PlaylistServiceContent", "BookmarkService", "FutureAccessList",
 * "item_props"), the key (or NULL for KELV_CHANGE_RESET) and the kind. The
 * texts are valid while the callback runs. Loading and saving send nothing. */
typedef void (*kelv_change_cb)(void *user, int32_t scope, const char *container,
                               const char *key, int32_t kind);

/* Identifier callback: write a NUL-terminated UTF-8 identifier of at most 63
 * bytes into buf (64 zeroed bytes) and return 0; anything else is failure. */
typedef int32_t (*kelv_uuid_cb)(void *user, char *buf, size_t cap);

/* Storage backend, owned by the host and referred to (not copied) while it is
 * the active backend. struct_size must be at least 40.
 *  load:    set *text and *len to the stored blob of the scope and return 0, or
 *           return 1 when nothing is stored; anything else is failure. The
 *           text need not be NUL-terminated; exactly *len bytes are read.
 *  release: optional; called exactly once per text that load returned with 0,
 *           when the library has finished reading it.
 *  save:    store len bytes of text (NUL-terminated, valid only during the
 *           call) for the scope and return 0; anything else is failure. */
typedef struct kelv_backend {
    uint32_t struct_size;
    void *user;
    int32_t (*load)(void *user, int32_t scope, const char **text, size_t *len);
    void (*release)(void *user, int32_t scope, const char *text);
    int32_t (*save)(void *user, int32_t scope, const char *text, size_t len);
} kelv_backend;

/* ---- Errors, warnings, version (no initialisation; keep the last error) -- */

/* Static name of a code ("OK", "ERR_OOM", ...); "ERR_UNKNOWN" for others. */
KELV_API const char *kelv_error_name(int32_t code);
/* The last failure's message; "" when none. Always the same buffer. */
KELV_API const char *kelv_last_error(void);
/* Warnings recorded while reading stored blobs (at most 1000, oldest first). */
KELV_API int32_t kelv_warning_count(void);
/* Warning at index, or NULL when out of range. Valid until cleared. */
KELV_API const char *kelv_warning(int32_t index);
KELV_API void kelv_warnings_clear(void);
/* "1.1.0". */
KELV_API const char *kelv_version(void);

/* ---- Stable hash and identifiers --------------------------------------- */

/* Platform-independent hash of a text's UTF-16 code units, 0..2147483647.
 * Errors: "NULL argument", "not valid UTF-8" (KELV_ERR_INVALID_ARG). */
KELV_API int32_t kelv_stable_hash(const char *text, int32_t *out);
/* Use the host's identifier callback (NULL: random identifiers). Returns 0. */
KELV_API int32_t kelv_uuid_set_cb(kelv_uuid_cb cb, void *user);
/* Deterministic identifiers "00000000-0000-4000-8000-%012llx" from start.
 * A negative start: KELV_ERR_INVALID_ARG, "counter start < 0". */
KELV_API int32_t kelv_uuid_use_counter(int64_t start);

/* ---- Typed values ------------------------------------------------------ */

/* Store a value, replacing any value of any type under the key; sends
 * (scope, container, key, KELV_CHANGE_SET). Errors: "scope must be 0 (LOCAL)
 * or 1 (ROAMING)", name/text checks ("key is empty", ...), for f64 "f64 must
 * be finite (NaN/Inf cannot be stored)", KELV_ERR_OOM "out of memory". */
KELV_API int32_t kelv_set_str(int32_t scope, const char *container, const char *key,
                              const char *value);
KELV_API int32_t kelv_set_i64(int32_t scope, const char *container, const char *key,
                              int64_t value);
KELV_API int32_t kelv_set_f64(int32_t scope, const char *container, const char *key,
                              double value);
/* Any non-zero value stores true. */
KELV_API int32_t kelv_set_bool(int32_t scope, const char *container, const char *key,
                               int32_t value);

/* Read a value of the given type. out NULL: "out is NULL". Missing:
 * KELV_ERR_NO_SUCH_CONTAINER "no container '...'" or KELV_ERR_NO_SUCH_KEY
 * "no key '...'"; another type: KELV_ERR_TYPE_MISMATCH. kelv_get_str stores
 * NULL first and hands out a library-owned copy. */
KELV_API int32_t kelv_get_str(int32_t scope, const char *container, const char *key,
                              const char **out);
KELV_API int32_t kelv_get_i64(int32_t scope, const char *container, const char *key,
                              int64_t *out);
KELV_API int32_t kelv_get_f64(int32_t scope, const char *container, const char *key,
                              double *out);
KELV_API int32_t kelv_get_bool(int32_t scope, const char *container, const char *key,
                               int32_t *out);
/* The stored type (1..4) or the lookup's error code. */
KELV_API int32_t kelv_type_of(int32_t scope, const char *container, const char *key);
/* 1 when present, else 0 (the reason stays in the last error). */
KELV_API int32_t kelv_has(int32_t scope, const char *container, const char *key);

/* ---- Removal and enumeration ------------------------------------------- */

/* Remove one value; an emptied container goes too. Sends KELV_CHANGE_REMOVE. */
KELV_API int32_t kelv_remove(int32_t scope, const char *container, const char *key);
/* Keys in a container (0 when absent). Bad scope: "bad scope". */
KELV_API int32_t kelv_key_count(int32_t scope, const char *container);
/* Key at a position (first-insertion order) or NULL. Keeps the last error. */
KELV_API const char *kelv_key_at(int32_t scope, const char *container, int32_t index);
/* Containers in a scope. Bad scope: "bad scope". Keeps the last error. */
KELV_API int32_t kelv_container_count(int32_t scope);
/* Container name at a position or NULL. Keeps the last error. */
KELV_API const char *kelv_container_at(int32_t scope, int32_t index);

/* ---- Change callback, delays, arming ----------------------------------- */

/* Set (or with NULL clear) the change callback. Returns 0. Keeps the error. */
KELV_API int32_t kelv_set_change_cb(kelv_change_cb cb, void *user);
/* kelv_set_i64(LOCAL, "delayContainer", key, delay). */
KELV_API int32_t kelv_delay_set(const char *key, int32_t delay);
/* Read a delay; a value outside int32: "stored delay does not fit int". */
KELV_API int32_t kelv_delay_get(const char *key, int32_t *out);
/* Allow (non-zero) or forbid destructive calls. Returns 0. Keeps the error. */
KELV_API int32_t kelv_arm_destructive(int32_t on);
/* 1 when armed, else 0. Keeps the error. */
KELV_API int32_t kelv_is_armed(void);

/* ---- Resets and bulk clearing (need arming) ---------------------------- */
/* Not armed: KELV_ERR_NOT_ARMED, "destructive export refused: call
 * kelv_arm_destructive(1) first". Scope and name checks come first. */

/* Empty a scope except its favourites, drop its quarantine and clear its
 * load-failed flag. Sends (scope, NULL, NULL, KELV_CHANGE_RESET). */
KELV_API int32_t kelv_reset_scope(int32_t scope);
/* Drop one container. Sends (scope, container, NULL, KELV_CHANGE_RESET). */
KELV_API int32_t kelv_reset_container(int32_t scope, const char *container);
/* Remove keys starting with prefix (bytes, case-sensitive), last to first,
 * one KELV_CHANGE_REMOVE each; an emptied container goes too. Returns how
 * many (0 for a missing container). On KELV_ERR_OOM the keys removed until
 * then stay removed; they were reported. An empty prefix is refused. */
KELV_API int32_t kelv_clear_where(int32_t scope, const char *container, const char *key_prefix);
/* Drop all playlists and memberships (bookmarks stay). */
KELV_API int32_t kelv_playlists_reset(void);
/* Drop all favourites (LOCAL); sends (0, "FutureAccessList", NULL, RESET).
 * confirm must equal KELV_FAVOURITES_RESET_PHRASE, else KELV_ERR_NOT_ARMED
 * with "kelv_favourites_reset also needs confirm == \"<phrase>\"" (the
 * arming check comes first). */
KELV_API int32_t kelv_favourites_reset(const char *confirm);

/* ---- Playlists (ROAMING) ----------------------------------------------- */

/* Add or rename a playlist. Sends (1, "PlaylistService", id, SET). */
KELV_API int32_t kelv_playlist_add(const char *id, const char *name);
/* Add a playlist under a new identifier; returns the id or NULL. */
KELV_API const char *kelv_playlist_new(const char *name);
/* Remove a playlist and its memberships: "no playlist '...'" when unknown. */
KELV_API int32_t kelv_playlist_remove(const char *id);
/* Number of playlists. Keeps the last error. */
KELV_API int32_t kelv_playlist_count(void);
/* Id at a position or NULL. Keeps the last error. */
KELV_API const char *kelv_playlist_id(int32_t index);
/* Name of a playlist, or NULL with "no playlist '...'". */
KELV_API const char *kelv_playlist_name(const char *id);
/* Put a file into a playlist (moving it out of any other, to the end).
 * Sends (1, "PlaylistServiceContent", file_hash, SET). */
KELV_API int32_t kelv_playlist_assign(const char *file_hash, const char *id);
/* Take a file out of its playlist: "file '...' is in no playlist". */
KELV_API int32_t kelv_playlist_unassign(const char *file_hash);
/* Id of the playlist holding the file, or NULL (no error when in none). */
KELV_API const char *kelv_playlist_of(const char *file_hash);
/* Members of a playlist (0 for an unknown id). */
KELV_API int32_t kelv_playlist_member_count(const char *id);
/* Member at a position or NULL. Keeps the last error. */
KELV_API const char *kelv_playlist_member(const char *id, int32_t index);
/* "<stable hash of file_hash>_<id>". */
KELV_API const char *kelv_playlist_token(const char *file_hash, const char *id);

/* ---- Bookmarks (ROAMING) ----------------------------------------------- */

/* Add (or replace under key) a point bookmark; key NULL makes a new one.
 * Returns the key or NULL. Errors: "negative time", name checks. */
KELV_API const char *kelv_bookmark_add_point(const char *file_hash, int64_t start_ms,
                                             const char *key);
/* A-B bookmark; end < start: "AB bookmark with end < start". */
KELV_API const char *kelv_bookmark_add_ab(const char *file_hash, int64_t start_ms,
                                          int64_t end_ms, const char *key);
/* Remove a bookmark: "no bookmark '...'" when unknown. */
KELV_API int32_t kelv_bookmark_remove(const char *key);
/* Bookmarks of a file, or of all files with NULL. */
KELV_API int32_t kelv_bookmark_count(const char *file_hash);
/* Key at a position (all bookmarks with NULL) or NULL. Keeps the error. */
KELV_API const char *kelv_bookmark_key(const char *file_hash, int32_t index);
KELV_API const char *kelv_bookmark_file(const char *key);
/* 1 point, 0 A-B, or a negative code. */
KELV_API int32_t kelv_bookmark_type(const char *key);
/* Times in milliseconds; -1 on failure. */
KELV_API int64_t kelv_bookmark_start_ms(const char *key);
KELV_API int64_t kelv_bookmark_end_ms(const char *key);
/* "[start]" or "[start - end]" with a time format of tokens HH hh mm ss fff d
 * (NULL: "hh:mm:ss"; at most 64 bytes; each expansion at most 255 bytes). */
KELV_API const char *kelv_bookmark_label(const char *key, const char *fmt);
/* JSON array of {"key","file","type","start_ms","end_ms"}; file_hash NULL
 * lists all; type_filter -1 all, 0 A-B, 1 points. */
KELV_API const char *kelv_bookmarks_json(const char *file_hash, int32_t type_filter);

/* ---- Favourites (LOCAL) ------------------------------------------------ */

/* Store or replace a favourite; NULL texts mean "". */
KELV_API int32_t kelv_fav_add(const char *token, const char *metadata, const char *display_name);
/* Remove by stored token or by a text whose stable hash is the token. */
KELV_API int32_t kelv_fav_remove(const char *token);
KELV_API int32_t kelv_fav_contains(const char *token);
/* The stored token the argument resolves to, or NULL (no error). */
KELV_API const char *kelv_fav_resolve(const char *token);
/* All favourites (NULL) or those whose metadata equals the filter. Keeps the
 * last error, as do the three positional queries below. */
KELV_API int32_t kelv_fav_count(const char *metadata_filter);
KELV_API const char *kelv_fav_token(int32_t index);
KELV_API const char *kelv_fav_metadata(int32_t index);
KELV_API const char *kelv_fav_display_name(int32_t index);

/* ---- Item properties (LOCAL) ------------------------------------------- */

/* "v1:<len>:<name>|<len>:<uri>|<number>"; at most 65536 bytes. */
KELV_API const char *kelv_item_hash_key(const char *name, const char *uri, int64_t number);
/* Set a property; a NULL value removes it ("no property '...'" if absent). */
KELV_API int32_t kelv_item_prop_set(const char *item_key, const char *prop, const char *value);
KELV_API const char *kelv_item_prop_get(const char *item_key, const char *prop);

/* ---- Backends, load, save, dump, shutdown ------------------------------ */

/* Use the host's backend (NULL: none). Refused unless struct_size >= 40 and
 * load and save are set: "backend needs struct_size >= 40, load and save". */
KELV_API int32_t kelv_set_backend(const kelv_backend *backend);
/* Use the built-in memory backend; its blobs stay as they are. */
KELV_API int32_t kelv_use_memory_backend(void);
/* Copy of the memory backend's blob of a scope, or NULL (bad scope or no
 * blob: no message). Keeps the error. Works whichever backend is active. */
KELV_API const char *kelv_memory_blob(int32_t scope);
/* Replace the memory blob of a scope (NULL removes it); not checked until
 * the next kelv_load. The old blob goes first: on KELV_ERR_OOM there is none. */
KELV_API int32_t kelv_memory_set_blob(int32_t scope, const char *text);
/* Read LOCAL, then ROAMING, each replacing its scope only when read; returns
 * LOCAL's failure, else ROAMING's. A blob that cannot be read as a whole
 * (KELV_ERR_SERIALIZE) marks its scope load-failed and leaves it as it was;
 * a backend failure or lack of memory leaves scope and mark as they were.
 * Bad fragments inside a good blob are quarantined and written back. */
KELV_API int32_t kelv_load(void);
/* 1 when the scope's stored blob failed to load. Keeps the last error. */
KELV_API int32_t kelv_scope_load_failed(int32_t scope);
/* Write LOCAL, then ROAMING; refused while a scope is load-failed. */
KELV_API int32_t kelv_save(void);
/* The scope's blob text as kelv_save would write it (also while the scope
 * is load-failed). */
KELV_API const char *kelv_dump_json(int32_t scope);
/* Release everything; the next call starts from an empty store. */
KELV_API void kelv_shutdown(void);
/* Counts per scope, "armed" and "backend" as compact JSON. Keeps the error;
 * NULL with no message when memory is short. */
KELV_API const char *kelv_stats_json(void);

/* ---- Settings schema --------------------------------------------------- */

/* Load a manifest {"settings":[...]}; replaces the schema only on success. */
KELV_API int32_t kelv_schema_load(const char *json);
/* Schema queries: no initialisation, the last error is untouched. */
KELV_API int32_t kelv_schema_count(void);
KELV_API int32_t kelv_schema_find(const char *name);
KELV_API const char *kelv_schema_name(int32_t index);
KELV_API const char *kelv_schema_key(int32_t index);
KELV_API const char *kelv_schema_type(int32_t index);
KELV_API const char *kelv_schema_container(int32_t index);
/* 1/0, or KELV_ERR_INVALID_ARG "index out of range". */
KELV_API int32_t kelv_schema_is_roaming(int32_t index);
KELV_API const char *kelv_schema_default_json(int32_t index);
/* {"value":...,"source":"stored"|"platform"|"default","type":...,"scope":...} */
KELV_API const char *kelv_setting_get_json(const char *name);
/* Store a JSON value under a setting's key through the typed setters. */
KELV_API int32_t kelv_setting_set_json(const char *name, const char *json_value);

/* ---- Legacy migration -------------------------------------------------- */

/* Plan document (version 1) for a listings document: an array of listings,
 * {"listings":[...]} or {"items":[...]}, whose items carry "name", "id",
 * "legacy_id" and "delay_v2". Returns compact JSON {"version":1,"counters":
 * {...},"items":[...],"delay":[...]}, each entry {"legacy","v2","status"} in
 * byte order; NULL on failure ("listings_json is not JSON", ...). Changes
 * nothing and sends no event; allowed inside a callback. */
KELV_API const char *kelv_migration_plan(const char *listings_json);
/* Apply a plan (needs arming): for each entry with exactly one "v2" key and
 * a status of "unique" (or none), copy bookmarks, last-playback values and
 * item properties ("items") or the delay ("delay") to that key, never
 * overwriting, one KELV_CHANGE_SET per copy; then set the marker to 1 unless
 * it is positive. Returns the number of values copied (delays copied for
 * "items" entries not counted). Entries before a failing one stay applied. */
KELV_API int32_t kelv_migration_apply(const char *plan_json);
/* The migration marker's low 32 bits, or 0 when absent or not an integer.
 * Keeps kelv_get_i64's message. */
KELV_API int32_t kelv_migration_version(void);
/* Copy one item's data from legacy_key to v2_key as kelv_migration_apply
 * does for an "items" entry, without arming or marker; returns the count. */
KELV_API int32_t kelv_migration_resolve_on_open(const char *legacy_key, const char *v2_key);

#ifdef __cplusplus
}
#endif

#endif /* KELV_H */
