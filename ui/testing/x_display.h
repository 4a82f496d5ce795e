// An X display for window tests: the one in DISPLAY, or an Xvfb server of the test program's
// own, started at the first call and stopped when the program ends.
#pragma once

namespace ui::testing {

// True when windows can be opened: DISPLAY was set, or an Xvfb server started and DISPLAY now
// names it. False when there is neither (the caller skips its test).
bool EnsureXDisplay();

}  // namespace ui::testing
