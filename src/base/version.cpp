#include "base/api.h"

// The build passes the project version as it is configured.
#ifndef KELV_VERSION_TEXT
#error "KELV_VERSION_TEXT must be defined by the build (the project version)"
#endif

KELV_EXPORT const char *kelv_version(void) { return KELV_VERSION_TEXT; }
