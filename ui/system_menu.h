// The system menu of a form: Restore, Move, Size, Minimize, Maximize, a separator and Close
// (positions 0 to 6). Removing the Close entry keeps the close box and Alt+F4 from closing the
// form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

class Form;

inline constexpr std::uint32_t kMfByCommand = 0x0000;
inline constexpr std::uint32_t kMfByPosition = 0x0400;

// Command numbers of the standard entries.
inline constexpr std::uint32_t kScSize = 0xF000;
inline constexpr std::uint32_t kScMove = 0xF010;
inline constexpr std::uint32_t kScMinimize = 0xF020;
inline constexpr std::uint32_t kScMaximize = 0xF030;
inline constexpr std::uint32_t kScClose = 0xF060;
inline constexpr std::uint32_t kScRestore = 0xF120;

class SystemMenu {
 public:
  struct Item {
    std::uint32_t command;  // 0 for the separator
    std::string text;
  };
  SystemMenu() { Reset(); }
  void Reset();  // the standard entries again
  const std::vector<Item>& Items() const { return items_; }
  bool HasCommand(std::uint32_t command) const;
  // Removes by position (kMfByPosition) or by command; false when there is no such entry.
  bool Remove(std::uint32_t positionOrCommand, std::uint32_t flags);

 private:
  std::vector<Item> items_;
};

// The form's system menu, or null for a null form or a form without the system-menu border
// icon. With `revert` the menu returns to the standard entries and the result is null.
SystemMenu* GetSystemMenu(Form* form, bool revert);
// Removes an entry; false when the menu is null or has no such entry.
bool RemoveMenu(SystemMenu* menu, std::uint32_t position, std::uint32_t flags);

}  // namespace ui
