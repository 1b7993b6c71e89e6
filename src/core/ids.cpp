/*
 * Produces identifiers from one of three sources: the host's callback if set, else the counter if
 * on, else the system's random source. The choice lives in G, and choosing the callback or the
 * counter switches the other off. new_unused_id draws once and reports a clash instead of trying
 * again.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/ids.h"
#include "core/state.h"
#include "omap/omap.h"

namespace kelv {
namespace {
int32_t uuid_from_host(char *buf) {
    // The host writes into a zeroed scratch buffer, so writing nothing yields an empty name, which
    // check_name refuses, and buf stays untouched on failure.
    char scratch[kIdSize] = {};
    int32_t rc;
    {
        HostCallScope in_host;
        rc = G.uuid_cb(G.uuid_user, scratch, sizeof scratch);
    }
    if (rc != 0) return set_error(ERR_BACKEND, "uuid callback failed");
    // Ends the text even if the callback filled all 64 bytes.
    scratch[kIdSize - 1] = '\0';
    int32_t check = check_name(scratch, "uuid");
    if (check != OK) return check;
    memcpy(buf, scratch, kIdSize);
    return OK;
}

void uuid_from_counter(char *buf) {
    int64_t v = G.uuid_counter;
    // Unsigned arithmetic, since signed overflow at INT64_MAX would be undefined.
    G.uuid_counter = (int64_t)((uint64_t)v + 1u);
    // Only the low 48 bits are printed, as 12 hex digits: 255 ends in 0000000000ff.
    snprintf(buf, kIdSize, "00000000-0000-4000-8000-%012llx",
             (unsigned long long)((uint64_t)v & 0xFFFFFFFFFFFFull));
}

int32_t uuid_random(char *buf) {
    unsigned char b[16];
    if (getentropy(b, sizeof b) != 0) return set_error(ERR_BACKEND, "OS random source failed");
    // Sets the version nibble to 4 and, on the next line, the variant bits to 10: bytes FF and FF
    // become 4F and BF.
    b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
    snprintf(buf, kIdSize, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
             b[14], b[15]);
    return OK;
}
}  // namespace

int32_t new_uuid(char *buf, size_t cap) {
    if (cap < kIdSize) return ERR_INVALID_ARG;
    if (G.uuid_cb) return uuid_from_host(buf);
    if (G.uuid_counter_on) {
        uuid_from_counter(buf);
        return OK;
    }
    return uuid_random(buf);
}

int32_t new_unused_id(const omap *taken, const char *family, char (&buf)[kIdSize]) {
    int32_t rc = new_uuid(buf, sizeof buf);
    if (rc != OK) return rc;
    if (om_has(taken, buf))
        return set_error(ERR_BACKEND, "new identifier '%.200s' already names a %s", buf, family);
    return OK;
}
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_uuid_set_cb(kelv_uuid_cb cb, void *user) {
    init_once();
    G.uuid_cb = cb;
    G.uuid_user = user;
    // With a NULL cb this also returns to random identifiers.
    G.uuid_counter_on = 0;
    return OK;
}

KELV_EXPORT int32_t kelv_uuid_use_counter(int64_t start) {
    init_once();
    if (start < 0) return set_error(ERR_INVALID_ARG, "counter start < 0");
    G.uuid_cb = nullptr;
    G.uuid_counter_on = 1;
    G.uuid_counter = start;
    return OK;
}
