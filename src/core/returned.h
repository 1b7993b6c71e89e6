// The returned-text slot: the one text the library hands back at a time,
// valid until the next call that returns a text (or kelv_shutdown).
#pragma once

// kelv_ret adopts `owned` (freeing the previous text); kelv_ret_copy copies
// `s`, leaving the slot alone when `s` is NULL.
const char *kelv_ret(char *owned);
const char *kelv_ret_copy(const char *s);
void kelv_ret_free();
// A host may hand the text it got back last to a call whose change event
// then carries it; a read inside the callback would replace, and free, that
// text while the callback still looks at it. kelv_ret_hold takes the held
// text out of the slot for the callback's duration when `a` or `b` points
// into it (NULL otherwise); kelv_ret_restore puts it back, or frees it when
// the callback stored another text meanwhile.
char *kelv_ret_hold(const char *a, const char *b);
void kelv_ret_restore(char *held);
