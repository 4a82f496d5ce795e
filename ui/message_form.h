// The form behind message boxes and message dialogs (front-ends show it as a dialog).
#pragma once

#include <string>
#include <vector>

#include "ui/controls.h"
#include "ui/form.h"
#include "ui/picture.h"

namespace ui {

class MessageForm : public Form {
 public:
  struct ButtonInfo {
    std::string name;     // "OK", "Cancel", "Yes" ...
    std::string caption;  // "OK", "&Yes" ...
    int result;
  };
  // `kind` names the dialog for the transcript ("warning", "error" ...); `box` marks the
  // system message box (as opposed to the library's message dialog).
  MessageForm(Component* owner, std::string name, const std::string& caption,
              const std::string& text, const std::string& kind, bool hasIcon, StockIcon icon,
              bool box, const std::vector<ButtonInfo>& buttons, int defaultIndex, int cancelIndex);

  const std::string& Message() const { return message_; }
  const std::string& KindName() const { return kind_; }
  bool IsBox() const { return box_; }
  const std::vector<Button*>& Buttons() const { return buttons_; }

 private:
  std::string message_;
  std::string kind_;
  bool box_;
  std::vector<Button*> buttons_;
};

// Shows a message box on the user-interface thread (carried there from other threads).
// `applicationBox`: the application's box (owned by the active form) rather than the system's.
int ShowMessageBox(const char* text, const char* caption, std::uint32_t flags, bool applicationBox);

}  // namespace ui
