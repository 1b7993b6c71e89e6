// Planning and applying a legacy migration over a large library of items.
#include <benchmark/benchmark.h>

#include <string>

#include "kelv.h"

namespace {
std::string num(int i) { return std::to_string(i); }

// A store as the old layout left it: per-item data under n legacy ids, of
// every kind, a few ids with nothing stored (planned as "skipped") and a few
// keys that no listing item names ("orphan").
void fill_store(int n) {
    kelv_shutdown();
    kelv_uuid_use_counter(0);
    for (int i = 0; i < n; ++i) {
        std::string legacy = "legacy-" + num(i);
        const char *k = legacy.c_str();
        switch (i % 10) {
            case 0:
                kelv_bookmark_add_point(k, 1000 * i, nullptr);
                break;
            case 1:
                kelv_bookmark_add_ab(k, 10, 20 + i, nullptr);
                break;
            case 2:
                kelv_set_str(1, "LASTPLAYBACKFILENAME", k, "file.mkv");
                break;
            case 3:
                kelv_set_str(1, "LASTPLAYBACKPLAYLISTFILENAME", k, "list.m3u");
                break;
            case 4:
                kelv_item_prop_set(k, "rating", "4");
                break;
            case 9:
                break;  // nothing stored
            default:
                kelv_set_i64(1, "LASTPLAYBACKFILEPOSITION", k, i);
                break;
        }
        if (i % 2 == 0) kelv_delay_set(("name-" + num(i)).c_str(), i % 500);
    }
    for (int i = 0; i < n / 100; ++i) kelv_item_prop_set(("stray-" + num(i)).c_str(), "p", "v");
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
BENCHMARK(BM_MigrationPlan)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_MigrationApply)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_MigrationApplyAgain)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}  // namespace
