// Peer: an SQLite in-memory database with a (scope, container, key) primary
// key and prepared statements; saving serialises all rows to one JSON text.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <yyjson.h>

#include <string>

#include "support/key_walk.h"

namespace {

// Takes the success codes of open, exec and prepare (OK) and of a step (ROW, DONE) alike; anything
// else ends the process, so a failed setup yields no timings.
void ok(int rc, sqlite3 *db, const char *what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    abort();
}

// Owns the connection and three statements that are compiled once and then reused: bind, step,
// reset.
struct Db {
    sqlite3 *db = nullptr;
    sqlite3_stmt *get = nullptr, *put = nullptr, *dump = nullptr;

    Db() {
        ok(sqlite3_open(":memory:", &db), db, "open");
        // Has to run before the prepares, which are compiled against this table. The value column
        // has no declared type, so it keeps integers and texts as they are bound.
        exec(
            "CREATE TABLE kv(scope INTEGER NOT NULL, container TEXT NOT NULL, key TEXT NOT NULL,"
            " type TEXT NOT NULL, value, PRIMARY KEY(scope, container, key))");
        prepare("SELECT type, value FROM kv WHERE scope = ?1 AND container = ?2 AND key = ?3",
                &get);
        // A row with the same scope, container and key is replaced, so one statement serves both
        // the first fill and later overwrites.
        prepare(
            "INSERT OR REPLACE INTO kv(scope, container, key, type, value) VALUES(?1, ?2, ?3, ?4, "
            "?5)",
            &put);
        // The aggregate folds the table into a single row with a single text column, which save()
        // reads with one step.
        prepare("SELECT json_group_array(json_array(scope, container, key, type, value)) FROM kv",
                &dump);
    }
    ~Db() {
        // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any is still open.
        sqlite3_finalize(get);
        sqlite3_finalize(put);
        sqlite3_finalize(dump);
        sqlite3_close(db);
    }
    void exec(const char *sql) { ok(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
    void prepare(const char *sql, sqlite3_stmt **st) {
        ok(sqlite3_prepare_v2(db, sql, -1, st, nullptr), db, sql);
    }

    // Stores `text` as the value when it is given, and `i` otherwise.
    void put_row(int scope, const char *container, const char *key, const char *type,
                 sqlite3_int64 i, const char *text) {
        sqlite3_bind_int(put, 1, scope);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's texts must
        // stay alive until the step below is done. The length -1 means up to the terminating zero.
        sqlite3_bind_text(put, 2, container, -1, SQLITE_STATIC);
        sqlite3_bind_text(put, 3, key, -1, SQLITE_STATIC);
        sqlite3_bind_text(put, 4, type, -1, SQLITE_STATIC);
        if (text)
            sqlite3_bind_text(put, 5, text, -1, SQLITE_STATIC);
        else
            sqlite3_bind_int64(put, 5, i);
        ok(sqlite3_step(put), db, "put");
        // Without the reset, the binds of the next call would be rejected. The old bindings
        // survive it, but each call sets all five again before stepping.
        sqlite3_reset(put);
    }

    int64_t get_i64(int scope, const char *container, const char *key) {
        sqlite3_bind_int(get, 1, scope);
        sqlite3_bind_text(get, 2, container, -1, SQLITE_STATIC);
        sqlite3_bind_text(get, 3, key, -1, SQLITE_STATIC);
        // Returned when no row comes back; a stored -1 would look the same.
        int64_t v = -1;
        // Column 1 is the value; column 0 is the type, which is selected but not read.
        if (sqlite3_step(get) == SQLITE_ROW) v = sqlite3_column_int64(get, 1);
        sqlite3_reset(get);
        return v;
    }

    std::string save() {
        ok(sqlite3_step(dump), db, "dump");
        // Copied out before the reset, which invalidates the column's pointer.
        std::string text(reinterpret_cast<const char *>(sqlite3_column_text(dump, 0)),
                         (size_t)sqlite3_column_bytes(dump, 0));
        sqlite3_reset(dump);
        return text;
    }
};

void fill_typed(Db &d, const bench::TypedKeys &t) {
    // One transaction around all the rows; otherwise each insert would commit on its own.
    d.exec("BEGIN");
    for (size_t i = 0; i < t.keys.size(); ++i)
        d.put_row(t.scope_of((int64_t)i), t.container((int64_t)i), t.keys[i].c_str(), "i64",
                  (int64_t)i, nullptr);
    d.exec("COMMIT");
}

void BM_sqlite_get_i64(benchmark::State &state) {
    const bench::TypedKeys &t = bench::typed_keys(state.range(0));
    Db d;
    fill_typed(d, t);
    bench::walk_keys(state, t, [&](int64_t pos) {
        benchmark::DoNotOptimize(d.get_i64(t.scope_of(pos), t.container(pos), t.keys[pos].c_str()));
    });
}

void BM_sqlite_set_i64(benchmark::State &state) {
    const bench::TypedKeys &t = bench::typed_keys(state.range(0));
    Db d;
    fill_typed(d, t);
    bench::walk_keys(state, t, [&](int64_t pos) {
        // The key already exists from fill_typed, so this takes the replace path, and with no
        // transaction open each put commits by itself.
        d.put_row(t.scope_of(pos), t.container(pos), t.keys[pos].c_str(), "i64", pos + 1, nullptr);
    });
}

// The large store as rows: one row per typed value (container, key) and one
// per record (section, key) holding the record's JSON, from its blobs.
void fill_large(Db &d, const bench::Blobs &b) {
    d.exec("BEGIN");
    // Follows the order of the blob list: 0 for local, 1 for roaming.
    int scope = 0;
    for (const std::string *blob : {&b.local, &b.roaming}) {
        yyjson_doc *doc = yyjson_read(blob->data(), blob->size(), 0);
        yyjson_val *root = yyjson_doc_get_root(doc);
        size_t i, max, j, jmax;
        yyjson_val *sk, *sv, *k, *v;
        yyjson_obj_foreach(root, i, max, sk, sv) {
            // Top-level members that are not objects make no rows.
            if (!yyjson_is_obj(sv)) continue;
            // This section nests one level deeper than the others: container, key, then an object
            // with "t" and "v". Elsewhere the section's members are the records themselves.
            bool values = std::string(yyjson_get_str(sk)) == "containers";
            yyjson_obj_foreach(sv, j, jmax, k, v) {
                if (values) {
                    size_t n, nmax;
                    yyjson_val *vk, *vv;
                    yyjson_obj_foreach(v, n, nmax, vk, vv) {
                        // The value goes in as JSON text whatever its type, so a number 5 is
                        // stored as the text 5 and a string keeps its quotes. The buffer is
                        // allocated by yyjson and may be freed only after put_row has stepped.
                        char *text = yyjson_val_write(yyjson_obj_get(vv, "v"), 0, nullptr);
                        d.put_row(scope, yyjson_get_str(k), yyjson_get_str(vk),
                                  yyjson_get_str(yyjson_obj_get(vv, "t")), 0, text);
                        free(text);
                    }
                } else {
                    char *text = yyjson_val_write(v, 0, nullptr);
                    // The section's name takes the container column, and "record" the type.
                    d.put_row(scope, yyjson_get_str(sk), yyjson_get_str(k), "record", 0, text);
                    free(text);
                }
            }
        }
        // The names bound in the rows point into this document, so it is released only after its
        // last row is in.
        yyjson_doc_free(doc);
        ++scope;
    }
    d.exec("COMMIT");
}

void BM_sqlite_save(benchmark::State &state) {
    const bench::Blobs &b = bench::large_blobs(state.range(0));
    Db d;
    fill_large(d, b);
    // Nothing changes the rows between saves, so the size of the last text stands for all of them.
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = d.save();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["json_bytes"] = (double)bytes;
}

BENCHMARK(BM_sqlite_get_i64)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_sqlite_set_i64)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_sqlite_save)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
}  // namespace
