// Record lookups on the loaded large store: a bookmark by its key, a
// favourite by its token, an item's property by item key and name. Each
// visits every record of its family once per round, in a fixed pseudo-random
// order, so that lookups do not walk memory in insertion order.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>

#include <string.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelv.h"
#include "support/floor_table.h"
#include "support/large_names.h"
#include "support/store_gen.h"

namespace {

// The same order on every run: a Fisher-Yates shuffle driven by a fixed
// 64-bit LCG.
void shuffle(std::vector<std::string> *v) {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    for (size_t i = v->size(); i > 1; --i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        std::swap((*v)[i - 1], (*v)[(s >> 33) % i]);
    }
}

// One lookup of each key per round, the keys in shuffled order.
template <typename Op>
void walk(benchmark::State &state, std::vector<std::string> keys, Op op) {
    shuffle(&keys);
    size_t i = 0;
    for (auto _ : state) {
        op(keys[i].c_str());
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The n texts a positional getter hands out, for indexes 0 .. n-1.
template <typename At>
std::vector<std::string> texts_at(int64_t n, At at, const char *what) {
    std::vector<std::string> out;
    for (int64_t i = 0; i < n; ++i) out.push_back(bench::check_text(at(i), what));
    return out;
}

// The keys each family's lookups are given, from the loaded store.
std::vector<std::string> bookmark_keys() {
    return texts_at(
        kelv_bookmark_count(nullptr),
        [](int64_t i) { return kelv_bookmark_key(nullptr, (int32_t)i); }, "bookmark_key");
}

std::vector<std::string> fav_tokens() {
    return texts_at(
        kelv_fav_count(nullptr), [](int64_t i) { return kelv_fav_token((int32_t)i); }, "fav_token");
}

std::vector<std::string> item_keys(int64_t scale) {
    return texts_at(
        bench::LargeShape(scale).items,
        [](int64_t i) {
            return kelv_item_hash_key(bench::item_name(i).c_str(), bench::item_uri(i).c_str(), i);
        },
        "item_hash_key");
}

void BM_kelv_bookmark_lookup(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    walk(state, bookmark_keys(),
         [](const char *key) { benchmark::DoNotOptimize(kelv_bookmark_start_ms(key)); });
}

void BM_kelv_fav_lookup(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    walk(state, fav_tokens(),
         [](const char *token) { benchmark::DoNotOptimize(kelv_fav_contains(token)); });
}

void BM_kelv_item_prop_lookup(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    walk(state, item_keys(state.range(0)), [](const char *item) {
        benchmark::DoNotOptimize(bench::check_text(kelv_item_prop_get(item, "rating"), "prop_get"));
    });
}

#define LOOKUP(fn) BENCHMARK(fn)->Arg(1)->Arg(10)->MinTime(1.0)
LOOKUP(BM_kelv_bookmark_lookup);
LOOKUP(BM_kelv_fav_lookup);
LOOKUP(BM_kelv_item_prop_lookup);

// The keys a family's lookups are given.
enum class Family { bookmark, fav, item_prop };

std::vector<std::string> keys_of(Family family, int64_t scale) {
    switch (family) {
        case Family::bookmark:
            return bookmark_keys();
        case Family::fav:
            return fav_tokens();
        case Family::item_prop:
            break;
    }
    return item_keys(scale);
}

// A floor of one family: a table over the keys the family's lookups are
// given, each key's block holding the value the lookup returns (for item
// properties, one level stands for both), walked as the store is. Spaced,
// 200 instructions that do nothing go before each lookup, standing for the
// work an API call adds around its probe (the entry guard, the name check,
// the hash, the result): the processor starts the next lookup's loads while
// this one waits on memory only when both fit in its window of instructions
// in flight, and the spaced floor shows what such work costs.
template <typename Table, bool kSpaced>
void floor_lookup(benchmark::State &state, Family family) {
    bench::use_large_store(state.range(0));
    std::vector<std::string> keys = keys_of(family, state.range(0));
    Table table(keys);
    walk(state, std::move(keys), [&](const char *key) {
        if (kSpaced) asm volatile(".rept 200\n\tnop\n\t.endr");
        benchmark::DoNotOptimize(table.find(key));
    });
}

// BM_floor_* (the leanest table), BM_entry_floor_* (an entry between slot
// and block),
// BM_spaced_floor_* (the latter spaced out) and BM_spaced_lean_floor_* (the
// leanest table spaced out) for each family.
const bool floors_registered = [] {
    using Run = void (*)(benchmark::State &, Family);
    const std::pair<const char *, Run> kinds[] = {
        {"floor", floor_lookup<bench::FloorTable, false>},
        {"entry_floor", floor_lookup<bench::EntryFloorTable, false>},
        {"spaced_floor", floor_lookup<bench::EntryFloorTable, true>},
        {"spaced_lean_floor", floor_lookup<bench::FloorTable, true>},
    };
    const std::pair<const char *, Family> families[] = {
        {"bookmark", Family::bookmark}, {"fav", Family::fav}, {"item_prop", Family::item_prop}};
    for (const auto &kind : kinds)
        for (const auto &family : families) {
            std::string name = std::string("BM_") + kind.first + "_" + family.first + "_lookup";
            benchmark::RegisterBenchmark(name.c_str(), kind.second, family.second)
                ->Arg(1)
                ->Arg(10)
                ->MinTime(1.0);
        }
    return true;
}();

}  // namespace
