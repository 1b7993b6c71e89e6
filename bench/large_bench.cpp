// The large store: load, save, dump, bookmark listing and statistics, with
// yyjson alone on the same bytes as the limit, and the resident memory of
// the loaded store.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <yyjson.h>

#include <string>
#include <vector>

#include "kelv.h"
#include "support/large_names.h"
#include "support/store_gen.h"

namespace {

void record_blob_sizes(benchmark::State &state, const bench::Blobs &b) {
    state.counters["local_bytes"] = (double)b.local.size();
    state.counters["roaming_bytes"] = (double)b.roaming.size();
    state.SetBytesProcessed(state.iterations() * (int64_t)b.bytes());
}

// The library as a host process starts it: nothing loaded, the memory
// backend holding the blobs.
void empty_library_with_blobs(const bench::Blobs &b) {
    bench::forget_store();
    kelv_shutdown();
    bench::check(kelv_use_memory_backend(), "use_memory_backend");
    bench::check(kelv_memory_set_blob(0, b.local.c_str()), "memory_set_blob");
    bench::check(kelv_memory_set_blob(1, b.roaming.c_str()), "memory_set_blob");
}

// kelv_load as a host runs it at start-up: the library holds nothing yet and
// the memory backend holds the blobs. Emptying the library between runs is
// not timed.
void BM_kelv_load(benchmark::State &state) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        empty_library_with_blobs(b);
        state.ResumeTiming();
        bench::check(kelv_load(), "load");
    }
    record_blob_sizes(state, b);
}

// kelv_load over a loaded store: reading the blobs again and discarding the
// content it replaces.
void BM_kelv_reload(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    for (auto _ : state) bench::check(kelv_load(), "load");
    record_blob_sizes(state, bench::large_blobs(state.range(0)));
}

void BM_yyjson_read(benchmark::State &state) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    for (auto _ : state) {
        for (const std::string *blob : {&b.local, &b.roaming}) {
            yyjson_doc *doc = yyjson_read(blob->data(), blob->size(), 0);
            if (!doc) abort();
            benchmark::DoNotOptimize(doc);
            yyjson_doc_free(doc);
        }
    }
    record_blob_sizes(state, b);
}

void BM_kelv_save(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    for (auto _ : state) bench::check(kelv_save(), "save");
    record_blob_sizes(state, bench::large_blobs(state.range(0)));
}

void BM_kelv_dump_json(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::check_text(kelv_dump_json(0), "dump local"));
        benchmark::DoNotOptimize(bench::check_text(kelv_dump_json(1), "dump roaming"));
    }
    record_blob_sizes(state, bench::large_blobs(state.range(0)));
}

void BM_yyjson_write(benchmark::State &state) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    yyjson_doc *docs[2] = {yyjson_read(b.local.data(), b.local.size(), 0),
                           yyjson_read(b.roaming.data(), b.roaming.size(), 0)};
    for (auto _ : state) {
        for (yyjson_doc *doc : docs) {
            size_t len = 0;
            char *text = yyjson_write(doc, 0, &len);
            if (!text) abort();
            benchmark::DoNotOptimize(text);
            free(text);
        }
    }
    for (yyjson_doc *doc : docs) yyjson_doc_free(doc);
    record_blob_sizes(state, b);
}

void BM_kelv_bookmarks_json(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bench::check_text(kelv_bookmarks_json(nullptr, -1), "bookmarks_json"));
    state.counters["bookmarks"] = (double)kelv_bookmark_count(nullptr);
}

