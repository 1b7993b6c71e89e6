#include "core/state.h"

namespace kelv {
// Zero until the first call sets it up (init_once).
state_rec G;
}  // namespace kelv
