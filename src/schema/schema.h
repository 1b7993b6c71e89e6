// The settings schema: the manifest rows live in the state record.
#pragma once

#include "core/schema_rows.h"

namespace kelv {
// The row of a setting name, or NULL (also when no schema is loaded).
const schema_row *schema_row_named(const char *name);
}  // namespace kelv
