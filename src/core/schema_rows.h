// The rows of a settings manifest. The parsing and the queries belong to the
// schema feature; the rows live in the state record, so that the shutdown
// can release them without calling up into that feature.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "omap/omap.h"

namespace kelv {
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

struct schema_rows {
    schema_row *rows;
    int32_t count;
    bool loaded;
    omap by_name;  // name -> row index + 1 (no value release)
};

// Frees `n` rows and their array (NULL: nothing).
void schema_rows_free_n(schema_row *rows, size_t n);
// Frees the loaded rows, if any; afterwards none are loaded.
void schema_rows_free(schema_rows *s);
}  // namespace kelv
