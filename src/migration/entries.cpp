// One side's held keys and candidates merged into classified entries.
#include "migration/migration.h"

namespace kelv {
namespace {
mig_status status_of(bool held, int32_t count) {
    if (!held) return ST_SKIPPED;
    if (count == 1) return ST_UNIQUE;
    return count >= 2 ? ST_AMBIGUOUS : ST_ORPHAN;
}

// The number of pairs from `first` on that share its key.
int32_t run_of(const cand_pair *first, const cand_pair *end) {
    const cand_pair *p = first + 1;
    while (p < end && text_equal(p->key, first->key)) ++p;
    return (int32_t)(p - first);
}
}  // namespace

bool entry_walk::next(mig_entry *e) {
    if (held == held_end && cand == cand_end) return false;
    if (cand == cand_end || (held < held_end && text_less(*held, cand->key))) {
        *e = mig_entry{held++, nullptr, 0, ST_ORPHAN};
        return true;
    }
    bool held_too = held < held_end && text_equal(*held, cand->key);
    int32_t n = run_of(cand, cand_end);
    *e = mig_entry{&cand->key, cand, n, status_of(held_too, n)};
    cand += n;
    held += held_too;
    return true;
}
}  // namespace kelv
