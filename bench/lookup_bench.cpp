// Record lookups on the loaded large store: a bookmark by its key, a
// favourite by its token, an item's property by item key and name. Each
// visits every record of its family once per round, in a fixed pseudo-random
// order, so that lookups do not walk memory in insertion order.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "kelv.h"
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

void BM_kelv_bookmark_lookup(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    auto keys = texts_at(
        kelv_bookmark_count(nullptr),
        [](int64_t i) { return kelv_bookmark_key(nullptr, (int32_t)i); }, "bookmark_key");
    walk(state, keys,
         [](const char *key) { benchmark::DoNotOptimize(kelv_bookmark_start_ms(key)); });
}

void BM_kelv_fav_lookup(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    auto tokens = texts_at(
        kelv_fav_count(nullptr), [](int64_t i) { return kelv_fav_token((int32_t)i); }, "fav_token");
    walk(state, tokens,
         [](const char *token) { benchmark::DoNotOptimize(kelv_fav_contains(token)); });
}

void BM_kelv_item_prop_lookup(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    auto items = texts_at(
        bench::LargeShape(state.range(0)).items,
        [](int64_t i) {
            return kelv_item_hash_key(bench::item_name(i).c_str(), bench::item_uri(i).c_str(), i);
        },
        "item_hash_key");
    walk(state, items, [](const char *item) {
        benchmark::DoNotOptimize(bench::check_text(kelv_item_prop_get(item, "rating"), "prop_get"));
    });
}

#define LOOKUP(fn) BENCHMARK(fn)->Arg(1)->Arg(10)->MinTime(1.0)
LOOKUP(BM_kelv_bookmark_lookup);
LOOKUP(BM_kelv_fav_lookup);
LOOKUP(BM_kelv_item_prop_lookup);

}  // namespace
