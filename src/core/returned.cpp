#include "core/returned.h"

#include <stdint.h>
#include <string.h>

#include "base/alloc.h"
#include "base/text.h"
#include "core/state.h"

namespace kelv {
const char *ret_adopt(char *owned) {
    mem_free(G.ret);
    G.ret = owned;
    return G.ret;
}

const char *ret_copy(const char *s) {
    if (!s) return nullptr;
    return ret_adopt(text_copy(s));
}

void ret_free() { ret_adopt(nullptr); }

namespace {
bool points_into(const char *p, const char *text) {
    if (!p || !text) return false;
    auto at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(text);
    return at >= begin && at <= begin + strlen(text);
}
}  // namespace

char *ret_hold(const char *a, const char *b) {
    if (!points_into(a, G.ret) && !points_into(b, G.ret)) return nullptr;
    char *held = G.ret;
    G.ret = nullptr;
    return held;
}

void ret_restore(char *held) {
    if (!held) return;
    if (G.ret)
        mem_free(held);
    else
        G.ret = held;
}
}  // namespace kelv
