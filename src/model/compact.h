// Giving back what long editing leaves dead in a scope's arena.
#pragma once

#include "model/scope.h"

namespace kelv {
// Whether the bytes freed in the scope's arena and not yet reused (at least
// a megabyte) outweigh the bytes in use: the point at which a compaction
// pays for itself.
bool scope_mostly_dead(const scope_rec *s);

// Moves the scope's content into a fresh arena and drops the old one, with
// nothing a caller can observe changing (orders, texts, records, lists, the
// quarantine). Every pointer into the scope's maps goes stale, so it runs
// only between calls. false when memory is short: the scope is untouched.
// Its cost is linear in the live content, paid at most once for every byte
// freed since the last one, so amortised over the edits that freed them.
bool scope_compact(scope_rec *s);
}  // namespace kelv
