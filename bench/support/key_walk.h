// The timed loop of the per-key benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include "support/store_gen.h"

namespace bench {

// One call of op(pos) per iteration, visiting the keys in `t.access` order
// and starting over after the last, where `wrapped` runs first (for a
// benchmark that uses the keys up).
template <typename Op, typename Wrapped>
void walk_keys(benchmark::State &state, const TypedKeys &t, Op op, Wrapped wrapped) {
    size_t i = 0;
    for (auto _ : state) {
        op((int64_t)t.access[i]);
        if (++i == t.access.size()) {
            wrapped();
            i = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Op>
void walk_keys(benchmark::State &state, const TypedKeys &t, Op op) {
    walk_keys(state, t, op, [] {});
}

}  // namespace bench
