// The returned-text slot: the one text the library hands back at a time,
// valid until the next call that returns a text (or kelv_shutdown).
#pragma once

#include <stddef.h>

namespace kelv {
// ret_adopt adopts `owned` (freeing the previous text); ret_copy copies
// `s`, leaving the slot alone when `s` is NULL.
const char *ret_adopt(char *owned);
const char *ret_copy(const char *s);
// ret_copy of a text whose length (`len` bytes before its NUL) is known.
const char *ret_copy_n(const char *s, size_t len);
void ret_free();
// A host may hand the text it got back last to a call whose change event
// then carries it; a read inside the callback would replace, and free, that
// text while the callback still looks at it. ret_hold takes the held
// text out of the slot for the callback's duration when `a` or `b` points
// into it (NULL otherwise); ret_restore puts it back, or frees it when
// the callback stored another text meanwhile.
char *ret_hold(const char *a, const char *b);
void ret_restore(char *held);
}  // namespace kelv
