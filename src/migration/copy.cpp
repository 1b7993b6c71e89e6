// The per-item copy from a legacy key to a new key. Nothing is overwritten:
// data already present under the new key wins, and each copy is announced.
#include <string.h>

#include "base/alloc.h"
#include "base/error.h"
#include "base/text.h"
#include "core/ids.h"
#include "core/notify.h"
#include "core/state.h"
#include "core/values.h"
#include "migration/migration.h"
#include "model/keyed_lists.h"
#include "model/props.h"
#include "model/records.h"
#include "model/scope.h"

namespace kelv {
namespace {
scope_rec *roaming() { return &G.scopes[KELV_SCOPE_ROAMING]; }
scope_rec *local() { return &G.scopes[KELV_SCOPE_LOCAL]; }

// Whether the map of `role` may hold `key`, by the filter's bits.
bool may_hold(const slot_maps &maps, int role, const om_key &key) {
    return !maps.filter || key_filter_may_hold(*maps.filter, role, key);
}

// Whether a copy from `legacy` in the map of `role` is to be tried. When it
// is, the copy may add `target` to the map, whose bits take it now.
bool try_copy(const slot_maps &maps, int role, const om_key &legacy, const om_key &target) {
    if (!may_hold(maps, role, legacy)) return false;
    if (maps.filter) key_filter_add(maps.filter, role, target.hash);
    return true;
}

klist *bookmarks_of(const om_key &file) {
    return static_cast<klist *>(om_get(&roaming()->bookmark_files, file));
}

const bm_rec *bookmark(const char *key) {
    return static_cast<const bm_rec *>(om_get(&roaming()->bookmarks, key));
}

bool same_times(const bm_rec &a, const bm_rec &b) {
    return a.type == b.type && a.start_ms == b.start_ms && a.end_ms == b.end_ms;
}

// Whether the list `keys` (NULL: none) holds a bookmark of like's times.
bool holds_same_bookmark(const klist *keys, const bm_rec &like) {
    bool found = false;
    klist_each(keys, [&](const char *key) {
        const bm_rec *b = bookmark(key);
        found = found || (b && same_times(*b, like));
    });
    return found;
}

// From this many bookmarks, on either side of a copy, the new key's go into
// a set (bookmark_times); fewer are checked against its list.
constexpr int32_t kTimesSetFrom = 8;
}  // namespace

size_t bookmark_times::slot_of(uint32_t id, const bm_rec &b) const {
    // The times come from blobs: hashed under the map's secret, so that
    // nobody can choose times that pile onto one slot.
    char bytes[24];
    memcpy(bytes, &b.start_ms, 8);
    memcpy(bytes + 8, &b.end_ms, 8);
    memcpy(bytes + 16, &b.type, 4);
    memcpy(bytes + 20, &id, 4);
    for (size_t s = om_hash_n(bytes, sizeof bytes) & mask_;; s = (s + 1) & mask_) {
        const Slot &slot = slots_[s];
        if (!slot.id || (slot.id == id && slot.type == b.type && slot.start_ms == b.start_ms &&
                         slot.end_ms == b.end_ms))
            return s;
    }
}

bool bookmark_times::reserve(size_t more) {
    const size_t want = 2 * (count_ + more);
    if (slots_ && want <= mask_ + 1) return true;
    size_t size = 16;
    while (size < want) size *= 2;
    Slot *slots = static_cast<Slot *>(mem_calloc(size, sizeof(Slot)));
    if (!slots) return false;
    Slot *old = slots_;
    const size_t old_size = slots_ ? mask_ + 1 : 0;
    slots_ = slots;
    mask_ = size - 1;
    for (size_t i = 0; i < old_size; ++i)
        if (old[i].id) {
            const bm_rec b{nullptr, old[i].type, old[i].start_ms, old[i].end_ms};
            slots_[slot_of(old[i].id, b)] = old[i];
        }
    mem_free(old);
    return true;
}

void bookmark_times::add(uint32_t id, const bm_rec &b) {
    Slot &slot = slots_[slot_of(id, b)];
    if (slot.id) return;
    slot = Slot{b.start_ms, b.end_ms, b.type, id};
    ++count_;
}

uint32_t bookmark_times::load(const om_key &target, const klist *keys, int32_t more) {
    const uint32_t id = ids_ + 1;
    if (!reserve((size_t)(keys ? keys->count : 0) + (size_t)more) ||
        om_put(&targets_, target, reinterpret_cast<void *>((uintptr_t)id)) != OK)
        return 0;
    ids_ = id;
    klist_each(keys, [this, id](const char *key) {
        if (const bm_rec *b = bookmark(key)) add(id, *b);
    });
    return id;
}

namespace {
// A key for the copy that names no bookmark yet: a repeating identifier
// source must not make the copy replace a bookmark (the legacy one included).
// OK, the identifier source's code, or ERR_BACKEND when the key is taken.
int32_t new_bookmark_key(char (&key)[kIdSize]) {
    int32_t rc = new_uuid(key, sizeof key);
    if (rc != OK) return rc;
    return bookmark(key) ? ERR_BACKEND : OK;
}

// Files a copy of `like` (taken by value: the identifier source is a host
// call) for `target` under a new key. 1 when copied, ERR_OOM on failure.
int32_t copy_bookmark(bm_rec like, const om_key &target) {
    char key[kIdSize] = {};
    // Every failed copy is reported as ERR_OOM.
    if (new_bookmark_key(key) != OK) return ERR_OOM;
    Arena *a = roaming()->arena;
    OwnedBookmark rec(a, bm_new(a, target.text, like.type, like.start_ms, like.end_ms));
    if (!rec || bm_insert(roaming(), key, rec.get()) != OK) return ERR_OOM;
    rec.release();
    fire(KELV_SCOPE_ROAMING, kBookmarkService, key, KELV_CHANGE_SET);
    return 1;
}

// copy_bookmarks of `legacy_count` bookmarks to `target`, which holds those
// of `had` (NULL: none), checked through `times`.
int32_t copy_bookmarks_with(bookmark_times &times, const om_key &legacy, int32_t legacy_count,
                            const om_key &target, const klist *had) {
    uint32_t set = times.id_of(target);
    if (!set && (legacy_count >= kTimesSetFrom || (had && had->count >= kTimesSetFrom)) &&
        !(set = times.load(target, had, legacy_count)))
        return ERR_OOM;
    if (set && !times.reserve((size_t)legacy_count)) return ERR_OOM;
    int32_t copied = 0;
    // The list is looked up afresh each step: inserting may change the maps.
    for (int32_t i = 0;; ++i) {
        const char *key = klist_at(roaming()->arena, bookmarks_of(legacy), i);
        if (!key) return copied;
        const bm_rec *b = bookmark(key);
        if (!b || (set ? times.has(set, *b) : holds_same_bookmark(had, *b))) continue;
        bm_rec like = *b;
        if (copy_bookmark(like, target) < 0) return ERR_OOM;
        if (set)
            times.add(set, like);
        else
            had = bookmarks_of(target);
        ++copied;
    }
}

int32_t copy_bookmarks(const slot_maps &maps, const om_key &legacy, const om_key &target) {
    if (!try_copy(maps, kRoleBookmarkFiles, legacy, target)) return 0;
    const klist *first = bookmarks_of(legacy);
    const int32_t legacy_count = first ? first->count : 0;
    if (legacy_count == 0) return 0;
    const klist *had = bookmarks_of(target);
    if (maps.times) return copy_bookmarks_with(*maps.times, legacy, legacy_count, target, had);
    bookmark_times own;  // a copy outside an apply: a set of its own, if any
    return copy_bookmarks_with(own, legacy, legacy_count, target, had);
}

// Stores a copy of `v` under container/key of the scope, firing its event.
int32_t copy_value(int32_t scope, const char *container, const char *key, const value_rec *v) {
    if (v->type == T_STR && !v->str_value) return ERR_OOM;
    value_rec *copy = value_copy(G.scopes[scope].arena, v);
    if (!copy) return ERR_OOM;
    return put_value(scope, container, key, copy) == OK ? OK : ERR_OOM;
}

// 1 when the container of `role` (named `container` in the scope) holds a
// value under `legacy` and none under `target` and it was copied, 0 when
// there is nothing to copy, ERR_OOM on failure.
int32_t copy_slot(int32_t scope, const char *container, const slot_maps &maps, int role,
                  const om_key &legacy, const om_key &target) {
    const omap *c = role_map(maps, role);
    if (!c || !try_copy(maps, role, legacy, target)) return 0;
    const value_rec *v = static_cast<const value_rec *>(om_get(c, legacy));
    if (!v || om_has(c, target)) return 0;
    return copy_value(scope, container, target.text, v) == OK ? 1 : ERR_OOM;
}

int32_t copy_playback_values(const slot_maps &maps, const om_key &legacy, const om_key &target) {
    int32_t copied = 0;
    for (int i = 0; i < kIdContainerCount; ++i) {
        int32_t rc = copy_slot(KELV_SCOPE_ROAMING, kIdContainers[i], maps, kRolePlayback + i,
                               legacy, target);
        if (rc < 0) return ERR_OOM;
        copied += rc;
    }
    return copied;
}

int32_t copy_props(const slot_maps &maps, const om_key &legacy, const om_key &target) {
    if (!try_copy(maps, kRoleItemProps, legacy, target)) return 0;
    omap *items = &local()->item_props;
    const props_rec *from = static_cast<const props_rec *>(om_get(items, legacy));
    if (!from || om_has(items, target)) return 0;
    OwnedProps copy(local()->arena, props_copy(local()->arena, from));
    if (!copy || om_put(items, target, copy.get()) != OK) return ERR_OOM;
    copy.release();
    fire(KELV_SCOPE_LOCAL, kItemProps, target.text, KELV_CHANGE_SET);
    return 1;
}
}  // namespace

slot_maps current_slot_maps() {
    slot_maps maps;
    for (int i = 0; i < kIdContainerCount; ++i)
        maps.playback[i] = scope_container(roaming(), kIdContainers[i], 0);
    maps.delays = scope_container(local(), kDelayContainer, 0);
    return maps;
}

const omap *role_map(const slot_maps &maps, int role) {
    if (role == kRoleBookmarkFiles) return &roaming()->bookmark_files;
    if (role == kRoleItemProps) return &local()->item_props;
    if (role == kRoleDelays) return maps.delays;
    return maps.playback[role - kRolePlayback];
}

namespace {
// The new key is looked up only in a map that may hold the old one, and
// mostly found absent: its slot alone tells, fetched with the old key's.
void prefetch_role(const slot_maps &maps, int role, const om_key &legacy, const om_key &target) {
    if (!may_hold(maps, role, legacy)) return;
    const omap *m = role_map(maps, role);
    om_prefetch(m, legacy);
    om_prefetch(m, target);
}
}  // namespace

void prefetch_slots(const slot_maps &maps, const om_key &legacy, const om_key &target) {
    for (int role = 0; role < kSlotRoles; ++role) prefetch_role(maps, role, legacy, target);
}

void prefetch_delay(const slot_maps &maps, const om_key &legacy, const om_key &target) {
    prefetch_role(maps, kRoleDelays, legacy, target);
}

int32_t copy_delay(const slot_maps &maps, const om_key &legacy, const om_key &target) {
    return copy_slot(KELV_SCOPE_LOCAL, kDelayContainer, maps, kRoleDelays, legacy, target);
}

int32_t copy_slots(const slot_maps &maps, const om_key &legacy, const om_key &target) {
    int32_t bookmarks = copy_bookmarks(maps, legacy, target);
    if (bookmarks < 0) return ERR_OOM;
    int32_t values = copy_playback_values(maps, legacy, target);
    if (values < 0) return ERR_OOM;
    int32_t props = copy_props(maps, legacy, target);
    if (props < 0) return ERR_OOM;
    // A copied delay is not part of the count.
    if (copy_delay(maps, legacy, target) < 0) return ERR_OOM;
    return bookmarks + values + props;
}
}  // namespace kelv
