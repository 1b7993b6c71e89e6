#include "core/state.h"

// Zero until the first call sets it up (init_once).
state_rec G;
