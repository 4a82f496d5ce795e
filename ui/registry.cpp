// Registry access through the machine's registry service.
#include "ui/registry.h"

#include "platform/machine.h"

namespace ui {

Registry::~Registry() {
  CloseKey();
}

bool Registry::OpenKey(const std::string& path, bool create) {
  // The old key is closed before anything is checked, so after a failed call no key is open, not
  // even the previous one.
  CloseKey();
  if (!platform::Installed() || path.empty()) return false;
  platform::Registry& store = platform::Current().registry();
  platform::Handle key = platform::kNullHandle;
  const bool ok =
      create ? store.CreateKey(RootKey, path, &key) : store.OpenKey(RootKey, path, &key);
  if (!ok || key == platform::kNullHandle) return false;
  key_ = key;
  path_ = path;
  return true;
}

bool Registry::WriteString(const std::string& name, const std::string& value) {
  if (!HasKey()) return false;
  return platform::Current().registry().SetString(key_, name, value);
}

// A missing value and an empty one both give an empty string; ValueExists tells them apart.
std::string Registry::ReadString(const std::string& name) {
  std::string value;
  if (!HasKey() || !platform::Current().registry().GetString(key_, name, &value)) return {};
  return value;
}

bool Registry::ValueExists(const std::string& name) {
  std::string value;
  return HasKey() && platform::Current().registry().GetString(key_, name, &value);
}

bool Registry::DeleteValue(const std::string& name) {
  return HasKey() && platform::Current().registry().DeleteValue(key_, name);
}

void Registry::CloseKey() {
  // The machine may no longer be installed when the destructor gets here; then the handle is just
  // dropped. Resetting key_ keeps later calls from using a closed handle.
  if (HasKey() && platform::Installed()) platform::Current().registry().CloseKey(key_);
  key_ = platform::kNullHandle;
  path_.clear();
}

}  // namespace ui
