// Operating-system facts used around an update: the platform family, the administrator test
// and the restart. Every user builds its own object; it holds no shared state.
#pragma once

#include <cstdint>

class OSInfo {
 public:
  // Detects the platform family at once.
  OSInfo();
  ~OSInfo();

  // Reads the version record again and sets `isNT`.
  void DetectVersion();
  bool IsNT() const { return isNT; }
  // True when the calling thread's token is a member of the built-in Administrators group;
  // false whenever that cannot be told.
  bool IsAdministrator();
  // Logs off, shuts down or restarts as `flags` say, always forced; on the NT family the
  // shutdown privilege is enabled first. False when the privilege or the request is refused.
  bool ExitWindows(std::uint32_t flags);
  // ExitWindows with the restart flag.
  bool Reboot();

  bool isNT;  // the platform is the NT family
};
