// Loading a blob whose keys all share the low bits of their FNV-1a hash,
// against one with ordinary keys of the same count and length: the index
// must keep both linear.
#include <benchmark/benchmark.h>

#include <map>

#include "../tests/support/crafted_keys.h"
#include "kelv.h"

namespace {
// Crafting takes a moment; every size is made once.
const std::string &blob(bool crafted, size_t count) {
    static std::map<std::pair<bool, size_t>, std::string> made;
    auto key = std::make_pair(crafted, count);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    std::vector<std::string> keys = crafted::colliding_keys(count, 20);
    if (!crafted) keys = crafted::random_keys(keys.size(), keys[0].size());
    return made[key] = crafted::blob_with_keys(keys);
}

void load(benchmark::State &state, bool crafted) {
    const std::string &b = blob(crafted, (size_t)state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        kelv_shutdown();
        kelv_use_memory_backend();
        kelv_memory_set_blob(0, b.c_str());
        state.ResumeTiming();
        if (kelv_load() != 0) state.SkipWithError(kelv_last_error());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
    state.counters["keys"] = double(kelv_key_count(0, "c"));
    kelv_shutdown();
}

void BM_LoadCollidingKeys(benchmark::State &state) { load(state, true); }
void BM_LoadOrdinaryKeys(benchmark::State &state) { load(state, false); }
}  // namespace

BENCHMARK(BM_LoadCollidingKeys)
    ->RangeMultiplier(2)
    ->Range(4096, 65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOrdinaryKeys)
    ->RangeMultiplier(2)
    ->Range(4096, 65536)
    ->Unit(benchmark::kMillisecond);
