#include "core/returned.h"

#include <stdint.h>
#include <string.h>

#include "base/alloc.h"
#include "base/text.h"
#include "core/state.h"

namespace kelv {
namespace {
// The block of a copied text is kept for the next copy that fits, so a
// lookup that returns a short text allocates nothing. An adopted text (a
// dump, a plan) is freed by the next text instead: its block may be large,
// and it would stay resident.
constexpr size_t kReusedBlock = 256;
}  // namespace

const char *ret_adopt(char *owned) {
    mem_free(G.ret);
    G.ret = owned;
    G.ret_room = 0;
    G.ret_len_known = 0;
    return G.ret;
}

const char *ret_copy(const char *s) { return s ? ret_copy_n(s, strlen(s)) : nullptr; }

const char *ret_copy_n(const char *s, size_t len) {
    size_t size = len + 1;
    // `s` may be the slot's own text, or a part of it.
    if (size <= G.ret_room) {
        memmove(G.ret, s, size);
    } else {
        size_t room = size <= kReusedBlock ? kReusedBlock : size;
        char *copy = static_cast<char *>(mem_alloc(room));
        if (copy) memcpy(copy, s, size);
        ret_adopt(copy);
        if (!copy) return nullptr;
        if (room == kReusedBlock) G.ret_room = room;
    }
    G.ret_len = size - 1;
    G.ret_len_known = 1;
    return G.ret;
}

void ret_free() { ret_adopt(nullptr); }

namespace {
// Every event asks this, and the slot may hold a dump of many megabytes: its
// length is measured once per text, not once per event.
bool points_into_slot(const char *p) {
    if (!p || !G.ret) return false;
    auto at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(G.ret);
    if (at < begin) return false;
    if (!G.ret_len_known) {
        G.ret_len = strlen(G.ret);
        G.ret_len_known = 1;
    }
    return at <= begin + G.ret_len;
}
}  // namespace

char *ret_hold(const char *a, const char *b) {
    if (!points_into_slot(a) && !points_into_slot(b)) return nullptr;
    char *held = G.ret;
    G.ret = nullptr;
    G.ret_room = 0;
    G.ret_len_known = 0;
    return held;
}

void ret_restore(char *held) {
    if (!held) return;
    if (G.ret) {
        mem_free(held);
    } else {
        G.ret = held;
        G.ret_len_known = 0;
    }
}
}  // namespace kelv
