// The standard system menu and its removal by position or command.
#include "ui/system_menu.h"

#include "ui/form.h"

namespace ui {

void SystemMenu::Reset() {
  items_ = {{kScRestore, "&Restore"},    {kScMove, "&Move"},         {kScSize, "&Size"},
            {kScMinimize, "Mi&nimize"},  {kScMaximize, "Ma&ximize"}, {0, ""},
            {kScClose, "&Close\tAlt+F4"}};
}

// The separator is stored with command 0, so asking for 0 gives true while a separator is present.
bool SystemMenu::HasCommand(std::uint32_t command) const {
  for (const Item& item : items_) {
    if (item.command == command) return true;
  }
  return false;
}

// Later entries move up after a removal. With the standard menu, removing position 0 twice takes
// Restore and then Move, so callers removing several positions should go from the highest down.
bool SystemMenu::Remove(std::uint32_t positionOrCommand, std::uint32_t flags) {
  if ((flags & kMfByPosition) != 0) {
    if (positionOrCommand >= items_.size()) return false;
    items_.erase(items_.begin() + positionOrCommand);
    return true;
  }
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    // Command 0 never matches here, so the separator can be removed by position only.
    if (it->command != 0 && it->command == positionOrCommand) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

SystemMenu* GetSystemMenu(Form* form, bool revert) {
  if (form == nullptr) return nullptr;
  // This comes before the border checks, so a form that offers no system menu is still reset.
  if (revert) {
    form->Menu().Reset();
    return nullptr;
  }
  if ((form->BorderIcons() & kBiSystemMenu) == 0 || form->BorderStyle() == BorderStyle::kNone) {
    return nullptr;
  }
  return &form->Menu();
}

bool RemoveMenu(SystemMenu* menu, std::uint32_t position, std::uint32_t flags) {
  return menu != nullptr && menu->Remove(position, flags);
}

}  // namespace ui
