// kelv, the command-line host, timed as a script uses it: one process per
// command on a store directory that holds the large store at 1x (about
// 31 MB of blobs). A read loads both scopes; a write also takes the lock,
// writes and flushes both blob files and commits them. A batch runs many
// commands in one process and one transaction, which is what a script should
// use for more than a few changes: its commands per second against those of
// single `kelv set` processes is the figure to read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/store_gen.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// The kelv program of this build tree: given at build time, by $KELV_CLI, or
// found beside the benchmark (bench/kelv_bench, tools/kelv/kelv).
std::string kelv_program() {
#ifdef KELV_CLI
    return KELV_CLI;
#else
    if (const char *env = std::getenv("KELV_CLI")) return env;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "tools" / "kelv" / "kelv").string();
#endif
}

// Runs kelv with its output thrown away (and standard input from `input`
// when given); returns its exit status, or -1 when it could not run.
int run_kelv(const std::vector<std::string> &args, const char *input = nullptr) {
    static const std::string program = kelv_program();
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input ? input : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void write_file(const fs::path &file, const std::string &bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

// A store directory holding the 1x large store, made once: its blobs as the
// files of the earlier layout, then taken over by one write.
struct Store {
    fs::path root, dir;
    bool ready = false;
    Store() {
        char pattern[] = "/tmp/kelv-cli-bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root = pattern;
        dir = root / "store";
        fs::create_directory(dir);
        const bench::Blobs &blobs = bench::large_blobs(1);
        write_file(dir / "local.json", blobs.local);
        write_file(dir / "roaming.json", blobs.roaming);
        ready = run_kelv({"--dir", dir.string(), "set", "bench_key", "0"}) == 0;
    }
    ~Store() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

const Store &store() {
    static Store s;
    return s;
}

// Times one kelv command per iteration.
void time_command(benchmark::State &state, const std::vector<std::string> &command) {
    const Store &s = store();
    if (!s.ready) return state.SkipWithError("the store directory could not be made");
    std::vector<std::string> args = {"--dir", s.dir.string()};
    args.insert(args.end(), command.begin(), command.end());
    for (auto _ : state)
        if (run_kelv(args) != 0) return state.SkipWithError("kelv failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_kelv_cli_get(benchmark::State &state) { time_command(state, {"get", "bench_key"}); }

void BM_kelv_cli_set(benchmark::State &state) {
    const Store &s = store();
    if (!s.ready) return state.SkipWithError("the store directory could not be made");
    int64_t n = 0;
    for (auto _ : state)
        if (run_kelv({"--dir", s.dir.string(), "set", "bench_key", std::to_string(++n)}) != 0)
            return state.SkipWithError("kelv set failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_kelv_cli_check(benchmark::State &state) { time_command(state, {"check"}); }

// One `kelv batch` of state.range(0) set commands per iteration: one lock,
// one load, one save.
void BM_kelv_cli_batch_set(benchmark::State &state) {
    const Store &s = store();
    if (!s.ready) return state.SkipWithError("the store directory could not be made");
    const int64_t lines = state.range(0);
    fs::path file = s.root / "batch.txt";
    int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text;
        ++round;
        for (int64_t i = 0; i < lines; ++i)
            text += "set --container bench k" + std::to_string(i) + " " +
                    std::to_string(round * lines + i) + "\n";
        write_file(file, text);
        state.ResumeTiming();
        if (run_kelv({"--dir", s.dir.string(), "batch", "--file", file.string()}) != 0)
            return state.SkipWithError("kelv batch failed");
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

}  // namespace

// Each command loads the whole 1x store (and a write saves it), about a
// second or less: a few iterations are enough.
BENCHMARK(BM_kelv_cli_get)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_kelv_cli_set)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_kelv_cli_check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_kelv_cli_batch_set)
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
