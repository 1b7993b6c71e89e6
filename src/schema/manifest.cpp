// Settings schema manifest: rows, name index and queries.
#include "schema/schema.h"

void kelv_schema_free() {}
