// Prints the growth of resident memory over one kelv_load of the two blob
// files given on the command line, read through a host backend that hands
// out the file contents without a copy, and the growth of the heap bytes in
// use (what the store itself holds, without what the allocator keeps), then
// the resident growth once glibc has given its free blocks back
// (malloc_trim): what is left of the gap between the first two figures is
// not the allocator's.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include "kelv.h"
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
}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || !read_file(argv[1], g_blobs[0]) || !read_file(argv[2], g_blobs[1])) {
        fprintf(stderr, "usage: kelv_rss_probe LOCAL_BLOB ROAMING_BLOB\n");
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
    printf("%lld %lld %lld\n", (long long)(after - before), (long long)(heap_after - heap_before),
           (long long)(trimmed - before));
    return 0;
}
