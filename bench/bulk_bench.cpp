// Bulk work that walks by position while it removes, at 10^4, 10^5 and 10^6
// keys: kelv_clear_where over a whole container and over 10,000 matching
// keys, a host enumerating with kelv_key_at and removing as it goes,
// removing bookmarks and playlist members from the end, the front and the
// middle of one long list, the last and the first member assigned again to
// its playlist, a migration copying the bookmarks of one item that has many,
// a migration of many items of one bookmark each to one new key, n
// properties of one item set, set again, read and removed, and one
// key stored and removed again and again beside n others (also 2^k - 1
// others, and in a container that held n keys and keeps ten).
// Each must grow no faster than n log n. KELV_BENCH_BULK_CAP skips the sizes
// above it (for a build where a pattern is still quadratic).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "kelv.h"
#include "support/store_gen.h"

namespace {
const char *const kBulk = "bulk";

std::string numbered(char first, int64_t i) {
    char buf[32];
    snprintf(buf, sizeof buf, "%c%08lld", first, (long long)i);
    return buf;
}

// The library holding nothing but what the benchmark puts there.
bool start(benchmark::State &state) {
    const char *cap = getenv("KELV_BENCH_BULK_CAP");
    if (cap && state.range(0) > atoll(cap)) {
        state.SkipWithError("above KELV_BENCH_BULK_CAP");
        return false;
    }
    bench::forget_store();
    kelv_shutdown();
    bench::check(kelv_arm_destructive(1), "arm");
    return true;
}

void finish(benchmark::State &state) {
    state.counters["keys"] = (double)state.range(0);
    kelv_shutdown();
}

// One container of n keys; with `marked_every`, every such key starts with
// 'm', the others with 'k'.
void fill_container(int64_t n, int64_t marked_every = 0) {
    for (int64_t i = 0; i < n; ++i) {
        bool marked = marked_every > 0 && i % marked_every == 0;
        bench::check(kelv_set_i64(0, kBulk, numbered(marked ? 'm' : 'k', i).c_str(), i), "set_i64");
    }
}

void BM_clear_where_all(benchmark::State &state) {
    if (!start(state)) return;
    fill_container(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(kelv_clear_where(0, kBulk, "k"));
    if (kelv_key_count(0, kBulk) != 0) state.SkipWithError("keys left");
    finish(state);
}

void BM_clear_where_10k(benchmark::State &state) {
    if (!start(state)) return;
    fill_container(state.range(0), state.range(0) / 10000);
    for (auto _ : state)
        if (kelv_clear_where(0, kBulk, "m") != 10000) state.SkipWithError("not 10,000 cleared");
    finish(state);
}

// Walks forward by position and removes every other key, as a host that
// filters a container with kelv_key_count / kelv_key_at / kelv_remove.
void BM_key_at_remove(benchmark::State &state) {
    if (!start(state)) return;
    fill_container(state.range(0));
    for (auto _ : state) {
        bool drop = true;
        for (int32_t i = 0; i < kelv_key_count(0, kBulk);) {
            std::string key = bench::check_text(kelv_key_at(0, kBulk, i), "key_at");
            if (drop)
                bench::check(kelv_remove(0, kBulk, key.c_str()), "remove");
            else
                ++i;
            drop = !drop;
        }
    }
    if (kelv_key_count(0, kBulk) != state.range(0) / 2) state.SkipWithError("wrong count left");
    finish(state);
}

const char *const kFile = "0123456789abcdef0123456789abcdef01234567";

// Where in a list of n items the next removal reads its item.
enum class At { tail, front, middle };

int32_t position(At at, int32_t n) { return at == At::tail ? n - 1 : at == At::front ? 0 : n / 2; }

// Every bookmark of one file of n removed, each read by position first.
void bookmark_removals(benchmark::State &state, At at) {
    if (!start(state)) return;
    for (int64_t i = 0; i < state.range(0); ++i)
        bench::check_text(kelv_bookmark_add_point(kFile, i, numbered('b', i).c_str()), "add");
    for (auto _ : state)
        for (int32_t n = kelv_bookmark_count(kFile); n > 0; --n) {
            std::string key =
                bench::check_text(kelv_bookmark_key(kFile, position(at, n)), "bookmark_key");
            bench::check(kelv_bookmark_remove(key.c_str()), "bookmark_remove");
        }
    if (kelv_bookmark_count(nullptr) != 0) state.SkipWithError("bookmarks left");
    finish(state);
}

void BM_bookmark_remove_tail(benchmark::State &state) { bookmark_removals(state, At::tail); }
void BM_bookmark_remove_front(benchmark::State &state) { bookmark_removals(state, At::front); }
void BM_bookmark_remove_middle(benchmark::State &state) { bookmark_removals(state, At::middle); }

const char *const kPlaylist = "4f1c2d3e-0000-4000-8000-000000000001";

// One playlist of n members, "f00000000" on.
void fill_playlist(int64_t n) {
    bench::check(kelv_playlist_add(kPlaylist, "long"), "playlist_add");
    for (int64_t i = 0; i < n; ++i)
        bench::check(kelv_playlist_assign(numbered('f', i).c_str(), kPlaylist), "assign");
}

// Every member of one playlist of n unassigned, each read by position first.
void member_removals(benchmark::State &state, At at) {
    if (!start(state)) return;
    const char *id = kPlaylist;
    fill_playlist(state.range(0));
    for (auto _ : state)
        for (int32_t n = kelv_playlist_member_count(id); n > 0; --n) {
            std::string file =
                bench::check_text(kelv_playlist_member(id, position(at, n)), "member");
            bench::check(kelv_playlist_unassign(file.c_str()), "unassign");
        }
    if (kelv_playlist_member_count(id) != 0) state.SkipWithError("members left");
    finish(state);
}

void BM_member_remove_tail(benchmark::State &state) { member_removals(state, At::tail); }
void BM_member_remove_front(benchmark::State &state) { member_removals(state, At::front); }
void BM_member_remove_middle(benchmark::State &state) { member_removals(state, At::middle); }

// The last of n members assigned again to its playlist n times (a host
// that puts a file back at the end of the playlist it is in).
void BM_member_reassign_last(benchmark::State &state) {
    if (!start(state)) return;
    const char *id = kPlaylist;
    fill_playlist(state.range(0));
    const std::string last = numbered('f', state.range(0) - 1);
    for (auto _ : state)
        for (int64_t i = 0; i < state.range(0); ++i)
            bench::check(kelv_playlist_assign(last.c_str(), id), "assign");
    if (kelv_playlist_member_count(id) != state.range(0)) state.SkipWithError("wrong count");
    finish(state);
}

// The first of n members assigned again to its playlist n times: each time
// the oldest member goes to the end, a whole rotation in all.
void BM_member_reassign_first(benchmark::State &state) {
    if (!start(state)) return;
    const char *id = kPlaylist;
    fill_playlist(state.range(0));
    for (auto _ : state)
        for (int64_t i = 0; i < state.range(0); ++i) {
            std::string first = bench::check_text(kelv_playlist_member(id, 0), "member");
            bench::check(kelv_playlist_assign(first.c_str(), id), "assign");
        }
    if (kelv_playlist_member_count(id) != state.range(0)) state.SkipWithError("wrong count");
    if (bench::check_text(kelv_playlist_member(id, 0), "member") != numbered('f', 0))
        state.SkipWithError("not a whole rotation");
    finish(state);
}

// One legacy item with n bookmarks at n different times, migrated to a new
// key: each copy is checked against the bookmarks the new key has so far.
void BM_migration_item_bookmarks(benchmark::State &state) {
    if (!start(state)) return;
    kelv_uuid_use_counter(1);
    for (int64_t i = 0; i < state.range(0); ++i)
        bench::check_text(kelv_bookmark_add_point("legacy", i, nullptr), "add");
    const char *plan =
        R"({"version":1,"items":[{"legacy":"legacy","v2":["new"],"status":"unique"}]})";
    for (auto _ : state)
        if (kelv_migration_apply(plan) != state.range(0)) state.SkipWithError("not all copied");
    finish(state);
}

// A host that stores a key and takes it back n times (an edit undone) in a
// container of n keys: each removal leaves the key's index slot behind, and
// the next store of the same key must not walk all that came before.
void BM_undo_one_key(benchmark::State &state) {
    if (!start(state)) return;
    fill_container(state.range(0));
    for (auto _ : state)
        for (int64_t i = 0; i < state.range(0); ++i) {
            bench::check(kelv_set_i64(0, kBulk, "undone", i), "set_i64");
            bench::check(kelv_remove(0, kBulk, "undone"), "remove");
        }
    if (kelv_key_count(0, kBulk) != state.range(0)) state.SkipWithError("wrong count left");
    finish(state);
}

// The same with 2^k - 1 keys, which leave the index room for one key more:
// a store after a removal finds it full of the dead, and compacts.
void BM_undo_one_key_full_index(benchmark::State &state) { BM_undo_one_key(state); }

// 100,000 rounds of the same in a container that held n keys and keeps
// ten: each round costs what ten keys cost, whatever the container held.
void BM_undo_after_shrink(benchmark::State &state) {
    if (!start(state)) return;
    fill_container(state.range(0));
    for (int64_t i = state.range(0) - 1; i >= 10; --i)
        bench::check(kelv_remove(0, kBulk, numbered('k', i).c_str()), "remove");
    for (auto _ : state)
        for (int64_t i = 0; i < 100000; ++i) {
            bench::check(kelv_set_i64(0, kBulk, "undone", i), "set_i64");
            bench::check(kelv_remove(0, kBulk, "undone"), "remove");
        }
    if (kelv_key_count(0, kBulk) != 10) state.SkipWithError("wrong count left");
    finish(state);
}

// The last of n bookmarks stored again under its key n times: each moves
// the key to the end of the bookmarks map, as a removal and a store would.
void BM_bookmark_replace_last(benchmark::State &state) {
    if (!start(state)) return;
    for (int64_t i = 0; i < state.range(0); ++i)
        bench::check_text(kelv_bookmark_add_point(kFile, i, numbered('b', i).c_str()), "add");
    const std::string last = numbered('b', state.range(0) - 1);
    for (auto _ : state)
        for (int64_t i = 0; i < state.range(0); ++i)
            bench::check_text(kelv_bookmark_add_point(kFile, i, last.c_str()), "add");
    if (kelv_bookmark_count(kFile) != state.range(0)) state.SkipWithError("wrong count left");
    finish(state);
}

// n legacy items of one bookmark each, all migrated to one new key: each
// copy is checked against the bookmarks the new key has so far.
void BM_migration_many_to_one(benchmark::State &state) {
    if (!start(state)) return;
    kelv_uuid_use_counter(1);
    std::string plan = R"({"version":1,"items":[)";
    for (int64_t i = 0; i < state.range(0); ++i) {
        const std::string legacy = numbered('l', i);
        bench::check_text(kelv_bookmark_add_point(legacy.c_str(), i, nullptr), "add");
        if (i > 0) plan += ",";
        plan += R"({"legacy":")" + legacy + R"(","v2":["new"],"status":"unique"})";
    }
    plan += "]}";
    for (auto _ : state)
        if (kelv_migration_apply(plan.c_str()) != state.range(0))
            state.SkipWithError("not all copied");
    finish(state);
}

// n properties of one item set, set again with a text of another length,
// read and removed: a few properties share one block, which each change
// makes anew, so that an item with many must keep them otherwise.
void BM_item_props_one_item(benchmark::State &state) {
    if (!start(state)) return;
    const int64_t n = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i)
            bench::check(kelv_item_prop_set("item", numbered('p', i).c_str(), "v"), "set");
        for (int64_t i = 0; i < n; ++i)
            bench::check(kelv_item_prop_set("item", numbered('p', i).c_str(), "again"), "set");
        for (int64_t i = 0; i < n; ++i)
            bench::check_text(kelv_item_prop_get("item", numbered('p', i).c_str()), "get");
        for (int64_t i = 0; i < n; ++i)
            bench::check(kelv_item_prop_set("item", numbered('p', i).c_str(), nullptr), "remove");
    }
    finish(state);
}

#define BULK(fn)                                                               \
    BENCHMARK(fn)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit( \
        benchmark::kMillisecond)
BULK(BM_clear_where_all);
BULK(BM_clear_where_10k);
BULK(BM_key_at_remove);
BULK(BM_bookmark_remove_tail);
BULK(BM_bookmark_remove_front);
BULK(BM_bookmark_remove_middle);
BULK(BM_member_remove_tail);
BULK(BM_member_remove_front);
BULK(BM_member_remove_middle);
BULK(BM_member_reassign_last);
BULK(BM_member_reassign_first);
BULK(BM_migration_item_bookmarks);
BULK(BM_migration_many_to_one);
BULK(BM_item_props_one_item);
BULK(BM_undo_one_key);
BULK(BM_bookmark_replace_last);
BULK(BM_undo_after_shrink);
BENCHMARK(BM_undo_one_key_full_index)
    ->Arg((1 << 14) - 1)
    ->Arg((1 << 17) - 1)
    ->Arg((1 << 20) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
