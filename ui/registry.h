// Registry access: keys under a root (HKEY_LOCAL_MACHINE by default) and their string values,
// stored by the machine's registry service.
#pragma once

#include <string>

#include "platform/services.h"
#include "platform/types.h"

namespace ui {

class Registry {
 public:
  Registry() = default;
  ~Registry();  // closes an open key
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  platform::Hive RootKey = platform::Hive::kLocalMachine;

  // Opens `path` under the root (closing the key open before), creating it and its parents
  // when `create` is set; false when it is missing or cannot be opened.
  bool OpenKey(const std::string& path, bool create);
  // Writes or reads a string value of the open key; false (empty text) without an open key or
  // when the store refuses.
  bool WriteString(const std::string& name, const std::string& value);
  std::string ReadString(const std::string& name);
  bool ValueExists(const std::string& name);
  bool DeleteValue(const std::string& name);
  void CloseKey();
  bool HasKey() const { return key_ != platform::kNullHandle; }
  const std::string& CurrentPath() const { return path_; }

 private:
  platform::Handle key_ = platform::kNullHandle;
  std::string path_;
};

}  // namespace ui
