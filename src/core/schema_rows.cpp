/*
 * Releases manifest rows, either as a bare array or as the loaded set with its name index.
 */
#include "core/schema_rows.h"

#include <initializer_list>

#include "base/alloc.h"

namespace kelv {
void schema_rows_free_n(schema_row *rows, size_t n) {
    if (!rows) return;
    for (size_t i = 0; i < n; ++i) {
        schema_row &r = rows[i];
        for (char *t : {r.name, r.key, r.type, r.container, r.default_json, r.stored_as, r.equals})
            mem_free(t);
    }
    mem_free(rows);
}

void schema_rows_free(schema_rows *s) {
    schema_rows_free_n(s->rows, (size_t)s->count);
    s->rows = nullptr;
    s->count = 0;
    // by_name is freed only when loaded is set; clearing the flag makes a second call harmless.
    if (s->loaded) om_free(&s->by_name);
    s->loaded = false;
}
}  // namespace kelv
