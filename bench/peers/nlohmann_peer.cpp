// Peer: the store kept as one nlohmann::json document per scope, in the blob
// format, read with parse, used through the object, written with dump.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "support/key_walk.h"

namespace {
using nlohmann::json;

// Both documents live inside the loop body, so freeing the two trees is timed along with building
// them.
void BM_nlohmann_parse(benchmark::State &state) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    for (auto _ : state) {
        json local = json::parse(b.local);
        json roaming = json::parse(b.roaming);
        benchmark::DoNotOptimize(local);
        benchmark::DoNotOptimize(roaming);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)b.bytes());
}

void BM_nlohmann_dump(benchmark::State &state) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    // Parsed once ahead of the loop, so that only dump is timed; each pass writes both scopes.
    json docs[2] = {json::parse(b.local), json::parse(b.roaming)};
    for (auto _ : state) {
        for (const json &doc : docs) {
            std::string text = doc.dump();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)b.bytes());
}

// The typed store as the two scope documents a host would keep.
struct TypedDocs {
    // Indexed by scope_of, which therefore has to give 0 or 1.
    json scopes[2];
    explicit TypedDocs(const bench::TypedKeys &t) {
        // Non-const operator[] creates each missing level on the way down. The value is the key's
        // own position: key 7 is stored as {"t":"i64","v":7}.
        for (size_t i = 0; i < t.keys.size(); ++i)
            scopes[t.scope_of((int64_t)i)]["containers"][t.containers[t.container_of[i]]]
                  [t.keys[i]] = json{{"t", "i64"}, {"v", (int64_t)i}};
    }
};

template <typename Op>
void run_docs(benchmark::State &state, Op op) {
    const bench::TypedKeys &t = bench::typed_keys(state.range(0));
    TypedDocs docs(t);
    bench::walk_keys(state, t, [&](int64_t pos) {
        // The path from scope to container is looked up anew for every key, inside the walk, so it
        // is part of what each operation costs.
        json &c = docs.scopes[t.scope_of(pos)]["containers"][t.containers[t.container_of[pos]]];
        op(c, t.keys[pos], pos);
    });
}

void BM_nlohmann_get_i64(benchmark::State &state) {
    run_docs(state, [](json &c, const std::string &key, int64_t) {
        benchmark::DoNotOptimize(c[key]["v"].get<int64_t>());
    });
}

void BM_nlohmann_set_i64(benchmark::State &state) {
    run_docs(state, [](json &c, const std::string &key, int64_t pos) {
        // A braced list of pairs that each start with a string becomes an object, not an array.
        // The whole record is replaced: position 7 goes from 7 to 8, and later rounds write 8
        // again.
        c[key] = json{{"t", "i64"}, {"v", pos + 1}};
    });
}

BENCHMARK(BM_nlohmann_parse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_dump)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_get_i64)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_nlohmann_set_i64)->Arg(100000)->Arg(1000000);
}  // namespace
