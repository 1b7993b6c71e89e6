// The file store at the large store's 1x size (about 31 MB of blobs): a load
// of both scopes as a reader does it (no lock), a save as one commit (both
// blob files written and flushed, the old pair checked into the backup, the
// record replaced), and the whole read-modify-write of one change.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kelv_file_store.h"
#include "support/store_gen.h"

namespace {

namespace fs = std::filesystem;

// A store directory holding the 1x store, committed once; removed at exit.
struct StoreDir {
    std::string dir;
    StoreDir() {
        char tmpl[] = "/tmp/kelvfs-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
    }
    ~StoreDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const std::string &store_dir() {
    static StoreDir made;
    static bool filled = false;
    if (!filled) {
        bench::use_large_store(1);
        kelvfs_store *store = nullptr;
        bench::check(kelvfs_open(made.dir.c_str(), 0, -1, &store), "kelvfs_open");
        bench::check(kelv_set_backend(kelvfs_backend(store)), "kelv_set_backend");
        bench::check(kelv_save(), "kelv_save");
        kelv_shutdown();
        kelvfs_close(store);
        bench::forget_store();
        filled = true;
    }
    return made.dir;
}

kelvfs_store *open_store(uint32_t flags) {
    kelvfs_store *store = nullptr;
    bench::check(kelvfs_open(store_dir().c_str(), flags, -1, &store), "kelvfs_open");
    bench::check(kelv_set_backend(kelvfs_backend(store)), "kelv_set_backend");
    return store;
}

void close_store(kelvfs_store *store) {
    kelv_shutdown();
    kelvfs_close(store);
    bench::forget_store();
}

void BM_FileStore_Load_1x(benchmark::State &state) {
    kelvfs_store *store = open_store(KELVFS_OPEN_READ_ONLY);
    for (auto _ : state) bench::check(kelv_load(), "kelv_load");
    state.SetBytesProcessed(state.iterations() * bench::large_blobs(1).bytes());
    close_store(store);
}
BENCHMARK(BM_FileStore_Load_1x)->Unit(benchmark::kMillisecond);

// The same load from the built-in memory backend: what the library's own
// reading costs, so the difference is the file store's.
void BM_FileStore_MemoryBaseline_Load_1x(benchmark::State &state) {
    bench::use_large_store(1);
    for (auto _ : state) bench::check(kelv_load(), "kelv_load");
    state.SetBytesProcessed(state.iterations() * bench::large_blobs(1).bytes());
    kelv_shutdown();
    bench::forget_store();
}
BENCHMARK(BM_FileStore_MemoryBaseline_Load_1x)->Unit(benchmark::kMillisecond);

void BM_FileStore_Save_1x(benchmark::State &state) {
    kelvfs_store *store = open_store(0);
    bench::check(kelv_load(), "kelv_load");
    int64_t n = 0;
    for (auto _ : state) {
        bench::check(kelv_set_i64(0, nullptr, "bench_counter", ++n), "kelv_set_i64");
        bench::check(kelv_save(), "kelv_save");
    }
    state.SetBytesProcessed(state.iterations() * bench::large_blobs(1).bytes());
    close_store(store);
}
BENCHMARK(BM_FileStore_Save_1x)->Unit(benchmark::kMillisecond);

// begin, load, one change, save, commit: what a host does for each change.
void BM_FileStore_Transaction_1x(benchmark::State &state) {
    kelvfs_store *store = open_store(0);
    int64_t n = 0;
    for (auto _ : state) {
        bench::check(kelvfs_begin(store), "kelvfs_begin");
        bench::check(kelv_load(), "kelv_load");
        bench::check(kelv_set_i64(0, nullptr, "bench_counter", ++n), "kelv_set_i64");
        bench::check(kelv_save(), "kelv_save");
        bench::check(kelvfs_commit(store), "kelvfs_commit");
    }
    close_store(store);
}
BENCHMARK(BM_FileStore_Transaction_1x)->Unit(benchmark::kMillisecond);

}  // namespace
