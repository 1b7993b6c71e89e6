// Allocation failures for the tests, by replacing operator new (in a file
// of its own, so that no code calling it sees it inline). The file store
// allocates through the standard library only; the item store library
// allocates with malloc and never comes here.
#include <cstdlib>
#include <new>

#include "sys_faults.h"

namespace faults {

namespace {
long g_fail_at = 0;
long g_seen = 0;
}  // namespace

void fail_allocation(long n) {
    g_seen = 0;
    g_fail_at = n;
}

long allocations_seen() {
    g_fail_at = 0;
    return g_seen;
}

}  // namespace faults

void *operator new(std::size_t n) {
    if (faults::g_fail_at > 0 && ++faults::g_seen == faults::g_fail_at) throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
