// The legacy migration: per-item data kept under an older layout's keys is
// planned against the host's listings and copied to the new layout's keys.
//
// Two sides are kept apart throughout: the id side (bookmarks, the three
// last-playback containers and item properties, keyed by the legacy
// identifier) and the delay side ("delayContainer", keyed by item name).
#pragma once

#include <stdint.h>
#include <yyjson.h>

#include "omap/omap.h"

namespace kelv {
// ROAMING containers that hold one last-playback value per item identifier.
constexpr const char *kIdContainers[] = {
    "LASTPLAYBACKFILEPOSITION",
    "LASTPLAYBACKFILENAME",
    "LASTPLAYBACKPLAYLISTFILENAME",
};

struct mig_entry {
    char *legacy;  // the key data is kept under now
    char **v2;     // candidate new keys, ascending
    int32_t count;
    char status[12];  // "unique", "ambiguous", "orphan" or "skipped"
};

// ---- Listings (planning) ----

// Candidate lists keep distinct texts in first-added order. Long lists get a
// hash index so that duplicate checks stay cheap on large listings.
struct cand_list {
    strlist texts;
    omap *seen;  // built once the list is long; NULL before
};
void cand_free(void *list);

// Both candidate maps (key -> cand_list) and both held-key sets.
struct mig_sides {
    omap id_cands;     // legacy identifier -> new identifiers
    omap delay_cands;  // item name -> delay keys
    omap id_held;      // keys the store holds id-side data under
    omap delay_held;   // keys of LOCAL "delayContainer"
};
void sides_init(mig_sides *s);
void sides_free(mig_sides *s);

// Fills both held-key sets from the store. OK, or ERR_OOM when memory is short.
int32_t gather_held_keys(mig_sides *s);

// The items array of a listings value: the value itself when it is an
// array, an object's first "items" member of any type, otherwise NULL.
yyjson_val *listing_items(yyjson_val *listing);

// Adds one listing item to both candidate maps. OK, or ERR_OOM when memory
// is short (what was added before stays).
int32_t collect_item(yyjson_val *item, omap *id_cands, omap *delay_cands);

// Reads the listings document by its shapes, collecting every item.
// OK, ERR_INVALID_ARG when the document has none of the accepted shapes,
// ERR_OOM on lack of memory.
int32_t collect_listings(yyjson_val *root, mig_sides *s);

// The sorted entries of one side. OK and a new list, or ERR_OOM (nothing
// handed over).
int32_t build_entries(const omap *held, const omap *cands, mig_entry **out, int32_t *count);
void free_entries(mig_entry *entries, int32_t count);

// ---- Copying (apply and resolve-on-open) ----

// The LOCAL value that records an applied migration.
constexpr const char *kMarkerContainer = "kelv_migration";
constexpr const char *kMarkerKey = "legacy-v2";

// Copies the id-side data of `legacy` to `target` without overwriting
// anything, one event per copy. The keys must be the caller's own texts.
// Returns the number of bookmarks, last-playback values and property maps
// copied, or ERR_OOM on failure (work done before stays).
int32_t copy_slots(const char *legacy, const char *target);
// Copies the delay of `legacy` to `target` unless it has one: 1, 0 or ERR_OOM.
int32_t copy_delay(const char *legacy, const char *target);
}  // namespace kelv
