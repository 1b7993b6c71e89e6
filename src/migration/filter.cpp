// The key filter of a run of copies: bits for the keys of the maps it reads,
// so that the keys a map does not hold are passed without a lookup.
#include "base/alloc.h"
#include "base/error.h"
#include "migration/migration.h"

namespace kelv {
namespace {
// Bits a key: about one key in 16 a map does not hold is looked up in vain.
constexpr uint64_t kBitsPerKey = 16;
// A bit is chosen by at most 31 bits of the hash. A map gets bits only when
// the plan is at least a sixteenth of its size: building them reads every
// entry, which a handful of lookups would not repay.
constexpr uint32_t kMostBitsLog2 = 31;
constexpr size_t kFilterReach = 16;

bool worth_bits(const omap *m, size_t plan_size) {
    // A strong map's entries keep another hash than the keys looked up.
    return m && m->index && !m->strong && (size_t)om_count(m) <= kFilterReach * plan_size;
}

// log2 of the bits for `m`: one word at least.
uint32_t bits_log2(const omap *m) {
    uint32_t log2 = 6;
    while (log2 < kMostBitsLog2 && (uint64_t(1) << log2) < kBitsPerKey * (uint64_t)om_count(m))
        ++log2;
    return log2;
}
}  // namespace

int32_t key_filter_build(key_filter *f, const slot_maps &maps, int first_role, int end_role,
                         size_t plan_size) {
    *f = key_filter{};
    size_t words = 0;
    for (int role = first_role; role < end_role; ++role)
        if (worth_bits(role_map(maps, role), plan_size))
            words += (size_t(1) << bits_log2(role_map(maps, role))) / 64;
    if (!words) return OK;
    f->block = static_cast<uint64_t *>(mem_calloc(words, sizeof(uint64_t)));
    if (!f->block) return ERR_OOM;
    uint64_t *next = f->block;
    for (int role = first_role; role < end_role; ++role) {
        const omap *m = role_map(maps, role);
        if (!worth_bits(m, plan_size)) continue;
        uint32_t log2 = bits_log2(m);
        f->roles[role] = key_filter::role_bits{next, 32 - log2};
        next += (size_t(1) << log2) / 64;
        om_each_hash(m, [&](uint32_t hash) { key_filter_add(f, role, hash); });
    }
    return OK;
}

void key_filter_free(key_filter *f) {
    mem_free(f->block);
    *f = key_filter{};
}
}  // namespace kelv
