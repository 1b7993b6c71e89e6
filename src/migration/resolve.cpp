// kelv_migration_resolve_on_open: migrates one item when the host opens it.
#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "migration/migration.h"

using namespace kelv;

KELV_EXPORT int32_t kelv_migration_resolve_on_open(const char *legacy_key, const char *v2_key) {
    int32_t rc = enter_change();
    if (rc != OK || (rc = check_name(legacy_key, "legacy_key")) != OK ||
        (rc = check_name(v2_key, "v2_key")) != OK)
        return rc;
    // Own copies: the keys are used across change callbacks, and the host may
    // pass texts from the returned-text slot that a callback's read replaces.
    Owned<char> legacy(text_copy(legacy_key));
    Owned<char> target(text_copy(v2_key));
    if (!legacy || !target) return err_oom();
    int32_t copied = copy_slots(current_slot_maps(), legacy.get(), target.get());
    return copied < 0 ? err_oom() : copied;
}
