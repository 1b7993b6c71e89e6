// The settings schema's process-global state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "omap/omap.h"

// One manifest row. All texts are the schema's own copies.
struct schema_row {
    char *name;
    char *key;
    char *type;
    char *container;
    char *default_json;  // compact JSON of "default", or "null"
    char *stored_as;     // or none
    char *equals;        // or none
    // These two come from the manifest as they are and may hold an escaped
    // NUL, so their comparisons need the whole length.
    size_t stored_as_len;
    size_t equals_len;
    int32_t roaming;
    int32_t platform_default;
    int32_t read_only;
    int32_t unresolved_key;
};

extern schema_row *g_rows;
extern int32_t g_nrows;
extern bool g_have;
extern omap g_by_name;  // name -> row index + 1 (no value release)

// The row of a setting name, or NULL (also when no schema is loaded).
const schema_row *schema_row_named(const char *name);

// Frees the loaded schema, if any; afterwards no schema is loaded.
void kelv_schema_free();
