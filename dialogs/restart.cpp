/*
 * Passes the dialogs' restart request to a short-lived OSInfo object.
 */
#include "dialogs/restart.h"

#include "drive/os_info.h"

namespace dialogs {

void RequestRestart() {
  OSInfo os;
  os.Reboot();
}

}  // namespace dialogs