void BM_kelv_stats_json(benchmark::State &state) {
    bench::use_large_store(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::check_text(kelv_stats_json(), "stats_json"));
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Runs kelv_rss_probe in a fresh process on the large store's blobs (written
// to files), with `extra` arguments; false when it did not give `count`
// numbers.
bool run_rss_probe(benchmark::State &state, const std::string &extra, double *out, int count) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    std::string dir = "/tmp/kelv_bench_rss_XXXXXX";
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp failed");
        return false;
    }
    std::string local = dir + "/local.json", roaming = dir + "/roaming.json";
    bool ok = write_file(local, b.local) && write_file(roaming, b.roaming);
    std::string cmd = std::string(KELV_RSS_PROBE) + " " + local + " " + roaming + extra;
    for (auto _ : state) {
        FILE *p = ok ? popen(cmd.c_str(), "r") : nullptr;
        int got = 0;
        while (p && got < count && fscanf(p, "%lf", &out[got]) == 1) ++got;
        if (p) pclose(p);
        ok = ok && got == count;
    }
    remove(local.c_str());
    remove(roaming.c_str());
    remove(dir.c_str());
    if (!ok) state.SkipWithError("rss probe failed");
    return ok;
}

// Resident growth of a fresh process around kelv_load of the large store,
// through a host backend that hands out the blobs it read from files.
void BM_kelv_memory(benchmark::State &state) {
    double m[3];
    if (!run_rss_probe(state, "", m, 3)) return;
    double blob = (double)bench::large_blobs(state.range(0)).bytes();
    state.counters["resident_bytes"] = m[0];
    state.counters["blob_bytes"] = blob;
    state.counters["resident_per_blob_byte"] = m[0] / blob;
    state.counters["heap_bytes"] = m[1];
    state.counters["heap_per_blob_byte"] = m[1] / blob;
    state.counters["trimmed_per_blob_byte"] = m[2] / blob;
}

// A long editing session on the loaded store in a fresh process: 10^6
// random edits (item property values replaced, bookmarks removed and added),
// then the resident growth over the whole session against the blob bytes,
// and the time per edit.
void BM_kelv_edit_session(benchmark::State &state) {
    double m[6];
    std::string extra = " 1000000 " + std::to_string(state.range(0));
    if (!run_rss_probe(state, extra, m, 6)) return;
    double blob = (double)bench::large_blobs(state.range(0)).bytes();
    state.counters["resident_per_blob_byte"] = m[3] / blob;
    state.counters["heap_per_blob_byte"] = m[4] / blob;
    state.counters["ns_per_edit"] = m[5];
}

// A host's start-up: its schema, kelv_load of the large store, then 1,000
// reads of settings by name through the schema.
void BM_kelv_startup(benchmark::State &state) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    bench::LargeShape sh(state.range(0));
    std::string manifest = R"({"settings":[)";
    std::vector<std::string> names;
    for (int64_t c = 0; c < sh.containers; ++c)
        for (int64_t k = 0; k < sh.keys_per_container; ++k) {
            names.push_back("setting_" + std::to_string(names.size()));
            if (names.size() > 1) manifest += ",";
            manifest += R"({"name":")" + names.back() + R"(","key":")" + bench::settings_key(c, k) +
                        R"(","type":")" + bench::settings_type(c, k) + R"(","container":")" +
                        bench::settings_container(c) + R"("})";
        }
    manifest += "]}";
    for (auto _ : state) {
        state.PauseTiming();
        empty_library_with_blobs(b);
        state.ResumeTiming();
        bench::check(kelv_schema_load(manifest.c_str()), "schema_load");
        bench::check(kelv_load(), "load");
        for (size_t i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(bench::check_text(
                kelv_setting_get_json(names[(i * 7919) % names.size()].c_str()), "setting"));
    }
    record_blob_sizes(state, b);
}

#define LARGE(fn) BENCHMARK(fn)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(1.0)
LARGE(BM_yyjson_read);
LARGE(BM_kelv_load);
LARGE(BM_kelv_reload);
LARGE(BM_yyjson_write);
LARGE(BM_kelv_dump_json);
LARGE(BM_kelv_save);
LARGE(BM_kelv_bookmarks_json);
BENCHMARK(BM_kelv_stats_json)->Arg(1)->Arg(10);
LARGE(BM_kelv_startup);
BENCHMARK(BM_kelv_memory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_kelv_edit_session)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
