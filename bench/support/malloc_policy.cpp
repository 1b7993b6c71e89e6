// The benchmark process serves every block from the heap and never trims it.
// glibc would otherwise map blocks above its dynamic threshold (at most
// 32 MiB) afresh on every call, so a 10x blob would pay for page faults on
// each run while a 1x blob reuses warm memory, and the 1x-to-10x growth
// would measure the kernel rather than the code. The same policy holds for
// the library, yyjson and the peers alike; kelv_rss_probe keeps the default.
#include <malloc.h>

namespace {
const bool g_policy = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
    return true;
}();
}  // namespace
