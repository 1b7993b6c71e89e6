/*
 * Reads the second number in statm, a page count, and scales it to bytes; failures give -1.
 */
#include "support/rss.h"

#include <stdio.h>
#include <unistd.h>

namespace bench {
int64_t resident_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    int got = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    return got == 2 ? (int64_t)resident * sysconf(_SC_PAGESIZE) : -1;
}
}  // namespace bench
