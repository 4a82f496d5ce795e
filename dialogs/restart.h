// The restart both reboot dialogs request.
#pragma once

namespace dialogs {

// Asks the operating system, through a fresh OSInfo, for a forced restart. The answer is
// dropped: a refused restart is not reported.
void RequestRestart();

}  // namespace dialogs
