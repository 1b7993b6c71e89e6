// Planning and applying a legacy migration over a large library of items.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <yyjson.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelv.h"
#include "support/floor_table.h"

namespace {
std::string num(int i) { return std::to_string(i); }

// What the old layout kept under legacy id i, by the id's last digit.
enum class Kept { point, ab, file_name, playlist_name, prop, position, nothing };

Kept kept(int i) {
    constexpr Kept kByDigit[10] = {
        Kept::point,    Kept::ab,       Kept::file_name, Kept::playlist_name, Kept::prop,
        Kept::position, Kept::position, Kept::position,  Kept::position,      Kept::nothing};
    return kByDigit[i % 10];
}

// Every second item has a delay, kept under its name.
bool has_delay(int i) { return i % 2 == 0; }
int delay_of(int i) { return i % 500; }
// Item properties no listing item names, n / 100 of them.
std::string stray(int i) { return "stray-" + num(i); }

// A store as the old layout left it: per-item data under n legacy ids, of
// every kind, a few ids with nothing stored (planned as "skipped") and a few
// keys that no listing item names ("orphan").
void fill_store(int n) {
    kelv_shutdown();
    kelv_uuid_use_counter(0);
    for (int i = 0; i < n; ++i) {
        std::string legacy = "legacy-" + num(i);
        const char *k = legacy.c_str();
        switch (kept(i)) {
            case Kept::point:
                kelv_bookmark_add_point(k, 1000 * i, nullptr);
                break;
            case Kept::ab:
                kelv_bookmark_add_ab(k, 10, 20 + i, nullptr);
                break;
            case Kept::file_name:
                kelv_set_str(1, "LASTPLAYBACKFILENAME", k, "file.mkv");
                break;
            case Kept::playlist_name:
                kelv_set_str(1, "LASTPLAYBACKPLAYLISTFILENAME", k, "list.m3u");
                break;
            case Kept::prop:
                kelv_item_prop_set(k, "rating", "4");
                break;
            case Kept::position:
                kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", k, i);
                break;
            case Kept::nothing:
                break;
        }
        if (has_delay(i)) kelv_delay_set(("name-" + num(i)).c_str(), delay_of(i));
    }
    for (int i = 0; i < n / 100; ++i) kelv_item_prop_set(stray(i).c_str(), "p", "v");
}

// One listing item per legacy id; every 20th id is named twice with
// different new ids (planned as "ambiguous").
std::string listings(int n) {
    std::string doc = "{\"items\":[";
    doc.reserve((size_t)n * 100);
    for (int i = 0; i < n; ++i) {
        doc += "{\"name\":\"name-" + num(i) + "\",\"id\":\"id-" + num(i) +
               "\",\"legacy_id\":\"legacy-" + num(i) + "\",\"delay_v2\":\"delay-" + num(i) + "\"},";
        if (i % 20 == 0)
            doc += "{\"name\":\"other-" + num(i) + "\",\"id\":\"id2-" + num(i) +
                   "\",\"legacy_id\":\"legacy-" + num(i) + "\"},";
    }
    doc.back() = ']';
    return doc + "}";
}

// Several iterations at each size: the growth from 10^5 to 10^6 items is
// judged between the two, and one iteration at 10^6 (what half a second of
// timing gives) would set a first call, its heap pages fresh from the kernel
// and its caches cold, against the average of a dozen at 10^5.
#define MIGRATION(fn) \
    BENCHMARK(fn)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(3.0)

void BM_MigrationPlan(benchmark::State &state) {
    const int n = (int)state.range(0);
    fill_store(n);
    const std::string doc = listings(n);
    for (auto _ : state) {
        const char *plan = kelv_migration_plan(doc.c_str());
        if (!plan) state.SkipWithError(kelv_last_error());
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(state.iterations() * n);
    kelv_shutdown();
}
MIGRATION(BM_MigrationPlan);

void BM_MigrationApply(benchmark::State &state) {
    const int n = (int)state.range(0);
    fill_store(n);
    const std::string plan = kelv_migration_plan(listings(n).c_str());
    for (auto _ : state) {
        state.PauseTiming();
        fill_store(n);
        kelv_arm_destructive(1);
        state.ResumeTiming();
        int32_t copied = kelv_migration_apply(plan.c_str());
        if (copied < 0) state.SkipWithError(kelv_last_error());
        benchmark::DoNotOptimize(copied);
    }
    state.SetItemsProcessed(state.iterations() * n);
    kelv_shutdown();
}
MIGRATION(BM_MigrationApply);

// A second run over the migrated store: every entry is read and every copy
// is found to exist already.
void BM_MigrationApplyAgain(benchmark::State &state) {
    const int n = (int)state.range(0);
    fill_store(n);
    const std::string plan = kelv_migration_plan(listings(n).c_str());
    kelv_arm_destructive(1);
    kelv_migration_apply(plan.c_str());
    for (auto _ : state) {
        int32_t copied = kelv_migration_apply(plan.c_str());
        if (copied != 0) state.SkipWithError("a second run copied again");
        benchmark::DoNotOptimize(copied);
    }
    state.SetItemsProcessed(state.iterations() * n);
    kelv_shutdown();
}
MIGRATION(BM_MigrationApplyAgain);

// The floor under an apply: the maps it reads as the leanest tables
// (support/floor_table.h), holding the same keys, and each copy of the plan
// done in its order with nothing but the map work no apply can skip: the
// legacy key found in the one table that holds it, the new key found absent
// there and added with the value. Which table holds a key is known up front,
// the keys are hashed up front, the tables never grow, and the slots of the
// copy 16 ahead are prefetched, as the apply prefetches a batch of 16. What
// the floor's time grows by from 10^5 to 10^6 items is what the memory
// alone adds to the copies of a store ten times as large.
enum FloorMap { kBookmarkFiles, kFileNames, kPlaylistNames, kPositions, kProps, kDelays, kMaps };

int floor_map_of(Kept k) {
    switch (k) {
        case Kept::point:
        case Kept::ab:
            return kBookmarkFiles;
        case Kept::file_name:
            return kFileNames;
        case Kept::playlist_name:
            return kPlaylistNames;
        case Kept::prop:
            return kProps;
        case Kept::position:
            return kPositions;
        case Kept::nothing:
            break;
    }
    return -1;
}

struct FloorCopy {
    std::string legacy, target;
    uint64_t legacy_hash, target_hash;
    int map;
};

// The keys of each map fill_store(n) makes.
std::vector<std::vector<std::string>> floor_keys(int n) {
    std::vector<std::vector<std::string>> keys(kMaps);
    for (int i = 0; i < n; ++i) {
        int map = floor_map_of(kept(i));
        if (map >= 0) keys[map].push_back("legacy-" + num(i));
        if (has_delay(i)) keys[kDelays].push_back("name-" + num(i));
    }
    for (int i = 0; i < n / 100; ++i) keys[kProps].push_back(stray(i));
    return keys;
}

// The copies of the plan's settled entries, in its order, the items' then
// the delays', each in the map that holds its legacy key.
std::vector<FloorCopy> floor_copies(const std::string &plan,
                                    const std::vector<std::vector<std::string>> &keys) {
    std::vector<bench::FloorTable> maps;
    for (const auto &k : keys) maps.emplace_back(k);
    std::vector<FloorCopy> copies;
    yyjson_doc *doc = yyjson_read(plan.data(), plan.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const std::pair<const char *, std::vector<int>> arrays[] = {
        {"items", {kBookmarkFiles, kFileNames, kPlaylistNames, kPositions, kProps}},
        {"delay", {kDelays}}};
    for (const auto &array : arrays) {
        size_t idx, max;
        yyjson_val *entry;
        yyjson_arr_foreach(yyjson_obj_get(root, array.first), idx, max, entry) {
            yyjson_val *v2 = yyjson_obj_get(entry, "v2");
            yyjson_val *status = yyjson_obj_get(entry, "status");
            if (yyjson_arr_size(v2) != 1 || (status && !yyjson_equals_str(status, "unique")))
                continue;
            std::string legacy = yyjson_get_str(yyjson_obj_get(entry, "legacy"));
            std::string target = yyjson_get_str(yyjson_arr_get_first(v2));
            uint64_t lh = bench::FloorTable::hash(legacy), th = bench::FloorTable::hash(target);
            for (int map : array.second)
                if (maps[map].find(legacy, lh) >= 0)
                    copies.push_back({legacy, target, lh, th, map});
        }
    }
    yyjson_doc_free(doc);
    return copies;
}

template <typename Table>
void migration_floor(benchmark::State &state) {
    const int n = (int)state.range(0);
    fill_store(n);
    const std::vector<std::vector<std::string>> keys = floor_keys(n);
    const std::vector<FloorCopy> copies =
        floor_copies(kelv_migration_plan(listings(n).c_str()), keys);
    kelv_shutdown();
    std::vector<size_t> room(kMaps);
    for (const FloorCopy &c : copies) ++room[c.map];
    constexpr size_t kAhead = 16;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Table> maps;
        for (int m = 0; m < kMaps; ++m) maps.emplace_back(keys[m], room[m]);
        state.ResumeTiming();
        int64_t copied = 0;
        for (size_t i = 0; i < copies.size(); ++i) {
            if (i + kAhead < copies.size()) {
                const FloorCopy &next = copies[i + kAhead];
                maps[next.map].prefetch(next.legacy_hash);
                maps[next.map].prefetch(next.target_hash);
            }
            const FloorCopy &c = copies[i];
            Table &m = maps[c.map];
            int64_t value = m.find(c.legacy, c.legacy_hash);
            if (value >= 0 && m.find(c.target, c.target_hash) < 0) {
                m.add(c.target, c.target_hash, value);
                ++copied;
            }
        }
        benchmark::DoNotOptimize(copied);
        state.counters["copies"] = (double)copied;
    }
    state.SetItemsProcessed(state.iterations() * n);
}
// The floor, and the same with an entry between slot and block, as the
// store's map had before its slots held the entries' addresses: what such
// an entry costs an apply.
void BM_MigrationFloor(benchmark::State &state) { migration_floor<bench::FloorTable>(state); }
void BM_MigrationLayoutFloor(benchmark::State &state) {
    migration_floor<bench::EntryFloorTable>(state);
}
MIGRATION(BM_MigrationFloor);
MIGRATION(BM_MigrationLayoutFloor);
}  // namespace
