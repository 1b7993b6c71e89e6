// Placeholder until the blob writer lands; replaced by src/serial proper.
#include "util/api.h"
#include "util/state.h"

KELV_EXPORT const char *kelv_dump_json(int32_t) { return nullptr; }
KELV_EXPORT const char *kelv_stats_json(void) { return nullptr; }
KELV_EXPORT const char *kelv_memory_blob(int32_t) { return nullptr; }
