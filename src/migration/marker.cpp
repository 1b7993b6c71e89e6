// kelv_migration_version: whether (and how) a legacy migration was applied.
#include "base/api.h"
#include "core/state.h"
#include "core/values.h"
#include "migration/migration.h"

using namespace kelv;

KELV_EXPORT int32_t kelv_migration_version(void) {
    init_once();
    int64_t marker = 0;
    // On failure the getter's message stays for the host to read.
    if (store_get_i64(KELV_SCOPE_LOCAL, kMarkerContainer, kMarkerKey, &marker) != KELV_OK) return 0;
    return (int32_t)(uint32_t)(uint64_t)marker;
}
