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
 *    entry; the plain queries marked "keeps the last error" do not, and write
 *    it only where their note says so.
 *  - Functions returning `const char *` return a text owned by the library,
 *    held in one shared slot: it stays valid until the next call that returns
 *    a text (or kelv_shutdown). Copy it if you need it longer; never free it.
 *  - Names (container names, keys, ids, tokens) are 1..65536 bytes of valid
 *    UTF-8; texts (values, labels) are 0..16777216 bytes of valid UTF-8.
 *    A NULL container means the container "settings".
 *  - Every text argument is only read during the call; what the library keeps
 *    of it, it copies. The caller's memory it holds on to after a call
 *    returns is only the backend record (kelv_set_backend) and the user
 *    pointers given with the callbacks (kelv_set_change_cb, kelv_uuid_set_cb,
 *    the backend's user).
 *  - There is no thread and no lock: the host serialises all calls.
 *  - Every function sets the library up on first use (and again after
 *    kelv_shutdown); there is no init call. The exceptions (no set-up, last
 *    error untouched) are the error/warning/version functions and the schema
 *    queries.
 *  - Argument checks come before any change: a refused call changes nothing
 *    and sends no change event. Checks name the argument in their message:
 *    "<what> is NULL", "<what> is empty", "<what> longer than 65536 bytes",
 *    "<what> is not valid UTF-8" (what = "key", "container", "value", ...).
 *    Quoted caller texts are cut at 200 bytes ("no key '...'").
 *  - Destructive calls (resets, bulk clearing, kelv_migration_apply) are
 *    refused with KELV_ERR_NOT_ARMED until kelv_arm_destructive(1).
 *  - Allocation failure: KELV_ERR_OOM, "out of memory", store unchanged
 *    (kelv_clear_where keeps what it removed before).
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

/* The version this header belongs to; kelv_version() spells the same
 * numbers as "MAJOR.MINOR.PATCH". */
#define KELV_VERSION_MAJOR 1
#define KELV_VERSION_MINOR 1
#define KELV_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELV_BUILDING_LIBRARY)
#define KELV_API __attribute__((visibility("default")))
#else
#define KELV_API
#endif

/* ---- Result codes (kelv_error_name gives "OK", "ERR_NO_SUCH_KEY", ...) ---
 * Status results are 0 or one of these; kelv_error_name(code) names them. */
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

/* Scopes, each persisted as its own blob. Any other scope number is refused
 * ("scope must be 0 (LOCAL) or 1 (ROAMING)" by values, "bad scope" by the
 * enumeration, reset and persistence functions). Playlists and bookmarks
 * live in ROAMING; favourites and item properties in LOCAL. */
enum { KELV_SCOPE_LOCAL = 0, KELV_SCOPE_ROAMING = 1 };

/* Value types reported by kelv_type_of; the blob names them "str", "i64",
 * "f64" and "bool". */
enum { KELV_TYPE_STR = 1, KELV_TYPE_I64 = 2, KELV_TYPE_F64 = 3, KELV_TYPE_BOOL = 4 };

/* Change-event kinds, the last argument of kelv_change_cb. */
enum {
    KELV_CHANGE_SET = 1,    /* a value or record was stored, added or assigned */
    KELV_CHANGE_REMOVE = 2, /* a value or record was removed or unassigned */
    KELV_CHANGE_RESET = 3   /* a scope, container or family was cleared; key NULL */
};

/* The confirmation kelv_favourites_reset needs, byte for byte (case-sensitive):
 * 21 characters, three upper-case ASCII words joined by hyphens. */
#define KELV_FAVOURITES_RESET_PHRASE "REVOKE-ALL-FAVOURITES"

/* ---- Callback types ---------------------------------------------------- */

/* Change callback: called after each change made by a library call, once the
 * change is complete, with the user pointer given to kelv_set_change_cb, the
 * scope, the container (or record family: "PlaylistService" for playlists,
 * "PlaylistServiceContent" for memberships (key: the file hash),
 * "BookmarkService", "FutureAccessList" for favourites, "item_props"; NULL
 * for a reset of a whole scope), the key (NULL for KELV_CHANGE_RESET) and the
 * kind. One event per changed thing; storing an equal value still sends one.
 * The texts belong to the library and are valid only while the callback runs.
 * Loading, saving, quarantining, the memory backend, the schema load, the
 * migration plan, arming and shutdown send nothing. The store is read-only
 * inside the callback (see the re-entrancy rule above). */
typedef void (*kelv_change_cb)(void *user, int32_t scope, const char *container,
                               const char *key, int32_t kind);

/* Identifier callback (kelv_uuid_set_cb): write a NUL-terminated UTF-8
 * identifier of at most 63 bytes into buf (64 zeroed bytes; cap is 64) and
 * return 0. A non-zero result fails the call that wanted the identifier with
 * KELV_ERR_BACKEND, "uuid callback failed"; an identifier that is not a valid
 * name fails it with the name check's message ("uuid is empty", ...). */
typedef int32_t (*kelv_uuid_cb)(void *user, char *buf, size_t cap);

/* Storage backend, owned by the host and referred to (not copied) while it is
 * the active backend: keep it valid and unchanged until kelv_set_backend
 * replaces it or kelv_shutdown. struct_size must be at least 40 (the size of
 * this record on a 64-bit platform); user is passed back to each callback.
 * scope is 0 (LOCAL) or 1 (ROAMING). The library sets *text to NULL and *len
 * to 0 before calling load.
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

/* Static name of a code ("OK", "ERR_NO_SUCH_KEY", ... "ERR_NO_SCHEMA");
 * "ERR_UNKNOWN" for any other value; never NULL. */
KELV_API const char *kelv_error_name(int32_t code);
/* The last failure's message (at most 1023 bytes); "" when none. Always the
 * same buffer, never NULL; the next call that clears or fails rewrites it. */
KELV_API const char *kelv_last_error(void);
/* Number of warnings recorded while reading stored blobs, 0..1000: one per
 * quarantined fragment ("quarantined <path>: <reason>") and one per stored
 * A-B bookmark whose end is before its start. Later warnings are dropped. */
KELV_API int32_t kelv_warning_count(void);
/* Warning at index (oldest first), or NULL when out of range. The text is
 * not in the returned-text slot: it stays valid until kelv_warnings_clear or
 * kelv_shutdown. */
KELV_API const char *kelv_warning(int32_t index);
/* Frees every warning. Warnings are never cleared otherwise (but by shutdown). */
KELV_API void kelv_warnings_clear(void);
/* The library's version, the static text "1.1.0" (KELV_VERSION_MAJOR,
 * _MINOR and _PATCH joined by dots). */
KELV_API const char *kelv_version(void);

/* ---- Stable hash and identifiers --------------------------------------- */

/* Platform-independent hash of a text's UTF-16 code units, 0..2147483647,
 * stored in *out (the form used by favourite and playlist tokens). Clears
 * the last error (no set-up). Errors (KELV_ERR_INVALID_ARG, nothing stored):
 * "NULL argument" for a NULL text or out, "not valid UTF-8". */
KELV_API int32_t kelv_stable_hash(const char *text, int32_t *out);
/* Makes new identifiers (bookmark keys, playlist ids) with the host's
 * callback, or with NULL random version-4 UUIDs (the default). Switches the
 * counter off. Returns 0; keeps the last error. */
KELV_API int32_t kelv_uuid_set_cb(kelv_uuid_cb cb, void *user);
/* Deterministic identifiers "00000000-0000-4000-8000-%012llx" counting up
 * from start (for tests and reproducible hosts); removes the callback.
 * A negative start: KELV_ERR_INVALID_ARG, "counter start < 0", nothing
 * changes. Keeps the last error on success.
 * The counter is not stored, and only its low 48 bits are printed (a start
 * of 2^48 gives the same identifiers as 0), so it can repeat an identifier
 * already in use. A generated identifier never replaces a record: the call
 * that would use it fails (see kelv_playlist_new, kelv_bookmark_add_point)
 * and the counter stays advanced past it. */
KELV_API int32_t kelv_uuid_use_counter(int64_t start);

/* ---- Typed values ------------------------------------------------------ */

/* Store a value under (scope, container, key), creating the container, and
 * replacing any value of any type under the key (the key keeps its place).
 * Sends (scope, container or "settings", key, KELV_CHANGE_SET). Returns 0.
 * Errors (KELV_ERR_INVALID_ARG, nothing changes): "scope must be 0 (LOCAL)
 * or 1 (ROAMING)"; name checks of container and key ("key is empty", ...);
 * for kelv_set_str the text check of value ("value is NULL", ...); for
 * kelv_set_f64 "f64 must be finite (NaN/Inf cannot be stored)".
 * KELV_ERR_OOM "out of memory": nothing changes. */
KELV_API int32_t kelv_set_str(int32_t scope, const char *container, const char *key,
                              const char *value);
KELV_API int32_t kelv_set_i64(int32_t scope, const char *container, const char *key,
                              int64_t value);
KELV_API int32_t kelv_set_f64(int32_t scope, const char *container, const char *key,
                              double value);
/* Any non-zero value stores true. */
KELV_API int32_t kelv_set_bool(int32_t scope, const char *container, const char *key,
                               int32_t value);

/* Read a value of the given type into *out and return 0; never creates a
 * container. Errors: out NULL: KELV_ERR_INVALID_ARG "out is NULL" (tested
 * first); bad scope or name as for the setters; KELV_ERR_NO_SUCH_CONTAINER
 * "no container '...'"; KELV_ERR_NO_SUCH_KEY "no key '...'"; another stored
 * type: KELV_ERR_TYPE_MISMATCH "key '...' has type S, asked for T (value
 * kept, D6)" (the value stays). On failure *out is not written, except that
 * kelv_get_str stores NULL first; on success it hands out a library-owned
 * copy in the returned-text slot. kelv_get_bool stores 0 or 1. */
KELV_API int32_t kelv_get_str(int32_t scope, const char *container, const char *key,
                              const char **out);
KELV_API int32_t kelv_get_i64(int32_t scope, const char *container, const char *key,
                              int64_t *out);
KELV_API int32_t kelv_get_f64(int32_t scope, const char *container, const char *key,
                              double *out);
KELV_API int32_t kelv_get_bool(int32_t scope, const char *container, const char *key,
                               int32_t *out);
/* The stored type (KELV_TYPE_STR..KELV_TYPE_BOOL), or the lookup's error
 * code and message (as for the getters). */
KELV_API int32_t kelv_type_of(int32_t scope, const char *container, const char *key);
/* 1 when a value is stored under the key, else 0; a missing container or
 * key, or a refused argument, leaves its reason in the last error. */
KELV_API int32_t kelv_has(int32_t scope, const char *container, const char *key);

/* ---- Removal and enumeration ------------------------------------------- */

/* Remove one value; a container left empty is dropped too. Sends one
 * (scope, container, key, KELV_CHANGE_REMOVE). Errors as for the getters:
 * "scope must be 0 (LOCAL) or 1 (ROAMING)", name checks,
 * KELV_ERR_NO_SUCH_CONTAINER "no container '...'", KELV_ERR_NO_SUCH_KEY
 * "no key '...'". */
KELV_API int32_t kelv_remove(int32_t scope, const char *container, const char *key);
/* Number of keys in a container (NULL: "settings"), 0 when it does not
 * exist. Errors: KELV_ERR_INVALID_ARG "bad scope" or the container's name
 * check. Clears the last error. */
KELV_API int32_t kelv_key_count(int32_t scope, const char *container);
/* Key at a position (first-insertion order) in the returned-text slot, or
 * NULL for a bad scope, an absent container or a position out of range.
 * Keeps the last error, except that a container refused by its name check
 * leaves that check's message (a bad scope leaves none). */
KELV_API const char *kelv_key_at(int32_t scope, const char *container, int32_t index);
/* Number of containers in a scope. Bad scope: KELV_ERR_INVALID_ARG "bad
 * scope". Keeps the last error on success. */
KELV_API int32_t kelv_container_count(int32_t scope);
/* Container name at a position (creation order) in the returned-text slot,
 * or NULL when out of range. Keeps the last error. */
KELV_API const char *kelv_container_at(int32_t scope, int32_t index);

/* ---- Change callback, delays, arming ----------------------------------- */

/* Set the change callback and its user pointer (NULL: no notification);
 * takes effect for the next event. Allowed inside a callback. Returns 0;
 * keeps the last error. Shutdown forgets it. */
KELV_API int32_t kelv_set_change_cb(kelv_change_cb cb, void *user);
/* Exactly kelv_set_i64(LOCAL, "delayContainer", key, delay): its result,
 * messages and event (0, "delayContainer", key, KELV_CHANGE_SET). */
KELV_API int32_t kelv_delay_set(const char *key, int32_t delay);
/* Read the delay of key into *out, as kelv_get_i64 on LOCAL
 * "delayContainer" (same codes and messages, "out is NULL" first; e.g.
 * "no container 'delayContainer'" when no delay was ever stored). A stored
 * value outside int32: KELV_ERR_TYPE_MISMATCH "stored delay does not fit
 * int", *out not written. */
KELV_API int32_t kelv_delay_get(const char *key, int32_t *out);
/* Allow (non-zero) or forbid (0) destructive calls: a standing state, not a
 * one-shot permission; off after shutdown. Returns 0; keeps the last error. */
KELV_API int32_t kelv_arm_destructive(int32_t on);
/* 1 when destructive calls are armed, else 0. Keeps the last error. */
KELV_API int32_t kelv_is_armed(void);

/* ---- Resets and bulk clearing (need arming) ---------------------------- */
/* Not armed: KELV_ERR_NOT_ARMED, "destructive export refused: call
 * kelv_arm_destructive(1) first". Scope ("bad scope") and name checks come
 * first. kelv_reset_scope clears everything of the scope but its favourites
 * (containers, playlists, memberships, bookmarks, item properties,
 * preserved blob members, the quarantine) and the load-failed flag; the
 * others clear only what they name. */

/* Empty a scope except its favourites, drop its quarantine and clear its
 * load-failed flag (so the next save may overwrite an unreadable blob).
 * Sends one (scope, NULL, NULL, KELV_CHANGE_RESET). Returns 0. */
KELV_API int32_t kelv_reset_scope(int32_t scope);
/* Drop one container (NULL: "settings") with its keys. Sends one (scope,
 * container, NULL, KELV_CHANGE_RESET). An absent container:
 * KELV_ERR_NO_SUCH_CONTAINER "no container '...'". */
KELV_API int32_t kelv_reset_container(int32_t scope, const char *container);
/* Remove keys starting with prefix (bytes, case-sensitive), last to first,
 * one KELV_CHANGE_REMOVE each; an emptied container goes too. Returns how
 * many (0 for a missing container). On KELV_ERR_OOM the keys removed until
 * then stay removed; they were reported. An empty prefix is refused. */
KELV_API int32_t kelv_clear_where(int32_t scope, const char *container, const char *key_prefix);
/* Drop all playlists and memberships (bookmarks stay). Sends one (1,
 * "PlaylistService", NULL, KELV_CHANGE_RESET). Returns 0. */
KELV_API int32_t kelv_playlists_reset(void);
/* Drop all favourites (LOCAL); sends (0, "FutureAccessList", NULL, RESET).
 * confirm must equal KELV_FAVOURITES_RESET_PHRASE, else KELV_ERR_NOT_ARMED
 * with "kelv_favourites_reset also needs confirm == \"<phrase>\"" (the
 * arming check comes first). */
KELV_API int32_t kelv_favourites_reset(const char *confirm);

/* ---- Playlists (ROAMING) ----------------------------------------------- */

/* Ids and file hashes are checked as names, playlist names as texts.
 * A file is in at most one playlist. */

/* Add a playlist, or rename it when the id exists (it keeps its place and
 * members). Sends (1, "PlaylistService", id, KELV_CHANGE_SET). Returns 0. */
KELV_API int32_t kelv_playlist_add(const char *id, const char *name);
/* Add a playlist under a new identifier (the identifier source of
 * kelv_uuid_set_cb / kelv_uuid_use_counter, else a random UUID); returns the
 * id in the returned-text slot, or NULL with the generator's or the add's
 * error. Sends (1, "PlaylistService", id, KELV_CHANGE_SET). An identifier
 * that already names a playlist is refused (KELV_ERR_BACKEND, "new
 * identifier '<id>' already names a playlist"): nothing changes and no event
 * is sent; kelv_playlist_add is the call that renames. */
KELV_API const char *kelv_playlist_new(const char *name);
/* Remove a playlist and its memberships; sends one (1, "PlaylistService",
 * id, KELV_CHANGE_REMOVE) (the memberships are not reported one by one).
 * Unknown id: KELV_ERR_NO_SUCH_KEY "no playlist '...'". */
KELV_API int32_t kelv_playlist_remove(const char *id);
/* Number of playlists. Keeps the last error. */
KELV_API int32_t kelv_playlist_count(void);
/* Playlist id at a position (insertion order) or NULL when out of range.
 * Keeps the last error. */
KELV_API const char *kelv_playlist_id(int32_t index);
/* Name of a playlist, or NULL with KELV_ERR_NO_SUCH_KEY "no playlist '...'". */
KELV_API const char *kelv_playlist_name(const char *id);
/* Put a file at the end of a playlist, moving it out of any other. Sends
 * (1, "PlaylistServiceContent", file_hash, KELV_CHANGE_SET). Unknown
 * playlist: KELV_ERR_NO_SUCH_KEY "no playlist '...'" (file checked first). */
KELV_API int32_t kelv_playlist_assign(const char *file_hash, const char *id);
/* Take a file out of its playlist; sends (1, "PlaylistServiceContent",
 * file_hash, KELV_CHANGE_REMOVE). A file in none: KELV_ERR_NO_SUCH_KEY
 * "file '...' is in no playlist". */
KELV_API int32_t kelv_playlist_unassign(const char *file_hash);
/* Id of the playlist holding the file, or NULL (no error set when it is in
 * none; a refused argument sets its message). */
KELV_API const char *kelv_playlist_of(const char *file_hash);
/* Number of members of a playlist (0 also for an unknown id), or a failed
 * check's code. */
KELV_API int32_t kelv_playlist_member_count(const char *id);
/* Member file hash at a position (assignment order) or NULL when out of
 * range. Keeps the last error, except that an id refused by its name check
 * leaves that check's message ("playlist id is empty", ...). */
KELV_API const char *kelv_playlist_member(const char *id, int32_t index);
/* The playlist token "<stable hash of file_hash>_<id>" (decimal hash);
 * neither the playlist nor the membership need exist. NULL on a refused
 * argument or KELV_ERR_OOM "out of memory". */
KELV_API const char *kelv_playlist_token(const char *file_hash, const char *id);

/* ---- Bookmarks (ROAMING) ----------------------------------------------- */

/* Times are milliseconds, never negative. */

/* Add a point bookmark (type 1, end 0) of a file, or replace the bookmark
 * stored under key; key NULL makes a new key from the identifier source.
 * Returns the key in the returned-text slot, or NULL. Sends (1,
 * "BookmarkService", key, KELV_CHANGE_SET). Errors (KELV_ERR_INVALID_ARG):
 * name checks of file_hash and key, "negative time"; the identifier
 * source's failure; KELV_ERR_OOM "out of memory". A made key never replaces
 * a bookmark: one that already names a bookmark is refused
 * (KELV_ERR_BACKEND, "new identifier '<key>' already names a bookmark"),
 * nothing changes and no event is sent. Only a key passed explicitly
 * replaces. */
KELV_API const char *kelv_bookmark_add_point(const char *file_hash, int64_t start_ms,
                                             const char *key);
/* Add or replace an A-B bookmark (type 0) as kelv_bookmark_add_point does
 * (a made key never replaces a bookmark there either);
 * end_ms below start_ms: KELV_ERR_INVALID_ARG "AB bookmark with end < start". */
KELV_API const char *kelv_bookmark_add_ab(const char *file_hash, int64_t start_ms,
                                          int64_t end_ms, const char *key);
/* Remove a bookmark; sends (1, "BookmarkService", key, KELV_CHANGE_REMOVE).
 * Unknown key: KELV_ERR_NO_SUCH_KEY "no bookmark '...'". */
KELV_API int32_t kelv_bookmark_remove(const char *key);
/* Number of bookmarks of a file (0 when it has none), or of all files with
 * NULL; a failed check returns its code. */
KELV_API int32_t kelv_bookmark_count(const char *file_hash);
/* Bookmark key at a position in the file's list (NULL file: among all
 * bookmarks, insertion order), or NULL when out of range. Keeps the last
 * error, except that a file_hash refused by its name check leaves that
 * check's message ("file_hash is empty", ...). */
KELV_API const char *kelv_bookmark_key(const char *file_hash, int32_t index);
/* The bookmark's file hash, or NULL with KELV_ERR_NO_SUCH_KEY "no bookmark
 * '...'". */
KELV_API const char *kelv_bookmark_file(const char *key);
/* 1 point, 0 A-B; KELV_ERR_INVALID_ARG for a refused key,
 * KELV_ERR_NO_SUCH_KEY "no bookmark '...'" for an unknown one. */
KELV_API int32_t kelv_bookmark_type(const char *key);
/* Stored start and end in milliseconds (end 0 for a point); -1 on failure,
 * with the message of the failed check or "no bookmark '...'". */
KELV_API int64_t kelv_bookmark_start_ms(const char *key);
KELV_API int64_t kelv_bookmark_end_ms(const char *key);
/* Label "[start]" (point) or "[start - end]" (A-B) in the returned-text
 * slot. fmt (NULL: "hh:mm:ss", at most 64 bytes) has the tokens HH (total
 * hours), hh (hours of the day), mm, ss (two digits), fff (milliseconds,
 * three digits) and d (days); every other byte is copied. Each expansion is
 * at most 255 bytes. NULL on failure: "no bookmark '...'" (KELV_ERR_NO_SUCH_KEY),
 * a format too long or expanding too far (KELV_ERR_INVALID_ARG). */
KELV_API const char *kelv_bookmark_label(const char *key, const char *fmt);
/* Compact JSON array of {"key","file","type","start_ms","end_ms"} in
 * listing order, in the returned-text slot; file_hash NULL lists all files;
 * type_filter -1 all, 0 A-B only, 1 points only. NULL on failure. */
KELV_API const char *kelv_bookmarks_json(const char *file_hash, int32_t type_filter);

/* ---- Favourites (LOCAL) ------------------------------------------------ */

/* Favourites are kept under the access token the host gives; a token can
 * also be named by any text whose stable hash (decimal) is the stored token. */

/* Store a favourite under the token exactly as given, or replace the
 * existing one in place; NULL texts mean "". Sends (0, "FutureAccessList",
 * token, KELV_CHANGE_SET). KELV_ERR_OOM: nothing stored. */
KELV_API int32_t kelv_fav_add(const char *token, const char *metadata, const char *display_name);
/* Remove the favourite the argument resolves to (the token itself, else its
 * stable hash). Sends (0, "FutureAccessList", <stored token>,
 * KELV_CHANGE_REMOVE). Not found: KELV_ERR_NO_SUCH_KEY "no favourite '...'
 * (raw or stable-hash form)". */
KELV_API int32_t kelv_fav_remove(const char *token);
/* 1 when the argument resolves to a favourite, else 0 (also for a refused
 * argument, whose message is set). */
KELV_API int32_t kelv_fav_contains(const char *token);
/* The stored token the argument resolves to, or NULL (not found sets no
 * error). */
KELV_API const char *kelv_fav_resolve(const char *token);
/* Number of all favourites (NULL), or of those whose metadata equals the
 * filter byte for byte. Keeps the last error, as do the three positional
 * queries below, which index all favourites in insertion order (the filter
 * does not apply to them) and return NULL when out of range. */
KELV_API int32_t kelv_fav_count(const char *metadata_filter);
KELV_API const char *kelv_fav_token(int32_t index);
KELV_API const char *kelv_fav_metadata(int32_t index);
KELV_API const char *kelv_fav_display_name(int32_t index);

/* ---- Item properties (LOCAL) ------------------------------------------- */

/* Item keys are names; property names are names and values texts. */

/* The canonical item key "v1:<len>:<name>|<len>:<uri>|<number>" (byte
 * lengths; NULL name or uri mean ""). Errors: text checks ("name ...",
 * "uri ..."); longer than 65536 bytes: KELV_ERR_INVALID_ARG "item key longer
 * than 65536 bytes"; KELV_ERR_OOM. Any valid name may serve as an item key. */
KELV_API const char *kelv_item_hash_key(const char *name, const char *uri, int64_t number);
/* Set a property of an item (replacing its value), sending (0,
 * "item_props", item_key, KELV_CHANGE_SET). A NULL value removes the
 * property (an item left without properties goes too) and sends
 * KELV_CHANGE_REMOVE; an absent one: KELV_ERR_NO_SUCH_KEY "no property '...'". */
KELV_API int32_t kelv_item_prop_set(const char *item_key, const char *prop, const char *value);
/* A property's value, or NULL with KELV_ERR_NO_SUCH_KEY "no property '...'"
 * when the item or the property is missing. */
KELV_API const char *kelv_item_prop_get(const char *item_key, const char *prop);

/* ---- Backends, load, save, dump, shutdown ------------------------------ */

/* Make the host's backend record the active one (NULL: none; later loads
 * and saves then fail with KELV_ERR_NO_BACKEND). Switches the memory backend
 * off; its blobs stay. Refused unless struct_size >= 40 and load and save are
 * set: KELV_ERR_INVALID_ARG "backend needs struct_size >= 40, load and save",
 * the active backend unchanged. Allowed inside a callback. */
KELV_API int32_t kelv_set_backend(const kelv_backend *backend);
/* Use the built-in memory backend, which keeps one blob text per scope in
 * the library; its blobs stay as they are (what the next kelv_load finds).
 * Returns 0. */
KELV_API int32_t kelv_use_memory_backend(void);
/* Copy of the memory backend's blob of a scope in the returned-text slot, or
 * NULL for a bad scope or no blob (no message). Works whichever backend is
 * active. Keeps the last error, except that a failed copy leaves
 * KELV_ERR_OOM "out of memory". */
KELV_API const char *kelv_memory_blob(int32_t scope);
/* Replace the memory blob of a scope with a copy of text (NULL removes it),
 * whichever backend is active; the text is not checked (a bad one shows at
 * the next kelv_load). The old blob goes first. Errors: "bad scope";
 * KELV_ERR_OOM (the scope then has no memory blob). */
KELV_API int32_t kelv_memory_set_blob(int32_t scope, const char *text);
/* Read LOCAL, then ROAMING (always both) from the backend. A scope's blob
 * replaces the scope's whole content only when it was read; nothing stored
 * (load returned 1) empties the scope. Fragments that cannot be read are
 * quarantined (kept and written back) with a warning. A blob that cannot be
 * read as a whole (KELV_ERR_SERIALIZE: "<scope>: not JSON (...)", "<scope>:
 * not a quintrel-item-store blob", "<scope>: bad version", "<scope>: version
 * N is newer than this engine (1); refusing to load or overwrite",
 * "<scope>: blob says scope '...'") sets the scope's load-failed flag and
 * leaves it as it was. Other errors keep flag and content:
 * KELV_ERR_NO_BACKEND "no backend: call kelv_set_backend or
 * kelv_use_memory_backend"; KELV_ERR_BACKEND "<scope>: backend load failed
 * (N)", "<scope>: backend returned NULL data"; KELV_ERR_OOM "out of memory
 * while loading <scope>". Returns LOCAL's failure if any, else ROAMING's
 * (the message left is the last one). Sends no change event. */
KELV_API int32_t kelv_load(void);
/* 1 when the scope's load-failed flag is set (its stored blob could not be
 * read; saving is refused until a good load or kelv_reset_scope), else 0.
 * Bad scope: KELV_ERR_INVALID_ARG "bad scope". Keeps the last error on
 * success. */
KELV_API int32_t kelv_scope_load_failed(int32_t scope);
/* Write the LOCAL blob, then the ROAMING blob, to the backend's save.
 * Errors: KELV_ERR_NO_BACKEND "no backend"; while a scope is load-failed
 * KELV_ERR_SERIALIZE "<scope> store failed to load; refusing to overwrite it
 * (D22). Fix it or reset the scope (armed)." and nothing is saved;
 * KELV_ERR_OOM "out of memory" (nothing saved); KELV_ERR_BACKEND "<scope>:
 * backend save failed" (a failed LOCAL save skips ROAMING; a failed ROAMING
 * save leaves LOCAL saved). */
KELV_API int32_t kelv_save(void);
/* The scope's blob text (compact JSON, format "quintrel-item-store" version
 * 1) exactly as kelv_save would write it, in the returned-text slot; also
 * while the scope is load-failed. NULL with "bad scope" or "out of memory". */
KELV_API const char *kelv_dump_json(int32_t scope);
/* Release everything: both scopes, the memory blobs, the schema, the
 * warnings, the returned text, and forget the backend, callbacks, identifier
 * source and arming. The next call starts from an empty, unconfigured store.
 * The last error is kept. Does nothing inside a host callback. */
KELV_API void kelv_shutdown(void);
/* Compact JSON report {"local":{...},"roaming":{...},"armed":bool,
 * "backend":"none"|"memory"|"host"}; each scope object holds "containers",
 * "keys", "playlists", "playlist_members", "bookmarks", "bookmark_files",
 * "favourites", "items", "extra", "quarantined" and "load_failed". In the
 * returned-text slot; NULL (no message) when out of memory. Keeps the last
 * error. */
KELV_API const char *kelv_stats_json(void);

/* ---- Settings schema --------------------------------------------------- */

/* Load a manifest {"settings":[{"name","key","type","container",
 * "default", "roaming", ...}]}; the library copies it and never persists it.
 * Replaces the schema only on success (an empty array loads an empty
 * schema). Errors: KELV_ERR_INVALID_ARG "json is NULL"; KELV_ERR_SERIALIZE
 * "manifest is not JSON", "manifest has no settings[]", "manifest row N is
 * malformed", "manifest: duplicate name '...'"; KELV_ERR_OOM. */
KELV_API int32_t kelv_schema_load(const char *json);
/* Schema queries: no set-up, the last error is untouched. The count is 0
 * with no schema; find gives the row index of a name (exact bytes) or -1;
 * the texts are returned in the returned-text slot, NULL when the index is
 * out of range. */
KELV_API int32_t kelv_schema_count(void);
KELV_API int32_t kelv_schema_find(const char *name);
KELV_API const char *kelv_schema_name(int32_t index);
KELV_API const char *kelv_schema_key(int32_t index);
KELV_API const char *kelv_schema_type(int32_t index);
KELV_API const char *kelv_schema_container(int32_t index);
/* 1 when the row lives in ROAMING, else 0; KELV_ERR_INVALID_ARG "index out
 * of range". */
KELV_API int32_t kelv_schema_is_roaming(int32_t index);
/* The row's default as compact JSON ("null" when absent or supplied by the
 * platform), NULL when out of range. */
KELV_API const char *kelv_schema_default_json(int32_t index);
/* A setting by name as {"value":...,"source":"stored"|"platform"|"default",
 * "type":...,"scope":"local"|"roaming"} in the returned-text slot; reads
 * never store or notify. NULL with: KELV_ERR_NO_SCHEMA "no schema: call
 * kelv_schema_load"; KELV_ERR_INVALID_ARG "name is NULL";
 * KELV_ERR_NO_SUCH_KEY "no setting named '...' in the schema";
 * KELV_ERR_INVALID_ARG "setting '...' has a runtime key the generator could
 * not resolve"; KELV_ERR_TYPE_MISMATCH "stored '...' has type N, schema says
 * T (value kept, D6)" or "stored '...' = \"...\" is not True/False";
 * KELV_ERR_OOM "out of memory". */
KELV_API const char *kelv_setting_get_json(const char *name);
/* Store a JSON value under a setting's key through the typed setters
 * (their checks, replacement and event). Errors: those of the name lookup
 * above; KELV_ERR_INVALID_ARG "setting '...' is read-only in the C# (a
 * derived view of key '...')", "json_value is NULL", "value is not JSON";
 * KELV_ERR_TYPE_MISMATCH "setting '...' is T; value has the wrong JSON type"
 * (nothing stored); the setter's own failure. */
KELV_API int32_t kelv_setting_set_json(const char *name, const char *json_value);

/* ---- Legacy migration -------------------------------------------------- */

/* The migration plan for a listings document (an array of listings,
 * {"listings":[...]} or {"items":[...]}, whose items carry "name", "id",
 * "legacy_id" and "delay_v2"), in the returned-text slot: compact JSON
 * {"version":1,"counters":{...},"items":[...],"delay":[...]}, each entry
 * {"legacy","v2","status"} in byte order. Reads only: no arming, no event;
 * allowed inside a callback. NULL with KELV_ERR_INVALID_ARG "listings_json is
 * NULL", "listings_json is not JSON", "listings_json must be an object or an
 * array", "listings_json: expected an array of listings, a listings array,
 * or an items array"; KELV_ERR_OOM "out of memory while planning". */
KELV_API const char *kelv_migration_plan(const char *listings_json);
/* Apply a plan (as planned or edited): for each entry with exactly one "v2"
 * key and a status of "unique" (or none), copy bookmarks, last-playback
 * values and item properties ("items") or the delay ("delay") to that key,
 * never overwriting, one KELV_CHANGE_SET per copy; then set the marker
 * (LOCAL "kelv_migration"/"legacy-v2") to 1 unless it is positive. Returns
 * the number of values copied (delays copied for "items" entries not
 * counted). Entries before a failing one stay applied. Not armed:
 * KELV_ERR_NOT_ARMED "kelv_migration_apply needs kelv_arm_destructive(1)
 * (D21/D27)". */
KELV_API int32_t kelv_migration_apply(const char *plan_json);
/* The migration marker's low 32 bits (1 after an apply), or 0 when absent
 * or not an integer; kelv_get_i64's message then stays in the last error. */
KELV_API int32_t kelv_migration_version(void);
/* Copy one item's data from legacy_key to v2_key when the host opens it, as
 * kelv_migration_apply does for an "items" entry (never overwriting), without
 * arming or marker; returns the number of values copied. Errors: name checks
 * ("legacy_key ...", "v2_key ..."); KELV_ERR_OOM "out of memory". */
KELV_API int32_t kelv_migration_resolve_on_open(const char *legacy_key, const char *v2_key);

#ifdef __cplusplus
}
#endif

#endif /* KELV_H */
