// Scratch directories and small files for the Linux machine's tests.
#pragma once

#include <string>

namespace platform::host::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/relative, creating the directories on the way.
  void Write(const std::string& relative, const std::string& content) const;
  // A symbolic link path()/relative -> target, creating the directories on the way.
  void Link(const std::string& relative, const std::string& target) const;
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

 private:
  std::string path_;
};

// A sysfs tree with one block device: class/block/<name> with device/type, the device link
// named after `address` ("h:c:t:l") under `busPath`, device/vendor, model, rev and removable.
void AddBlockDevice(const ScratchDir& sys, const std::string& name, int type,
                    const std::string& address, const std::string& busPath = "pci0000:00/ata1");

}  // namespace platform::host::testing
