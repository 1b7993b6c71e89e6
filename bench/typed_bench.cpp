// Typed values: per-call cost of the setters, getters, kelv_has and
// kelv_remove on a store of n keys over 100 containers in both scopes, and
// the two-level std::unordered_map lookup a C++ host would write instead.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "kelv.h"
#include "support/key_walk.h"

namespace {
using bench::Fill;

constexpr int64_t kOneX = 100000;

template <typename Op>
void run_keys(benchmark::State &state, Fill fill, Op op) {
    int64_t n = state.range(0);
    bench::use_typed_store(n, fill);
    const bench::TypedKeys &t = bench::typed_keys(n);
    bench::walk_keys(state, t, [&](int64_t pos) { op(t, pos); });
}

void BM_kelv_set_i64(benchmark::State &state) {
    run_keys(state, Fill::I64, [](const bench::TypedKeys &t, int64_t pos) {
        benchmark::DoNotOptimize(
            kelv_set_i64(t.scope_of(pos), t.container(pos), t.keys[pos].c_str(), pos + 1));
    });
}

void BM_kelv_get_i64(benchmark::State &state) {
    run_keys(state, Fill::I64, [](const bench::TypedKeys &t, int64_t pos) {
        int64_t v;
        benchmark::DoNotOptimize(
            kelv_get_i64(t.scope_of(pos), t.container(pos), t.keys[pos].c_str(), &v));
        benchmark::DoNotOptimize(v);
    });
}

void BM_kelv_set_str(benchmark::State &state) {
    run_keys(state, Fill::Str, [](const bench::TypedKeys &t, int64_t pos) {
        benchmark::DoNotOptimize(kelv_set_str(t.scope_of(pos), t.container(pos),
                                              t.keys[pos].c_str(),
                                              bench::value32(pos + 1).c_str()));
    });
}

void BM_kelv_get_str(benchmark::State &state) {
    run_keys(state, Fill::Str, [](const bench::TypedKeys &t, int64_t pos) {
        const char *v;
        benchmark::DoNotOptimize(
            kelv_get_str(t.scope_of(pos), t.container(pos), t.keys[pos].c_str(), &v));
        benchmark::DoNotOptimize(v);
    });
}

void BM_kelv_has(benchmark::State &state) {
    run_keys(state, Fill::I64, [](const bench::TypedKeys &t, int64_t pos) {
        benchmark::DoNotOptimize(kelv_has(t.scope_of(pos), t.container(pos), t.keys[pos].c_str()));
    });
}

// Removes every key once per pass, in the access order; refilling the store
// between passes is not timed.
void BM_kelv_remove(benchmark::State &state) {
    int64_t n = state.range(0);
    const bench::TypedKeys &t = bench::typed_keys(n);
    bench::use_typed_store(n, Fill::I64);
    bench::walk_keys(
        state, t,
        [&](int64_t pos) {
            benchmark::DoNotOptimize(
                kelv_remove(t.scope_of(pos), t.container(pos), t.keys[pos].c_str()));
        },
        [&] {
            state.PauseTiming();
            bench::forget_store();
            bench::use_typed_store(n, Fill::I64);
            state.ResumeTiming();
        });
    bench::forget_store();
}

// The limit for a lookup: container, then key, in hash maps keyed by
// std::string (the keys already built, as a host would keep them).
void BM_umap_get_i64(benchmark::State &state) {
    int64_t n = state.range(0);
    const bench::TypedKeys &t = bench::typed_keys(n);
    using Inner = std::unordered_map<std::string, int64_t>;
    std::unordered_map<std::string, Inner> scopes[2];
    for (int64_t i = 0; i < n; ++i)
        scopes[t.scope_of(i)][t.containers[t.container_of[i]]][t.keys[i]] = i;
    bench::walk_keys(state, t, [&](int64_t pos) {
        const auto &inner = scopes[t.scope_of(pos)].find(t.containers[t.container_of[pos]])->second;
        benchmark::DoNotOptimize(inner.find(t.keys[pos])->second);
    });
}

#define TYPED(fn) BENCHMARK(fn)->Arg(kOneX)->Arg(10 * kOneX)
TYPED(BM_umap_get_i64);
TYPED(BM_kelv_get_i64);
TYPED(BM_kelv_set_i64);
TYPED(BM_kelv_set_str);
TYPED(BM_kelv_get_str);
TYPED(BM_kelv_has);
TYPED(BM_kelv_remove);
}  // namespace
