// The simulated machine's clock: machine time `speed` times faster than real time, with the
// machine's events (the same scaled clock the unit tests' clock double uses).
#pragma once

#include "platform/scaled_clock.h"

namespace sim {

using Clock = platform::ScaledClock;

}  // namespace sim
