// Marks the definition of an exported function. Every exported function is
// declared in kelv.h; nothing else leaves the library.
#pragma once

#include "kelv.h"

#define KELV_EXPORT extern "C" KELV_API
