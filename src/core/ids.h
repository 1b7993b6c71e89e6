// The identifier generator.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kelv {
constexpr size_t kIdSize = 64;

// Writes a new identifier into buf (at least 64 bytes): the host's callback,
// the counter, or a random version-4 UUID. 0, ERR_INVALID_ARG or ERR_BACKEND.
int32_t new_uuid(char *buf, size_t cap);
struct omap;
// new_uuid for a new record of the family `taken` (a map keyed by
// identifier; `family` names it in the message): an identifier that already
// names a record is refused with ERR_BACKEND, since using it would replace
// that record. Sets the message on every failure.
int32_t new_unused_id(const omap *taken, const char *family, char (&buf)[kIdSize]);
}  // namespace kelv
