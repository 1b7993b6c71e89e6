#include "core/state.h"

// Zero until the first call sets it up (kelv_init_once).
kelv_state G;
