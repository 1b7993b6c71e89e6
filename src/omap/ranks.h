// Ranks: the live count of every prefix of an array whose slots may be
// dead, kept in a Fenwick tree over slots 1..used (one int32 per slot, plus
// one), so that "the n-th live slot" is found in O(log n) without moving
// the array. The ordered map and the keyed lists use it alike: built at the
// first positional read past a dead slot, then kept up to date by deaths,
// appends and compactions in O(log n) each. Nodes above `used` are stale
// until an append reaches them, which sets each one afresh.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kelv {
inline size_t rank_bytes(int32_t cap) { return sizeof(int32_t) * ((size_t)cap + 1); }

inline int32_t rank_low_bit(int32_t i) { return i & -i; }

// Live slots among the first i.
inline int32_t rank_prefix(const int32_t *rank, int32_t i) {
    int32_t sum = 0;
    for (; i > 0; i -= rank_low_bit(i)) sum += rank[i];
    return sum;
}

// Fills a zeroed tree for the first `used` slots; live(pos) tells a slot's
// state.
template <typename Live>
void rank_build(int32_t *rank, int32_t used, Live live) {
    for (int32_t i = 1; i <= used; ++i) {
        rank[i] += live(i - 1) ? 1 : 0;
        int32_t up = i + rank_low_bit(i);
        if (up <= used) rank[up] += rank[i];
    }
}

// Every one of the first `used` slots is live (just compacted).
inline void rank_all_live(int32_t *rank, int32_t used) {
    for (int32_t i = 1; i <= used; ++i) rank[i] = rank_low_bit(i);
}

// The slot at `pos` died; `used` is unchanged.
inline void rank_kill(int32_t *rank, int32_t used, int32_t pos) {
    for (int32_t i = pos + 1; i <= used; i += rank_low_bit(i)) --rank[i];
}

// A live slot was appended at position used - 1.
inline void rank_append(int32_t *rank, int32_t used) {
    rank[used] = 1 + rank_prefix(rank, used - 1) - rank_prefix(rank, used - rank_low_bit(used));
}

// Position of the live slot of rank `r` (0-based), which must exist.
inline int32_t rank_select(const int32_t *rank, int32_t used, int32_t r) {
    int32_t pos = 0, left = r + 1, step = 1;
    while (step * 2 <= used) step *= 2;
    for (; step > 0; step /= 2)
        if (pos + step <= used && rank[pos + step] < left) {
            pos += step;
            left -= rank[pos];
        }
    return pos;
}
}  // namespace kelv
