// Work that must be done however the process ends, normally or by a signal it does not survive:
// a simulated machine writes its final state. Each function runs once, at the first of the
// normal exit and RunProcessEnd(), in the order given. Up to 8 functions.
#pragma once

namespace platform {

void AtProcessEnd(void (*function)());
void RunProcessEnd();

}  // namespace platform
