// Prints the growth of resident memory over one kelv_load of the two blob
// files given on the command line, read through a host backend that hands
// out the file contents without a copy, and the growth of the heap bytes in
// use (what the store itself holds, without what the allocator keeps), then
// the resident growth once glibc has given its free blocks back
// (malloc_trim): what is left of the gap between the first two figures is
// not the allocator's.
//
// With an edit count and the store's scale as well, it then runs that many
// random edits of a long editing session (item property values replaced,
// bookmarks removed and added) and prints the resident growth and heap in
// use after them, and the time per edit in nanoseconds.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "kelv.h"
#include "support/large_names.h"
#include "support/rss.h"

namespace {
struct Blob {
    char *text = nullptr;
    size_t len = 0;
};
Blob g_blobs[2];

bool read_file(const char *path, Blob &b) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    b.text = static_cast<char *>(malloc((size_t)size + 1));
    bool ok = b.text && fread(b.text, 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    b.len = (size_t)size;
    return ok;
}

int32_t load(void *, int32_t scope, const char **text, size_t *len) {
    *text = g_blobs[scope].text;
    *len = g_blobs[scope].len;
    return 0;
}
int32_t save(void *, int32_t, const char *, size_t) { return 0; }

// splitmix64, seeded once: every run makes the same edits.
uint64_t next_random() {
    static uint64_t s = 2026;
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool ok(int32_t rc, const char *what) {
    if (rc >= 0) return true;
    fprintf(stderr, "%s failed: %s\n", what, kelv_last_error());
    return false;
}

struct Session {
    std::vector<std::string> items, bookmarks, files;
    int64_t made = 0;
};

// Everything the edits pick from, gathered before the clock starts.
bool gather(Session &s, long long scale) {
    for (long long i = 0; i < 50000 * scale; ++i) {
        const char *key =
            kelv_item_hash_key(bench::item_name(i).c_str(), bench::item_uri(i).c_str(), i);
        if (!key) return ok(-1, "item_hash_key");
        s.items.push_back(key);
    }
    int32_t n = kelv_bookmark_count(nullptr);
    for (int32_t i = 0; i < n; ++i) {
        const char *key = kelv_bookmark_key(nullptr, i);
        if (!key) return ok(-1, "bookmark_key");
        s.bookmarks.push_back(key);
        s.files.push_back(kelv_bookmark_file(key));
    }
    return !s.items.empty() && !s.bookmarks.empty();
}

// Two of four edits replace a property value, one removes a random
// bookmark and one adds a bookmark to a random file.
bool edit(Session &s, long long i) {
    static const char *const kProps[] = {"rating", "last_position_ms", "play_count"};
    uint64_t r = next_random();
    switch (i % 4) {
        case 0:
        case 1: {
            std::string value = std::to_string(r % 10000000);
            return ok(kelv_item_prop_set(s.items[(r >> 24) % s.items.size()].c_str(), kProps[r % 3],
                                         value.c_str()),
                      "item_prop_set");
        }
        case 2: {
            size_t at = (size_t)(r % s.bookmarks.size());
            if (!ok(kelv_bookmark_remove(s.bookmarks[at].c_str()), "bookmark_remove")) return false;
            s.bookmarks[at] = std::move(s.bookmarks.back());
            s.bookmarks.pop_back();
            return true;
        }
        default: {
            std::string key = "edit-" + std::to_string(s.made++);
            const std::string &file = s.files[(size_t)(r % s.files.size())];
            if (!kelv_bookmark_add_point(file.c_str(), (int64_t)(r % 7200000), key.c_str()))
                return ok(-1, "bookmark_add_point");
            s.bookmarks.push_back(key);
            return true;
        }
    }
}

double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}
}  // namespace

int main(int argc, char **argv) {
    if ((argc != 3 && argc != 5) || !read_file(argv[1], g_blobs[0]) ||
        !read_file(argv[2], g_blobs[1])) {
        fprintf(stderr, "usage: kelv_rss_probe LOCAL_BLOB ROAMING_BLOB [EDITS SCALE]\n");
        return 2;
    }
    kelv_backend backend{sizeof(kelv_backend), nullptr, load, nullptr, save};
    if (kelv_set_backend(&backend) != 0) return 1;
    int64_t before = bench::resident_bytes();
    size_t heap_before = mallinfo2().uordblks;
    if (kelv_load() != 0) {
        fprintf(stderr, "load failed: %s\n", kelv_last_error());
        return 1;
    }
    int64_t after = bench::resident_bytes();
    size_t heap_after = mallinfo2().uordblks;
    malloc_trim(0);
    int64_t trimmed = bench::resident_bytes();
    printf("%lld %lld %lld", (long long)(after - before), (long long)(heap_after - heap_before),
           (long long)(trimmed - before));
    if (argc == 5) {
        long long edits = atoll(argv[3]);
        Session session;
        if (!gather(session, atoll(argv[4]))) return 1;
        // The session's own lists are not the store's: growth is counted
        // from after they were made.
        int64_t gathered = bench::resident_bytes();
        size_t heap_gathered = mallinfo2().uordblks;
        double t0 = now_ns();
        for (long long i = 0; i < edits; ++i)
            if (!edit(session, i)) return 1;
        double per_edit = (now_ns() - t0) / (double)(edits > 0 ? edits : 1);
        printf(" %lld %lld %.1f", (long long)(after - before + bench::resident_bytes() - gathered),
               (long long)(heap_after - heap_before + mallinfo2().uordblks - heap_gathered),
               per_edit);
    }
    printf("\n");
    return 0;
}
