// The settings schema's process-global state.
#pragma once

// Frees the loaded schema, if any; afterwards no schema is loaded.
void kelv_schema_free();
